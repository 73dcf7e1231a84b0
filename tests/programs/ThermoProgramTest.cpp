// kavel_thermo as an operator runs it, against the virtual instrument's logger and
// pyrometer on pty links in a temporary directory.
#include "sim/LoggerPeer.h"
#include "tests/support/PrivateNamespace.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Runs the kavel_thermo binary as a separate process and checks its exit status, stdout and
// stderr. The ThermoProgram fixture starts kavel_sim with pty links for the CAMAC, logger and
// pyrometer lines in a temporary directory and waits for its ready line. After each test it stops
// the simulator with SIGTERM and checks that the links are gone; thermo() runs the program in that
// directory to completion. ThermoProgramLostInstrument serves the logger from an in-process
// LoggerPeer behind a symlink instead, so a test can silence it mid-run and watch how readings are
// reported and when the run ends. Usage errors are checked without any instrument.
const std::string BIN = KAVEL_BIN_DIR;

class ThermoProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The program takes its lines' locks in /run/lock.
        if (!privateNamespaceFailure().empty())
            GTEST_SKIP() << "needs a private mount namespace (" << privateNamespaceFailure() << ")";
        // The simulator's working directory is the temporary directory, so the relative
        // ./pyrometer path a test passes resolves to its link.
        sim = std::make_unique<Process>(std::vector<std::string>{BIN + "/kavel_sim", "--camac-link", dir.file("camac"),
                                                                 "--logger-link", dir.file("logger"),
                                                                 "--pyrometer-link", dir.file("pyrometer")},
                                        dir.path().string());
        // No test starts before the ready line, waited for up to 5 s; on timeout the simulator's
        // stderr goes into the failure message.
        ASSERT_TRUE(sim->waitForOutput("kavel_sim ready\n", 5s)) << sim->err();
    }
    void TearDown() override
    {
        // A skipped SetUp leaves sim null, so there is nothing to stop.
        if (!sim)
            return;
        // SIGTERM must end the simulator within 5 s with status 0.
        sim->signal(SIGTERM);
        EXPECT_TRUE(sim->wait(5s));
        EXPECT_EQ(sim->exitStatus(), 0);
        // Each of the three links must be gone after the simulator exits. The check uses
        // is_symlink, so a leftover dangling link still fails.
        for (const char* link : {"camac", "logger", "pyrometer"})
            EXPECT_FALSE(std::filesystem::is_symlink(dir.file(link))) << link << " outlived the virtual instrument";
    }

    // Prepends the binary to args, runs it in the temporary directory and waits up to limit. A
    // hang is recorded with stdout, but the process is still returned, so the caller's own checks
    // run as well.
    std::unique_ptr<Process> thermo(std::vector<std::string> args, std::chrono::seconds limit = 20s)
    {
        args.insert(args.begin(), BIN + "/kavel_thermo");
        auto p = std::make_unique<Process>(args, dir.path().string());
        EXPECT_TRUE(p->wait(limit)) << "kavel_thermo hung\n" << p->out();
        return p;
    }

    TempDir dir;
    std::unique_ptr<Process> sim;
};

