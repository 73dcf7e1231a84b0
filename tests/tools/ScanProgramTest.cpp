// The scan tool as a program, in-process: the lock on its line and the crate it may not
// find. The line is a pty of the serial crate controller, the lock directory a private one.
#include "tools/ScanProgram.h"

#include "camac/LineLock.h"
#include "sim/SerialCrateServer.h"
#include "sim/VirtualCrate.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <unistd.h>

namespace {

// Checked whole and unchanged after every run that must touch nothing.
const std::string DEFAULT_FILE = "collimator\nslits\nholder\nenvironment\nsd slits\ndetector\n600\n4\n"
                                 "MTilt 2222 1000 4150\nMShift 2 200 7000\nMRotate 3 23568 39051 0.0\n"
                                 "DArmRotate 4 0 4289\n0 0\n";

// dir and locks are built before the constructor body writes default; expectNothingTouched expects
// default to be the only entry of the current directory.
class ScanProgramRun : public ::testing::Test {
protected:
    ScanProgramRun() { writeFile("default", DEFAULT_FILE); }

    int run(const std::string& port, std::vector<std::string> args = {"scan"}, const std::string& input = "6\n")
    {
        std::istringstream in(input);
        std::ostringstream out;
        testing::internal::CaptureStderr();
        // ScanProgram gets the port and the private lock directory; a bare port name such as
        // kavel_no_such_line is reported under /dev/ in the errors below.
        const int status = ScanProgram({port, locks.path().string()}).run(args, in, out);
        errors = testing::internal::GetCapturedStderr();
        output = out.str();
        return status;
    }
    // Nothing but "default", unchanged, in the working directory; no lock left behind.
    void expectNothingTouched()
    {
        EXPECT_EQ(readFile("default"), DEFAULT_FILE);
        // Exactly one entry, default: no data file, stop file or record was made.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 1);
        // An empty lock directory: any lock was released, or never taken.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(locks.path()), {}), 0);
    }

    TempDir dir{true};
    TempDir locks;
    std::string output, errors;
};

TEST_F(ScanProgramRun, HelpTellsFilesSafeStopAndExitStatuses)
{
    // Help succeeds without the line: the port does not exist, yet the status is 0 and nothing is
    // touched.
    EXPECT_EQ(run("kavel_no_such_line", {"--help"}), 0);
    for (const char* topic : {"usage: kavel_monochromator_scan OUTPUT_NAME", "default", "stop", "OUTPUT_NAME_1.dat",
                              "SIGINT", "SIGTERM", "SIGHUP", "Exit status", "130", "143", "129",
                              "/run/lock/LCK..camac_serial"})
        EXPECT_NE(output.find(topic), std::string::npos) << topic;
    EXPECT_EQ(errors, "");
    expectNothingTouched();
}

TEST_F(ScanProgramRun, AbsentLineIsOneLineWithThePathAndTheReason)
{
    // The banner line is printed before the failure and is the only output.
    EXPECT_EQ(run("kavel_no_such_line"), ScanProgram::NO_CRATE);
    EXPECT_EQ(errors, "ERROR (kavel_monochromator_scan): no crate controller: cannot open /dev/kavel_no_such_line: No "
                      "such file or directory; the virtual instrument kavel_sim provides one\n");
    EXPECT_EQ(output, "This program helps to set up monochromator crystal correct\n");
    expectNothingTouched();
}

// Declaration order builds instrument before server, which takes its crate.
class ScanProgramOnALine : public ScanProgramRun {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.open());
        ASSERT_TRUE(server.start());
    }
    void TearDown() override { server.stop(); }

    sim::VirtualCrate instrument;
    sim::SerialCrateServer server{instrument.crate()};
};

TEST_F(ScanProgramOnALine, SilentCrateIsReportedAndNothingIsTouched)
{
    // A silent server answers nothing, so the tool's crate reset fails.
    server.setSilent(true);
    EXPECT_EQ(run(server.slaveName()), ScanProgram::NO_CRATE);
    EXPECT_NE(errors.find("ERROR (kavel_monochromator_scan): no crate controller answers on " + server.slavePath() +
                          " (its reset failed); the virtual instrument kavel_sim provides one\n"),
              std::string::npos)
        << errors;
    expectNothingTouched();
}

