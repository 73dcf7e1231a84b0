// The requests beside the original set: counts in the background, a motor's move state,
// help and version; on the virtual instrument and its virtual time.
#include "camac/SerialCamac.h"
#include "control/ProtocolTable.h"
#include "tests/control/CommandRig.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Fixture on a fresh CommandRig with two helpers, one polling cgs until a count ends and one
// splitting cgc replies into numbers.
class AddedRequests : public ::testing::Test {
protected:
    // Asks cgs until the count has left COUNTING; its final state.
    std::string waitCount(const std::string& counter)
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::string state;
        // Polls every millisecond while the reply is exactly "1 1 COUNTING". Any other state, or
        // 60 s passing, ends the loop, so a count that never ends returns COUNTING and fails the
        // caller's check instead of hanging the test.
        while ((state = rig("cgs " + counter)) == "1 1 COUNTING" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return state;
    }

    // The words of a cgc reply after "1 1": seconds, number of values, values.
    static std::vector<double> numbers(const std::string& reply)
    {
        // substr(4) skips "1 1 "; a reply shorter than four characters makes substr throw, and a
        // failure reply such as "1 1 0" yields the single number 0.
        std::istringstream in(reply.substr(4));
        std::vector<double> values;
        // Stops at the first word that is not a number.
        for (double v; in >> v;)
            values.push_back(v);
        return values;
    }

    CommandRig rig;
};

TEST_F(AddedRequests, MonitorCountsToItsTimePresetBesideRequests)
{
    // On an idle monitor csc answers 1 1 1; while it counts, a second csc is refused with 1 1 0
    // and csp with 1 0, and cgsp still shows the T 5 preset.
    expectReplies(rig, {
                           {"cgs mon", "1 1 IDLE"},
                           {"cgc mon", "1 1 0"},
                           {"csc mon T 5", "1 1 1"},
                           {"cgs mon", "1 1 COUNTING"},
                           {"csc mon T 5", "1 1 0"},
                           // The preset of a counting counter stays.
                           {"csp mon 9", "1 0"},
                           {"cgsp mon", "1 1 T 5 7"},
                       });
    EXPECT_EQ(rig("mmp MTilt 2650"), "1 1 1") << "a move beside the count";
    EXPECT_EQ(waitCount("mon"), "1 1 DONE");
    // Waits for the MTilt move, so mpp reads its final position.
    ASSERT_TRUE(CommandRig::waitIdle());
    EXPECT_EQ(rig("mpp MTilt"), "1 1 2650");

    const std::string reply = rig("cgc mon");
    ASSERT_EQ(reply.rfind("1 1 ", 0), 0u) << reply;
    const std::vector<double> values = numbers(reply);
    // A finished mon count gives four numbers: seconds, the value count 2, the monitor count and
    // the elapsed preset, for example "1 1 5.3 2 8000 5" giving {5.3, 2, 8000, 5}.
    ASSERT_EQ(values.size(), 4u) << reply;
    // To the poll that found the end; the move's watcher moves the clock too meanwhile.
    EXPECT_GE(values[0], 5.0) << "seconds";
    // The upper bound allows for the extra clock advance the move's watcher adds.
    EXPECT_LT(values[0], 10.0) << "seconds";
    EXPECT_EQ(values[1], 2) << "two values";
    // The beam at the peak of MTilt gives thousands of counts a second.
    EXPECT_GT(values[2], 1000.0 * 5);
    EXPECT_EQ(values[3], 5) << "the elapsed time preset";
    // The crate lock holds the virtual monitor still while it is read; its register must equal the
    // count cgc reported, exactly.
    std::lock_guard<std::mutex> lock(rig.instrument.crate().lock());
    EXPECT_FALSE(rig.instrument.monitor().counting());
    EXPECT_EQ(rig.instrument.monitor().monitorCount(), static_cast<std::uint64_t>(values[2]));
}

