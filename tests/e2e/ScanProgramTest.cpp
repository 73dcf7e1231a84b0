// The two programs as an operator runs them: the virtual instrument on the scan tool's
// port, /dev/camac_serial, and the scan tool with its dialogue from a file. They run in a
// private mount namespace with a /dev and a /run/lock of their own, so that they never
// reach a real crate or an operator's instrument on this machine. They prove the wiring;
// the dialogue's cases, line faults among them, run in-process on virtual time
// (tests/tools).
#include "sim/PrivateDevices.h"
#include "tests/support/Process.h"
#include "tests/support/Pty.h"
#include "tests/support/ReadOnlyDir.h"
#include "tests/support/ScanRows.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// KAVEL_BIN_DIR is a compile-time definition naming the directory that holds kavel_sim and
// kavel_monochromator_scan.
const std::string BIN = KAVEL_BIN_DIR;
// The virtual instrument creates this link with --camac-link and the scan tool opens it; inside
// the private namespace it cannot reach a real crate.
const std::string LINK = "/dev/camac_serial";

// Once per test program: every test of it runs in the same private namespace.
const std::string& namespaceFailure()
{
    // A function-local static: sim::privateDevices runs once, at the first call, and its result is
    // kept; an empty result means the namespace was set up.
    static const std::string why = sim::privateDevices();
    return why;
}

// Each test runs both programs in a temporary working directory seeded with the example default
// file; sim stays empty until startSim succeeds, and TearDown checks only a started instrument.
class ScanProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP in SetUp skips the test body, so no test runs outside the private namespace.
        if (!namespaceFailure().empty())
            GTEST_SKIP() << "needs a private mount namespace with its own /dev (" << namespaceFailure() << ")";
        // The tests read this copy back to see the motor positions the scan tool stored there.
        writeFile(dir.file("default"), readFile(std::string(KAVEL_SOURCE_DIR) + "/examples/default"));
    }
    void TearDown() override
    {
        // SIGTERM must end the instrument within 5 s with status 0 and without leaving the link
        // behind.
        if (sim) {
            sim->signal(SIGTERM);
            EXPECT_TRUE(sim->wait(5s));
            EXPECT_EQ(sim->exitStatus(), 0);
            EXPECT_FALSE(std::filesystem::is_symlink(LINK)) << "the link outlived the virtual instrument";
        }
    }

    // Used as ASSERT_TRUE(startSim()): a test without its instrument ends there.
    ::testing::AssertionResult startSim(std::vector<std::string> options = {})
    {
        std::vector<std::string> argv = {BIN + "/kavel_sim", "--camac-link", LINK};
        argv.insert(argv.end(), options.begin(), options.end());
        sim = std::make_unique<Process>(argv, dir.path().string());
        // Readiness is the ready line within 5 s; on failure sim is reset, so TearDown does not
        // signal a process that never got going.
        if (sim->waitForOutput("kavel_sim ready\n", 5s))
            return ::testing::AssertionSuccess();
        auto result = ::testing::AssertionFailure() << "kavel_sim did not start: " << sim->err();
        sim.reset();
        return result;
    }

    std::unique_ptr<Process> launch(const std::string& dialogue, std::vector<std::string> args = {"e2e"})
    {
        // The dialogue file is handed to Process as the tool's input, and args get the program
        // path in front; the default argument e2e makes the data file e2e_1.dat.
        writeFile(dir.file("dialogue.txt"), dialogue);
        args.insert(args.begin(), BIN + "/kavel_monochromator_scan");
        return std::make_unique<Process>(args, dir.path().string(), dir.file("dialogue.txt"));
    }

    // Runs the scan tool with the dialogue; fails the test when it does not end in time.
    std::unique_ptr<Process> scan(const std::string& dialogue, std::vector<std::string> args = {"e2e"},
                                  std::chrono::seconds limit = 120s)
    {
        auto tool = launch(dialogue, std::move(args));
        // The tool's output goes into the failure message, so a hang shows where the dialogue
        // stopped.
        EXPECT_TRUE(tool->wait(limit)) << "the scan tool hung\n" << tool->out();
        return tool;
    }

    TempDir dir;
    std::unique_ptr<Process> sim;
};