TEST(ThermoProgramUsage, WrongUsageNamesTheOptionAndTouchesNoLine)
{
    TempDir dir;
    // This file is never created. A program that opened the line before checking its arguments
    // would fail with a missing-device error and status 1, not the status 2 every case expects.
    const std::string line = dir.file("none");
    // The first line names the option, the value given and what it accepts.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{}, "name the instrument with --logger or --pyrometer"},
        {{"--every", "5"}, "name the instrument with --logger or --pyrometer"},
        {{"--logger"}, "--logger needs a value: give the instrument's serial line"},
        {{"--logger", line, "--pyrometer", line}, "name one instrument: --logger or --pyrometer, not both"},
        {{"--pyrometer", line, "--baud", "12345"},
         "--baud \"12345\" is not accepted: give the pyrometer's baud rate: 1200, 2400, 4800, 9600, 19200, 38400, "
         "57600 or 115200"},
        {{"--pyrometer", line, "--baud", "76800"}, "--baud \"76800\" is not accepted"},
        {{"--pyrometer", line, "--address", "100"},
         "--address \"100\" is not accepted: give the pyrometer's bus address, a whole number from 0 to 99"},
        {{"--pyrometer", line, "--address"}, "--address needs a value: give the pyrometer's bus address"},
        {{"--logger", line, "--timeout", "0"}, "--timeout \"0\" is not accepted: give seconds, above 0"},
        {{"--logger", line, "--channels", "2"}, "--channels \"2\" is not accepted: give channel numbers 0 and 1"},
        {{"--logger", line, "--channels", "0,"}, "--channels \"0,\" is not accepted"},
        {{"--logger", line, "--every", "-1"}, "--every \"-1\" is not accepted: give seconds between readings"},
        {{"--logger", line, "--every", "1", "--count", "0"},
         "--count \"0\" is not accepted: give a number of readings"},
        {{"--logger", line, "--address", "3"},
         "--address does not apply to --logger: only the pyrometer has a bus address"},
        {{"--address", "3", "--logger", line}, "--address does not apply to --logger"},
        {{"--logger", line, "--baud", "9600"}, "--baud does not apply to --logger"},
        {{"--logger", line, "--count", "3"}, "--count does not apply without --every"},
        {{"--logger", line, "--lost-after", "3"}, "--lost-after does not apply without --every"},
        {{"--logger", line, "--every", "1", "--lost-after", "0"},
         "--lost-after \"0\" is not accepted: give a number of readings in a row"},
        {{"--pyrometer", line, "--every", "1", "--self-test"}, "--every does not apply with --self-test"},
        {{"--logger", line, "--channels", "1", "--self-test"}, "--channels does not apply with --self-test"},
        {{"--logger", line, "--fast"}, "wrong argument \"--fast\""},
    };
    // Each case must exit with status 2 and write nothing to stdout. Its stderr must start with
    // the case's text and also carry the usage line.
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), BIN + "/kavel_thermo");
        Process p(args, dir.path().string());
        ASSERT_TRUE(p.wait(20s)) << "kavel_thermo hung";
        const std::string err = p.err();
        EXPECT_EQ(p.exitStatus(), 2) << c.line;
        // rfind at position 0 is a starts-with test: only a match at the very start returns 0.
        // This lets c.line be just the leading part of the full message.
        EXPECT_EQ(err.rfind("ERROR (kavel_thermo): " + c.line, 0), 0u) << err;
        // Exactly three newlines: the error line and two more, one of which is the usage line
        // searched for below.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
        EXPECT_NE(err.find("\nusage: kavel_thermo (--logger PORT | --pyrometer PORT)"), std::string::npos) << err;
        EXPECT_EQ(p.out(), "");
    }
}

// Regular expression for the stamp each reading line starts with: a four-digit year, month and
// day, then hours, minutes and seconds.
const std::string STAMP = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d";

TEST_F(ThermoProgram, ReadsBothInstrumentsOnce)
{
    auto logger = thermo({"--logger", dir.file("logger")});
    EXPECT_EQ(logger->exitStatus(), 0) << logger->err();
    // regex_match must cover all of stdout, so a single reading without --every prints exactly one
    // line.
    EXPECT_TRUE(std::regex_match(logger->out(), std::regex(STAMP + "  channel 0: 21.50 °C  channel 1: 4.20 °C\n")))
        << logger->out();

    // A relative path and one channel.
    auto pyrometer = thermo({"--pyrometer", "./pyrometer", "--channels", "1"});
    EXPECT_EQ(pyrometer->exitStatus(), 0) << pyrometer->err();
    EXPECT_TRUE(std::regex_match(pyrometer->out(), std::regex(STAMP + "  channel 1: 842.50 °C\n"))) << pyrometer->out();
}

