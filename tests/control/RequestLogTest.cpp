// The daemon's log: refused requests with their reason, moves, and everything when verbose.
#include "control/RequestLog.h"
#include "tests/control/CommandRig.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace {

// Lines without their line ends; a last line without one is kept as well.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(RequestLog, RefusedRequestsAreLoggedWithTheirReason)
{
    // Each case gives the request as received with its line end, the reply, and a piece of the
    // expected quiet log line. The same "mpp MTilt" is refused with 4294967295 but not with 0, so
    // the reply decides. The tab and carriage return appear as \x09 and \x0D.
    struct Case {
        std::string request, reply;
        std::string logged; // empty: not logged without verbose
    } cases[] = {
        {"mmp MTilt 5000\n", "1 1 0", "refused \"mmp MTilt 5000\" with \"1 1 0\": no move: another motor moves"},
        {"mpp nosuch\n", "1 0", "refused \"mpp nosuch\" with \"1 0\": no motor has that name"},
        {"mpa MTilt\n", "1 -1", "refused \"mpa MTilt\" with \"1 -1\": the motor has no angle scale"},
        {"frobnicate\n", "0", "refused \"frobnicate\" with \"0\": no request of that word"},
        {"\n", "0", "refused \"\" with \"0\": an empty request"},
        {"cgc mon\n", "1 1 0", "refused \"cgc mon\" with \"1 1 0\": no counts"},
        {"mpp MTilt\n", "1 1 4294967295", "refused \"mpp MTilt\" with \"1 1 4294967295\": the position could not"},
        {"mpp\tMTilt\r\n", "1 0", "refused \"mpp\\x09MTilt\\x0D\" with \"1 0\""},
        {"mpp MTilt\n", "1 1 0", ""},
        {"cgp mon\n", "1 1 0", ""},
        {"mmp MTilt 3000\n", "1 1 1", ""},
        {" CLOSE\n", "", ""},
    };
    // Each exchange goes to a quiet log and to one with the second flag set. An empty logged means
    // only the latter shows the exchange.
    for (const Case& c : cases) {
        std::ostringstream quiet, verbose;
        RequestLog(quiet, false, false).exchanged(c.request, c.reply);
        RequestLog(verbose, true, false).exchanged(c.request, c.reply);
        const std::vector<std::string> lines = linesOf(quiet.str());
        if (c.logged.empty()) {
            EXPECT_TRUE(lines.empty()) << c.request << quiet.str();
            EXPECT_NE(verbose.str().find("answered \"" + c.reply + '"'), std::string::npos) << verbose.str();
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.request;
        // The prefix is a UTC timestamp in ISO 8601 form followed by the program name.
        EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ kavel_control: )")))
            << lines[0];
        EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
        // Verbose output adds no line of its own for a refused request.
        EXPECT_EQ(verbose.str(), quiet.str()) << "a refused request is logged once";
    }
}

TEST(RequestLog, JournalLinesCarryTheirPriority)
{
    std::ostringstream out;
    // With the third flag set, lines start with a journal priority: <4> (warning) for the refused
    // request and <6> (informational) for the answered one.
    RequestLog log(out, true, true);
    log.exchanged("mpp nosuch\n", "1 0");
    log.exchanged("mlist\n", "1 0 ");
    const std::vector<std::string> lines = linesOf(out.str());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("<4>", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("<6>", 0), 0u) << lines[1];
}

TEST(RequestLog, MovesAreLoggedAtTheirStartAndEnd)
{
    std::ostringstream out;
    RequestLog log(out, false, false);
    {
        CommandRig rig;
        // Motor::observer points at the log for this block and is reset to nullptr when the block
        // ends.
        struct Observing {
            explicit Observing(RequestLog& log) { Positioner::Motor::observer = &log; }
            ~Observing() { Positioner::Motor::observer = nullptr; }
        } observing(log);
        EXPECT_EQ(rig("mmp MTilt 2650"), "1 1 1");
        // Waiting lets the first move end, so its end line comes before the second move's start.
        ASSERT_TRUE(CommandRig::waitIdle());
        // With the third line's target of 35168, ZERO + 2400 puts ZERO at 32768.
        EXPECT_EQ(rig("mmp HArm " + std::to_string(CommandRig::ZERO + 2400)), "1 1 1");
        // The end names the motor as its start did.
        EXPECT_EQ(rig("mcn HArm Arm2"), "1 1");
        // stop interrupts HArm, so its last line says stopped rather than ended, at a five-digit
        // position starting with 3.
        EXPECT_EQ(rig("stop"), "1");
    }
    // Four lines: the start and end of each move.
    const std::vector<std::string> lines = linesOf(out.str());
    ASSERT_EQ(lines.size(), 4u) << out.str();
    EXPECT_NE(lines[0].find("move of MTilt started at 2500 to 2650"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("move of MTilt ended at 2650 (target 2650)"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("move of HArm started at 32768 to 35168"), std::string::npos) << lines[2];
    EXPECT_TRUE(std::regex_search(lines[3], std::regex(R"(move of HArm stopped at 3\d{4} \(target 35168\))")))
        << lines[3];
}

} // namespace