TEST_F(AddedRequests, MonitorCountsToAMonitorPresetAndStopsEarly)
{
    // With a C preset the fourth number is the 3000 monitor counts reached, and cgsp reports mode
    // C.
    ASSERT_EQ(rig("csc mon C 3000"), "1 1 1");
    EXPECT_EQ(waitCount("mon"), "1 1 DONE");
    std::vector<double> values = numbers(rig("cgc mon"));
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[3], 3000) << "the elapsed monitor preset";
    EXPECT_EQ(rig("cgsp mon"), "1 1 C 5 7");

    // A count without end, stopped by request.
    ASSERT_EQ(rig("csc mon T 1000"), "1 1 1");
    EXPECT_EQ(rig("cgsp mon"), "1 1 T 5 7");
    // Counts from the start on.
    EXPECT_EQ(numbers(rig("cgc mon")).size(), 4u);
    EXPECT_EQ(rig("cec mon"), "1 1 1");
    // cec stops the count early: cgs reports STOPPED and the elapsed preset stays below the 1000
    // asked for.
    EXPECT_EQ(rig("cgs mon"), "1 1 STOPPED");
    values = numbers(rig("cgc mon"));
    ASSERT_EQ(values.size(), 4u);
    EXPECT_LT(values[3], 1000);
    EXPECT_EQ(rig("cec mon"), "1 1 1") << "a stopped count stays stopped";
    std::lock_guard<std::mutex> lock(rig.instrument.crate().lock());
    EXPECT_FALSE(rig.instrument.monitor().counting());
}

TEST_F(AddedRequests, EveryKindCounts)
{
    struct Count {
        std::string start, counter;
        std::size_t values;
    };
    // Each counter kind takes its own preset form and returns its own number of values, 1024 for
    // psd and 1 for hwc and rtc; the seconds and count words come first, hence values + 2.
    const Count counts[] = {
        {"csc psd 2 0", "psd", 1024},
        {"csc hwc 500", "hwc", 1},
        {"csc rtc 100", "rtc", 1},
    };
    for (const Count& c : counts) {
        SCOPED_TRACE(c.start);
        ASSERT_EQ(rig(c.start), "1 1 1");
        EXPECT_EQ(waitCount(c.counter), "1 1 DONE");
        const std::vector<double> values = numbers(rig("cgc " + c.counter));
        ASSERT_EQ(values.size(), c.values + 2);
        EXPECT_EQ(values[1], static_cast<double>(c.values));
    }
}

TEST_F(AddedRequests, PresetsRefusedStartNoCount)
{
    // Every refused preset answers 1 1 0 and starts no count, so mon stays IDLE. An unknown
    // counter name answers 1 0 to every request, while cec on an idle mon still answers 1 1 1.
    expectReplies(rig, {
                           {"csc mon X 5", "1 1 0"},
                           {"csc mon T -1", "1 1 0"},
                           {"csc mon T 16777216", "1 1 0"},
                           {"csc hwc 16777216", "1 1 0"},
                           {"csc rtc 65536", "1 1 0"},
                           {"csc psd -1 0", "1 1 0"},
                           {"cgs mon", "1 1 IDLE"},
                           {"csc nosuch 5", "1 0"},
                           {"cgs nosuch", "1 0"},
                           {"cgc nosuch", "1 0"},
                           {"cec nosuch", "1 0"},
                           {"cec mon", "1 1 1"},
                       });
}

// A module that stops answering: the count fails and gives no counts.
TEST_F(AddedRequests, CountWhoseModuleStopsAnsweringFails)
{
    ASSERT_EQ(rig("csc hwc 1000000"), "1 1 1");
    {
        std::lock_guard<std::mutex> lock(rig.instrument.crate().lock());
        // Under the crate lock, the Harwell counter is told to refuse these two commands every
        // time from now on, while its count is already running.
        rig.instrument.harwellCounter().faults().refuse(0, 0, sim::CommandFaults::ALWAYS);
        rig.instrument.harwellCounter().faults().refuse(0, 8, sim::CommandFaults::ALWAYS);
    }
    // The running count then ends FAILED, and cgc answers 1 1 0 with no counts.
    EXPECT_EQ(waitCount("hwc"), "1 1 FAILED");
    EXPECT_EQ(rig("cgc hwc"), "1 1 0");
    {
        std::lock_guard<std::mutex> lock(rig.instrument.crate().lock());
        rig.instrument.harwellCounter().faults().clear();
    }
    // The module answers again: a new count runs.
    ASSERT_EQ(rig("csc hwc 100"), "1 1 1");
    EXPECT_EQ(waitCount("hwc"), "1 1 DONE");
    // Seconds, the count word and one value.
    EXPECT_EQ(numbers(rig("cgc hwc")).size(), 3u);
}