TEST_F(ThermoProgram, ReadsPeriodicallyUntilStopped)
{
    // With --count 3 the periodic run ends on its own after three readings, 0.2 s apart.
    auto counted = thermo({"--pyrometer", dir.file("pyrometer"), "--every", "0.2", "--count", "3"});
    EXPECT_EQ(counted->exitStatus(), 0) << counted->err();
    const std::regex line(STAMP + "  channel 0: 850.00 °C  channel 1: 842.50 °C\n");
    const std::string out = counted->out();
    // Counts the matches of the full reading line in stdout; there must be exactly three.
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator()), 3) << out;

    Process endless({BIN + "/kavel_thermo", "--logger", dir.file("logger"), "--every", "0.2"}, dir.path().string());
    // Waits for one complete reading so that SIGINT arrives while the periodic loop runs; an
    // interrupt must still give status 0.
    ASSERT_TRUE(endless.waitForOutput("channel 1: 4.20 °C\n", 10s)) << endless.err();
    endless.signal(SIGINT);
    EXPECT_TRUE(endless.wait(5s));
    EXPECT_EQ(endless.exitStatus(), 0);
}

TEST_F(ThermoProgram, SelfTest)
{
    auto p = thermo({"--logger", dir.file("logger"), "--self-test"});
    EXPECT_EQ(p->exitStatus(), 0);
    EXPECT_NE(p->out().find("first trial: 0 -OK\nGet the values of each channel: \nChannel no. 0: 21.5\n"
                            "Channel no. 1: 4.2\n"),
              std::string::npos)
        << p->out();
    EXPECT_NE(p->out().find("The number of datasets: 2\n"), std::string::npos);
}

TEST_F(ThermoProgram, RefusesWhatItCannotRead)
{
    // A line that is not there is told as such, not as an instrument that keeps silent.
    std::filesystem::create_symlink(dir.file("gone"), dir.file("dangling"));
    const struct {
        std::vector<std::string> args;
        std::string err;
    } missing[] = {
        {{"--logger", dir.file("nothing")},
         "ERROR (kavel_thermo): the thermometer logger's line " + dir.file("nothing") + ": no such device\n"},
        {{"--pyrometer", "./nothing", "--every", "1"},
         "ERROR (kavel_thermo): the pyrometer's line ./nothing: no such device\n"},
        {{"--pyrometer", dir.file("dangling")},
         "ERROR (kavel_thermo): the pyrometer's line " + dir.file("dangling") + ": no such device\n"},
    };
    // Each missing line must give status 1, exactly that one error line on stderr and nothing on
    // stdout.
    for (const auto& m : missing) {
        auto p = thermo(m.args);
        EXPECT_EQ(p->exitStatus(), 1);
        EXPECT_EQ(p->err(), m.err);
        EXPECT_EQ(p->out(), "");
    }

    // The simulated pyrometer does not answer at address 2. The 0.05 s timeout keeps the failure
    // quick, and the error must name the address.
    auto wrongAddress = thermo({"--pyrometer", dir.file("pyrometer"), "--address", "2", "--timeout", "0.05"});
    EXPECT_EQ(wrongAddress->exitStatus(), 1);
    EXPECT_NE(wrongAddress->err().find("the pyrometer at address 2 on"), std::string::npos) << wrongAddress->err();

    // --help prints the usage to stdout with status 0, unlike the usage errors, which go to
    // stderr.
    auto help = thermo({"--help"});
    EXPECT_EQ(help->exitStatus(), 0);
    EXPECT_EQ(help->out().rfind("usage: kavel_thermo", 0), 0u);
}