TEST_F(ScanProgramOnALine, SecondCopyIsRefusedWithTheHoldersProcessIdAndSendsNothing)
{
    // This process holds the lock first, so the error names its own process id and program.
    LineLock first(server.slaveName(), locks.path().string());
    ASSERT_EQ(first.acquire(), LineLock::Result::Locked);
    EXPECT_EQ(run(server.slaveName()), ScanProgram::NO_CRATE);
    EXPECT_EQ(errors, "ERROR (kavel_monochromator_scan): the line " + server.slavePath() + " is in use by " +
                          LockFile::programOf(getpid()) + " (process " + std::to_string(getpid()) + ", lock file " +
                          first.lockFile() + ")\n");
    // No frame served: the refusal comes before anything is sent on the line.
    EXPECT_EQ(server.framesServed(), 0u);
    EXPECT_EQ(readFile("default"), DEFAULT_FILE);
}

TEST_F(ScanProgramOnALine, LineIsHeldForTheRunAndFreedAfterIt)
{
    EXPECT_EQ(run(server.slaveName()), 0);
    EXPECT_NE(output.find("Program finished\n"), std::string::npos) << errors;
    EXPECT_GT(server.framesServed(), 0u);
    // The lock directory is empty again after a run that held the line.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(locks.path()), {}), 0);
}

TEST_F(ScanProgramOnALine, PortOptionReachesTheLineThroughALinkInBothModes)
{
    // A relative link in the working directory; the second run passes the same link as an absolute
    // path.
    std::filesystem::create_symlink(server.slavePath(), "camac");
    const std::string link = (std::filesystem::current_path() / "camac").string();
    // The fixture's own port does not exist: only the option can lead to the crate.
    EXPECT_EQ(run("kavel_no_such_line", {"--port", "camac", "scan"}), 0) << errors;
    EXPECT_NE(output.find("Program finished\n"), std::string::npos) << errors;
    EXPECT_GT(server.framesServed(), 0u);

    // In the option form with --dry-run, the line is still held and reported by the path as given.
    EXPECT_EQ(run("kavel_no_such_line", {"--motor", "MTilt", "--from", "2000", "--to", "2100", "--step", "50",
                                         "--time", "1", "--port", link, "--dry-run"}),
              0)
        << errors;
    EXPECT_NE(output.find("Line: " + link + " held for the scan\n"), std::string::npos) << output;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(locks.path()), {}), 0);
}

TEST_F(ScanProgramOnALine, LockOfThePortFollowsTheDeviceItLeadsTo)
{
    std::filesystem::create_symlink(server.slavePath(), "camac");
    // The lock is taken by the device name while the tool is given the link; the refusal shows the
    // lock follows the link to the same device.
    LineLock first(server.slaveName(), locks.path().string());
    ASSERT_EQ(first.acquire(), LineLock::Result::Locked);
    EXPECT_EQ(run("kavel_no_such_line", {"--port", "camac", "scan"}), ScanProgram::NO_CRATE);
    EXPECT_NE(errors.find(" is in use by " + LockFile::programOf(getpid()) + " (process " +
                          std::to_string(getpid()) + ", lock file " + first.lockFile() + ")\n"),
              std::string::npos)
        << errors;
    EXPECT_EQ(server.framesServed(), 0u);
}

TEST_F(ScanProgramRun, PortWithoutAPathIsWrongUsage)
{
    // --port as the last word and --port with an empty value are both wrong usage and touch
    // nothing.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"scan", "--port"},
                                                 std::vector<std::string>{"--port", "", "scan"}}) {
        EXPECT_EQ(run("kavel_no_such_line", args), ScanProgram::WRONG_USAGE);
        EXPECT_NE(errors.find("--port needs a value"), std::string::npos) << errors;
        expectNothingTouched();
    }
}

} // namespace