TEST_F(AddedRequests, CountOnADeadCrateFails)
{
    // The rig's first CAMAC controller must be a SerialCamac; ResetComm reconnects it to the rig
    // server's slave with the given line settings.
    auto* serial = dynamic_cast<SerialCamac*>(rig.control->camacs[0]);
    ASSERT_NE(serial, nullptr);
    ASSERT_TRUE(serial->ResetComm(rig.server->slaveName(), 0.05, 9600, 7, 'O', 2));
    ASSERT_EQ(rig("csc mon T 100"), "1 1 1");
    testing::internal::CaptureStderr();
    // The server falls silent after the count has started, so the next poll fails; stderr is
    // captured only to swallow the errors printed meanwhile.
    rig.server->setSilent(true);
    EXPECT_EQ(waitCount("mon"), "1 1 FAILED");
    EXPECT_EQ(rig("cgc mon"), "1 1 0");
    // While the crate is silent a new count is refused, and cgs keeps reporting FAILED.
    EXPECT_EQ(rig("csc mon T 5"), "1 1 0");
    EXPECT_EQ(rig("cgs mon"), "1 1 FAILED");
    rig.server->setSilent(false);
    testing::internal::GetCapturedStderr();
    // The crate is back: the module, left counting, is stopped, and counts again.
    EXPECT_EQ(rig("cec mon"), "1 1 1");
    ASSERT_EQ(rig("csc mon T 2"), "1 1 1");
    EXPECT_EQ(waitCount("mon"), "1 1 DONE");
}

// The controller's end stops a running count: the module does not count on.
TEST_F(AddedRequests, EndOfTheControllerStopsTheCount)
{
    ASSERT_EQ(rig("csc mon T 1000"), "1 1 1");
    // Stops the running count: cgs reports STOPPED and the virtual monitor no longer counts.
    rig.control->endCounts();
    EXPECT_EQ(rig("cgs mon"), "1 1 STOPPED");
    {
        std::lock_guard<std::mutex> lock(rig.instrument.crate().lock());
        EXPECT_FALSE(rig.instrument.monitor().counting());
    }
    ASSERT_EQ(rig("csc mon T 1000"), "1 1 1");
    // Destroying the controller stops the second count as well; the lock is held for the final
    // check.
    rig.control.reset();
    std::lock_guard<std::mutex> lock(rig.instrument.crate().lock());
    EXPECT_FALSE(rig.instrument.monitor().counting());
}

TEST_F(AddedRequests, MoveStates)
{
    // The target is 2400 steps past the rig's ZERO.
    const unsigned target = CommandRig::ZERO + 2400;
    const std::string to = std::to_string(target);
    // The Harwell motor is slow: the move outlasts the requests.
    expectReplies(rig, {
                           {"mgms HArm", "1 1 STANDING"},
                           {"mgms nosuch", "1 0"},
                           {"mmp HArm 40000", "1 1 0"},
                           {"mgms HArm", "1 1 STANDING"},
                           {"mmp HArm " + to, "1 1 1"},
                           {"MGMS HArm", "1 1 MOVING " + to},
                           {"mgms MTilt", "1 1 STANDING"},
                           {"stop", "1"},
                           {"mgms HArm", "1 1 STOPPED " + to},
                       });

    ASSERT_EQ(rig("mmp MTilt 2650"), "1 1 1");
    ASSERT_TRUE(CommandRig::waitIdle());
    EXPECT_EQ(rig("mgms MTilt"), "1 1 STANDING 2650");
    // A later move of another motor leaves HArm's STOPPED state unchanged.
    EXPECT_EQ(rig("mgms HArm"), "1 1 STOPPED " + to);

    // Beyond the unit's limit switch at 3000 steps the motor cannot go on.
    ASSERT_EQ(rig("mshlp HArm 40000"), "1 1 1");
    const unsigned beyond = CommandRig::ZERO + 3500;
    ASSERT_EQ(rig("mmp HArm " + std::to_string(beyond)), "1 1 1");
    ASSERT_TRUE(CommandRig::waitIdle());
    EXPECT_EQ(rig("mgms HArm"), "1 1 FAILED " + std::to_string(beyond));
}