TEST_F(ScanProgram, WrongArgumentCountShowsUsageAndOpensNoPort)
{
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
        // No argument and two arguments both give the usage text and exit 0.
        auto tool = scan("", args, 10s);
        EXPECT_EQ(tool->exitStatus(), 0);
        EXPECT_EQ(tool->out(), "This program helps to set up monochromator crystal correct\n");
        EXPECT_EQ(tool->err(), "kavel_monochromator_scan output_file\n");
    }
}

TEST_F(ScanProgram, ScanOfTheVirtualInstrumentWritesRowsAndDefaultFile)
{
    ASSERT_TRUE(startSim());
    // Menu item 5 with "x" works the air switch, item 1 scans from 2500 to 2510 in steps of 10 for
    // 1 s a point, and 6 leaves: two rows at 2500 and 2510.
    auto tool = scan("5\nx\n1\n2500 2500 2510 10 1\n6\n");
    EXPECT_EQ(tool->exitStatus(), 0);
    EXPECT_EQ(tool->err(), "");
    EXPECT_NE(tool->out().find("Program finished\n"), std::string::npos);
    const auto rows = scanRows(dir.file("e2e_1.dat"));
    ASSERT_EQ(rows.size(), 2u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][2], 2500 + 10 * static_cast<long>(i));
        EXPECT_GT(rows[i][0], 5000); // 13000 counts per second expected at MRotate 38000
        EXPECT_EQ(rows[i][1], 1);
    }
    const std::string defaults = readFile(dir.file("default"));
    // The last point, 2510, is stored as MTilt's position in the default file.
    EXPECT_NE(defaults.find("\nMTilt 2510 1000 4150\nMShift 3000 200 7000\n"), std::string::npos) << defaults;
    EXPECT_NE(sim->out().find("air on\n"), std::string::npos) << sim->out();
    EXPECT_NE(sim->out().find("air off\n"), std::string::npos) << sim->out();
}

TEST_F(ScanProgram, WithoutAnInstrumentTheToolSaysSoAndTouchesNothing)
{
    // No instrument was started, so the link does not exist.
    const std::string before = readFile(dir.file("default"));
    auto tool = scan("1\n2500 2500 2520 10 1\n6\n", {"e2e"}, 30s);
    EXPECT_EQ(tool->exitStatus(), 1);
    EXPECT_EQ(tool->err(), "ERROR (kavel_monochromator_scan): no crate controller: cannot open /dev/camac_serial: No "
                           "such file or directory; the virtual instrument kavel_sim provides one\n");
    EXPECT_EQ(readFile(dir.file("default")), before);
    EXPECT_FALSE(std::filesystem::exists(dir.file("e2e_1.dat")));
}