// The logger in this process, so that a test can silence it while the program reads.
class ThermoProgramLostInstrument : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!privateNamespaceFailure().empty())
            GTEST_SKIP() << "needs a private mount namespace (" << privateNamespaceFailure() << ")";
        // The peer's slave pty is reached through a symlink at link, the same kind of path
        // kavel_sim offers.
        ASSERT_TRUE(peer.open() && peer.start());
        std::filesystem::create_symlink(peer.slavePath(), link);
    }

    // Readings every 0.1 s, each waiting at most 0.05 s for an answer, with the run given up after
    // lostAfter unanswered readings in a row.
    std::unique_ptr<Process> start(const std::string& lostAfter)
    {
        return std::make_unique<Process>(std::vector<std::string>{BIN + "/kavel_thermo", "--logger", link, "--every",
                                                                  "0.1", "--timeout", "0.05", "--lost-after", lostAfter},
                                         dir.path().string());
    }

    static long count(const std::string& text, const std::string& what)
    {
        long n = 0;
        // The search resumes one character after each hit, so overlapping hits count: "aa" in
        // "aaa" gives 2.
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    // Polls the program's streams until `done` holds; false after the limit.
    static bool until(const std::function<bool()>& done, std::chrono::seconds limit = 20s)
    {
        // done is checked before the deadline, so a condition that already holds returns true at
        // once; otherwise it is polled every 10 ms.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    TempDir dir;
    // Members are initialised in declaration order: dir before link, which uses it, and link
    // before SILENT, which embeds it.
    std::string link = dir.file("logger");
    sim::LoggerPeer peer;
    // The tail of each per-reading error, after its stamp and reading number.
    const std::string SILENT = ": the thermometer logger on " + link + " does not answer\n";
};

TEST_F(ThermoProgramLostInstrument, ReadingsWithoutAnAnswerAreNamedAndEndTheRun)
{
    // With --lost-after 3, the run must end by itself once the peer goes silent.
    auto p = start("3");
    ASSERT_TRUE(p->waitForOutput("channel 1: 4.20 °C\n", 10s)) << p->err();
    peer.setSilent(true);
    ASSERT_TRUE(p->wait(30s));
    EXPECT_EQ(p->exitStatus(), 1);
    const std::string err = p->err();
    // Each unanswered reading gets one stderr line with stamp and reading number; exactly three
    // are expected before the program gives up.
    const std::regex named("ERROR \\(kavel_thermo\\): " + STAMP + " reading \\d+" + SILENT);
    EXPECT_EQ(std::distance(std::sregex_iterator(err.begin(), err.end(), named), std::sregex_iterator()), 3) << err;
    const std::string last =
        "ERROR (kavel_thermo): the thermometer logger on " + link + " did not answer 3 readings in a row: given up\n";
    // The give-up line must be the end of stderr. A stderr shorter than that line is compared
    // whole and so fails.
    EXPECT_EQ(err.size() >= last.size() ? err.substr(err.size() - last.size()) : err, last) << err;
    // Each unanswered reading also prints a line without values on stdout.
    EXPECT_EQ(count(p->out(), "  channel 0: no value  channel 1: no value\n"), 3) << p->out();
}

TEST_F(ThermoProgramLostInstrument, AnInstrumentThatAnswersAgainIsKept)
{
    // --lost-after 5 leaves room: the peer speaks again after at least one unanswered reading,
    // which is seen on stderr.
    auto p = start("5");
    ASSERT_TRUE(p->waitForOutput("channel 1: 4.20 °C\n", 10s)) << p->err();
    peer.setSilent(true);
    ASSERT_TRUE(until([&] { return count(p->err(), SILENT) >= 1; })) << p->err();
    // The good readings so far; a later, larger count shows the program read the logger again
    // after it spoke up.
    const long before = count(p->out(), "channel 1: 4.20 °C\n");
    peer.setSilent(false);
    ASSERT_TRUE(until([&] { return count(p->out(), "channel 1: 4.20 °C\n") > before; })) << p->err();
    p->signal(SIGINT);
    ASSERT_TRUE(p->wait(10s));
    EXPECT_EQ(p->exitStatus(), 0) << p->err();
    // A run interrupted after the logger recovered must never have given up.
    EXPECT_EQ(p->err().find("given up"), std::string::npos) << p->err();
}

} // namespace