// The table decides what the interpreter understands: each request it lists is answered
// (on a controller without objects, where nothing is found), any other word is not.
TEST(ProtocolRequests, TheTableIsWhatTheInterpreterUnderstands)
{
    KAVELControl control;
    for (const ProtocolRequest& request : ProtocolTable::requests()) {
        const std::string reply = control.CommandIP(request.word + " x 1 2");
        EXPECT_NE(reply, "0") << request.word;
        const ReplyForm* form = ProtocolTable::classify(request, reply);
        EXPECT_NE(form, nullptr) << request.word << " answers \"" << reply << "\", none of its forms";
    }
    for (const char* word : {"cxyz", "mgm", "mgmss", "cg", "Help", "HELP", "Version", "helpme", "kstop"})
        EXPECT_EQ(control.CommandIP(word), "0") << word;
    // The upper-case words are understood and only fail to find x.
    EXPECT_EQ(control.CommandIP("MGMS x"), "1 0");
    EXPECT_EQ(control.CommandIP("CGS x"), "1 0");
}

TEST(ProtocolRequests, HelpListsEveryRequestOnOneLineAndVersionItsRevision)
{
    KAVELControl control;
    const std::string help = control.CommandIP("help");
    EXPECT_EQ(help.find('\n'), std::string::npos);
    std::istringstream in(help);
    int understood = 0;
    std::size_t count = 0;
    in >> understood >> count;
    EXPECT_EQ(understood, 1);
    EXPECT_EQ(count, ProtocolTable::requests().size());
    std::string rest;
    std::getline(in, rest);
    std::vector<std::string> entries;
    // After "1 N" the rest of the line starts with a space, so splitting on "; " from index 1
    // turns " stop; mmp NAME PULSES" into "stop" and "mmp NAME PULSES".
    std::size_t from = 1;
    for (std::size_t at; (at = rest.find("; ", from)) != std::string::npos; from = at + 2)
        entries.push_back(rest.substr(from, at - from));
    entries.push_back(rest.substr(from));
    ASSERT_EQ(entries.size(), count);
    EXPECT_EQ(entries.front(), "stop");
    for (const std::string& entry : entries)
        EXPECT_NE(ProtocolTable::find(ProtocolTable::commandWord(entry)), nullptr) << entry;
    EXPECT_NE(help.find("; mmp NAME PULSES; "), std::string::npos) << help;
    EXPECT_NE(help.find("; csc NAME PRESET...; "), std::string::npos) << help;
    EXPECT_EQ(control.CommandIP("version"), "1 1 1.1 2");
}

TEST(ProtocolRequests, RepliesAreClassifiedByTheirRequest)
{
    // Each row gives a request and one reply; classify picks the matching reply form, and that
    // form's failure flag must match the row, for example mmp answering 1 1 0 is a failure and 1 1
    // 1 is not.
    struct Case {
        std::string request, reply;
        bool failure;
    } cases[] = {
        {"mpp MTilt", "1 1 0", false},
        {"mpp MTilt", "1 1 4294967295", true},
        {"mpp MTilt", "1 0", true},
        {"mmp MTilt 5", "1 1 0", true},
        {"mmp MTilt 5", "1 1 1", false},
        {"mpa MTilt", "1 -1", true},
        {"mias", "1 0", true},
        {"cgp mon", "1 1 0", false},
        {"cgp psd", "1 0 0 0", true},
        {"csp psd 1 1", "1 0 ", true},
        {"csp psd 1 1", "1 1 ", false},
        {"cgc mon", "1 1 0", true},
        {"cgc mon", "1 1 0 2 5 0", false},
        {"mgs HArm", "1 1 0x10", true},
        {"mgs HArm", "1 1 0x1", false},
        {"klist", "1 0 ", false},
        {"KR crate1", "1 1 0", true},
    };
    for (const Case& c : cases) {
        // The table is looked up by the request's first word alone.
        const ProtocolRequest* request = ProtocolTable::find(ProtocolTable::commandWord(c.request));
        ASSERT_NE(request, nullptr) << c.request;
        const ReplyForm* form = ProtocolTable::classify(*request, c.reply);
        ASSERT_NE(form, nullptr) << c.request << " -> " << c.reply;
        EXPECT_EQ(form->failure, c.failure) << c.request << " -> \"" << c.reply << "\": " << form->meaning;
    }
}

} // namespace