TEST_F(ScanProgram, DataFileThatCannotBeWrittenIsRefusedBeforeAnythingMoves)
{
    ASSERT_TRUE(startSim());
    std::filesystem::create_directory(dir.file("folder_1.dat"));
    std::filesystem::create_directory(dir.file("locked"));
    ASSERT_EQ(mkfifo(dir.file("pipe_1.dat").c_str(), 0644), 0);
    ReadOnlyDir readOnly(dir.file("locked"));
    ASSERT_EQ(readOnly.failure(), "");
    // The expected reason depends on the user: the EROFS text when running as root, the EACCES
    // text otherwise.
    const std::string unwritable = std::strerror(geteuid() == 0 ? EROFS : EACCES);
    const std::string before = readFile(dir.file("default"));

    struct Case {
        std::string name;
        std::string reason;
    } cases[] = {
        {"folder", "Is a directory"},
        {"locked/e2e", unwritable},
        {"nowhere/e2e", "No such file or directory"},
        {"pipe", "No such device or address"},
    };
    for (const Case& c : cases) {
        auto tool = scan("1\n2500 2500 2520 10 1\n6\n", {c.name}, 30s);
        EXPECT_EQ(tool->exitStatus(), 1) << c.name;
        EXPECT_EQ(tool->err(), "ERROR (kavel_monochromator_scan): cannot write the data file " + c.name +
                                   "_1.dat: " + c.reason + "\n");
        EXPECT_EQ(tool->out(), "This program helps to set up monochromator crystal correct\n");
        EXPECT_EQ(readFile(dir.file("default")), before) << c.name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("locked")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
    // Not one command reached the crate.
    sim->signal(SIGTERM);
    ASSERT_TRUE(sim->wait(5s));
    EXPECT_NE(sim->out().find("kavel_sim stopped after 0 commands\n"), std::string::npos) << sim->out();
    ASSERT_TRUE(startSim());

    // An existing file is appended to and the check leaves it as it was; a run that
    // records nothing leaves no file behind.
    writeFile(dir.file("kept_1.dat"), "earlier rows\n");
    // A dialogue of "6\n" leaves at once, so no point is recorded.
    for (const std::string name : {"kept", "fresh"})
        EXPECT_EQ(scan("6\n", {name}, 30s)->exitStatus(), 0) << name;
    EXPECT_EQ(readFile(dir.file("kept_1.dat")), "earlier rows\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("fresh_1.dat")));
}

TEST_F(ScanProgram, SecondCopyIsRefusedAndCtrlCStopsTheFirstSafely)
{
    ASSERT_TRUE(startSim());
    // MRotate from 38000 down to 30000: a move of several seconds.
    auto first = launch("3\n38000 38000 30000 -8000 1\n6\n");
    ASSERT_TRUE(first->waitForOutput("The move of the motor started to 30000 position\n", 60s)) << first->err();
    auto second = scan("6\n", {"second"}, 30s);
    EXPECT_EQ(second->exitStatus(), 1);
    // The lock file name is the link's target without "/dev/" and with its first '/' made '_': a
    // target /dev/pts/3 would give LCK..pts_3.
    std::string device = std::filesystem::canonical(LINK).string().substr(5);
    device.replace(device.find('/'), 1, "_");
    EXPECT_EQ(second->err(), "ERROR (kavel_monochromator_scan): the line /dev/camac_serial is in use by "
                             "kavel_monochromator_scan (process " +
                                 std::to_string(first->id()) + ", lock file /run/lock/LCK.." + device + ")\n");
    // Waiting for a position report makes sure the motor is moving when SIGINT arrives.
    ASSERT_TRUE(first->waitForOutput("\tActual position: ", 10s));
    first->signal(SIGINT);
    ASSERT_TRUE(first->wait(60s));
    // 130 is 128 + SIGINT.
    EXPECT_EQ(first->exitStatus(), 130) << first->err();
    const auto stop = first->err().find("the scan was interrupted by SIGINT; MRotate stands at ");
    ASSERT_NE(stop, std::string::npos) << first->err();
    // The number follows "stands at ", ten characters; lying strictly between the two ends shows
    // the move was cut short, and that position must reach the default file.
    const long stopped = std::stol(first->err().substr(first->err().find("stands at ", stop) + 10));
    EXPECT_GT(stopped, 30000);
    EXPECT_LT(stopped, 38000);
    EXPECT_NE(readFile(dir.file("default")).find("\nMRotate " + std::to_string(stopped) + " "), std::string::npos);
    EXPECT_NE(sim->out().find("power MRotate off\n"), std::string::npos) << sim->out();
    EXPECT_EQ(scanRows(dir.file("e2e_1.dat")).size(), 1u) << "the point at 38000";
}

// A stop signal while the tool waits for the operator ends it at once: nobody has to
// type a line first. The console is a terminal that stays open and quiet.
TEST_F(ScanProgram, StopSignalAtAPromptEndsTheToolWithoutALineTyped)
{
    ASSERT_TRUE(startSim());
    const std::string menu = "Which one would you like to move/leave the program?";
    const struct {
        const char* what;
        std::string typed;
        std::string prompt;
        int signal;
        const char* name;
    } cases[] = {
        {"menu, Ctrl-C", "", menu, SIGINT, "SIGINT"},
        {"menu, termination", "", menu, SIGTERM, "SIGTERM"},
        {"scan parameters", "1\n", "Please specify the initial_position starting position end_position step time_s:\n",
         SIGINT, "SIGINT"},
        {"air switch", "5\n", "Write any character and type ENTER to switch compressed air off: ", SIGTERM, "SIGTERM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own terminal that stays open, so the tool never sees end-of-file on
        // its input and only the signal can end it.
        Pty console;
        ASSERT_TRUE(console.ok());
        Process tool({BIN + "/kavel_monochromator_scan", "e2e"}, dir.path().string(), console.slavePath());
        ASSERT_TRUE(tool.waitForOutput(menu, 30s)) << tool.err();
        // Typing first brings the tool to the case's own prompt before the signal.
        if (!c.typed.empty()) {
            ASSERT_TRUE(console.write(std::vector<unsigned char>(c.typed.begin(), c.typed.end())));
            ASSERT_TRUE(tool.waitForOutput(c.prompt, 30s)) << tool.out();
        }
        tool.signal(c.signal);
        ASSERT_TRUE(tool.wait(30s)) << "still waiting for a line\n" << tool.out();
        // Exit status 128 plus the signal number, with the reason named on stderr and no normal
        // finish.
        EXPECT_EQ(tool.exitStatus(), 128 + c.signal) << tool.err();
        EXPECT_NE(tool.err().find(std::string("the scan was interrupted by ") + c.name), std::string::npos)
            << tool.err();
        EXPECT_EQ(tool.out().find("Program finished"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(dir.file("e2e_1.dat")));
    }
    // The last "air on" comes from the air switch case; an "air off" after it shows the stop
    // switched the air off.
    const auto on = sim->out().rfind("air on\n");
    ASSERT_NE(on, std::string::npos) << sim->out();
    EXPECT_NE(sim->out().find("air off\n", on), std::string::npos) << "the air was left on\n" << sim->out();
}

TEST_F(ScanProgram, ScriptedRelativeScanMeasuresAndBringsTheMotorBack)
{
    // Leaving out both --time and --monitor is refused with status 2 before any instrument is
    // needed.
    auto wrong = scan("", {"--motor", "MTilt", "--from", "-10", "--to", "10", "--step", "10"}, 10s);
    EXPECT_EQ(wrong->exitStatus(), 2);
    EXPECT_NE(wrong->err().find("one of --time and --monitor"), std::string::npos) << wrong->err();
    ASSERT_TRUE(startSim());
    // With --relative the range is taken around MTilt's current 2500, giving 2490, 2500 and 2510,
    // after which MTilt is returned to 2500.
    auto tool = scan("", {"--motor", "MTilt", "--from", "-10", "--to", "10", "--step", "10", "--time", "1",
                          "--relative", "--name", "script", "--yes"});
    EXPECT_EQ(tool->exitStatus(), 0) << tool->err();
    std::vector<long> tilt;
    for (const auto& row : scanRows(dir.file("script_1.dat")))
        tilt.push_back(row[2]);
    EXPECT_EQ(tilt, (std::vector<long>{2490, 2500, 2510}));
    EXPECT_NE(tool->out().find("Return of MTilt to its start 2500\n"), std::string::npos) << tool->out();
    EXPECT_NE(readFile(dir.file("default")).find("\nMTilt 2500 "), std::string::npos);
    // A scan that ends normally leaves no resume file.
    EXPECT_FALSE(std::filesystem::exists(dir.file("script_1.dat.resume")));
}

TEST_F(ScanProgram, KilledScanIsResumedIntoTheSameFileWithEveryPointOnce)
{
    ASSERT_TRUE(startSim());
    // From 2500 to 2800 in steps of 100 makes four points.
    auto first = launch("", {"--motor", "MTilt", "--from", "2500", "--to", "2800", "--step", "100", "--time", "1",
                             "--name", "res", "--yes"});
    // The kill comes as the move to 2700 starts, so 2500 and 2600 are done: "point 2 of 4".
    ASSERT_TRUE(first->waitForOutput("The move of the motor started to 2700 position\n", 60s)) << first->err();
    first->signal(SIGKILL);
    ASSERT_TRUE(first->wait(10s));
    EXPECT_EQ(first->exitStatus(), 128 + SIGKILL);
    // SIGKILL leaves the tool no chance to clean up, so the resume file stays for the resumed run.
    ASSERT_TRUE(std::filesystem::exists(dir.file("res_1.dat.resume")));
    auto resumed = scan("", {"--resume", "--name", "res", "--yes"});
    EXPECT_EQ(resumed->exitStatus(), 0) << resumed->err();
    EXPECT_NE(resumed->out().find("Resuming after point 2 of 4 into res_1.dat\n"), std::string::npos) << resumed->out();
    std::vector<long> tilt;
    for (const auto& row : scanRows(dir.file("res_1.dat")))
        tilt.push_back(row[2]);
    // Each of the four points appears once, in order, in the one file.
    EXPECT_EQ(tilt, (std::vector<long>{2500, 2600, 2700, 2800}));
    EXPECT_FALSE(std::filesystem::exists(dir.file("res_1.dat.resume")));
}

} // namespace
