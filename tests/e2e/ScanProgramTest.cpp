// The two programs as an operator runs them: the virtual instrument on the scan tool's
// port, /dev/camac_serial, and the scan tool with its dialogue from a file.
#include "tests/support/Process.h"
#include "tests/support/ScanRows.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const std::string BIN = KAVEL_BIN_DIR;
const std::string LINK = "/dev/camac_serial";

class ScanProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access("/dev", W_OK) != 0)
            GTEST_SKIP() << "creating " << LINK << " needs write permission on /dev";
        writeFile(dir.file("default"), readFile(std::string(KAVEL_SOURCE_DIR) + "/examples/default"));
    }
    void TearDown() override
    {
        if (sim) {
            sim->signal(SIGTERM);
            EXPECT_TRUE(sim->wait(5s));
            EXPECT_EQ(sim->exitStatus(), 0);
            EXPECT_FALSE(std::filesystem::is_symlink(LINK)) << "the link outlived the virtual instrument";
        }
    }

    void startSim(std::vector<std::string> options = {})
    {
        std::vector<std::string> argv = {BIN + "/kavel_sim", "--camac-link", LINK};
        argv.insert(argv.end(), options.begin(), options.end());
        sim = std::make_unique<Process>(argv, dir.path().string());
        ASSERT_TRUE(sim->waitForOutput("kavel_sim ready\n", 5s)) << sim->err();
    }

    std::unique_ptr<Process> launch(const std::string& dialogue, std::vector<std::string> args = {"e2e"})
    {
        writeFile(dir.file("dialogue.txt"), dialogue);
        args.insert(args.begin(), BIN + "/kavel_monochromator_scan");
        return std::make_unique<Process>(args, dir.path().string(), dir.file("dialogue.txt"));
    }

    // Runs the scan tool with the dialogue; fails the test when it does not end in time.
    std::unique_ptr<Process> scan(const std::string& dialogue, std::vector<std::string> args = {"e2e"},
                                  std::chrono::seconds limit = 120s)
    {
        auto tool = launch(dialogue, std::move(args));
        EXPECT_TRUE(tool->wait(limit)) << "the scan tool hung\n" << tool->out();
        return tool;
    }

    TempDir dir;
    std::unique_ptr<Process> sim;
};

TEST_F(ScanProgram, WrongArgumentCountShowsUsageAndOpensNoPort)
{
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
        auto tool = scan("", args, 10s);
        EXPECT_EQ(tool->exitStatus(), 0);
        EXPECT_EQ(tool->out(), "This program helps to set up monochromator crystal correct\n");
        EXPECT_EQ(tool->err(), "kavel_monochromator_scan output_file\n");
    }
}

TEST_F(ScanProgram, ScanOfTheVirtualInstrumentWritesRowsAndDefaultFile)
{
    startSim();
    auto tool = scan("5\nx\n1\n2500 2500 2520 10 1\n6\n");
    EXPECT_EQ(tool->exitStatus(), 0);
    EXPECT_EQ(tool->err(), "");
    EXPECT_NE(tool->out().find("Program finished\n"), std::string::npos);
    const auto rows = scanRows(dir.file("e2e_1.dat"));
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][2], 2500 + 10 * static_cast<long>(i));
        EXPECT_GT(rows[i][0], 5000); // 13000 counts per second expected at MRotate 38000
        EXPECT_EQ(rows[i][1], 1);
    }
    const std::string defaults = readFile(dir.file("default"));
    EXPECT_NE(defaults.find("\nMTilt 2520 1000 4150\nMShift 3000 200 7000\n"), std::string::npos) << defaults;
    EXPECT_NE(sim->out().find("air on\n"), std::string::npos) << sim->out();
    EXPECT_NE(sim->out().find("air off\n"), std::string::npos) << sim->out();
}

struct FaultCase {
    const char* kinds;
    bool recoverable;
};

class LineFaults : public ScanProgram, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(LineFaults, EveryPointIsRecordedAndNothingHangs)
{
    startSim({"--faults", "0.1", "--fault-kinds", GetParam().kinds, "--seed", "7"});
    auto tool = scan("1\n2500 2500 2520 10 1\n6\n");
    EXPECT_EQ(tool->exitStatus(), 0);
    const auto rows = scanRows(dir.file("e2e_1.dat"));
    ASSERT_EQ(rows.size(), 3u);
    if (GetParam().recoverable) {
        EXPECT_EQ(tool->err(), "");
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i][2], 2500 + 10 * static_cast<long>(i));
            EXPECT_EQ(rows[i][3], 3000);
            EXPECT_EQ(rows[i][4], 38000);
            EXPECT_GT(rows[i][0], 5000);
        }
    } else {
        EXPECT_NE(tool->err().find("communication trouble"), std::string::npos) << tool->err();
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, LineFaults,
                         ::testing::Values(FaultCase{"noise", true}, FaultCase{"lost,check,error", false}),
                         [](const auto& info) { return info.param.recoverable ? "recoverable" : "unrecoverable"; });

TEST_F(ScanProgram, StopFileDuringAScanEndsItAfterThePoint)
{
    startSim();
    auto tool = launch("1\n2500 2500 2540 10 1\n1\n2540 2540 2530 -10 1\n6\n");
    // The monitor counts for 1 s after this line: the file appears during the point.
    ASSERT_TRUE(tool->waitForOutput("Start detector\n", 30s));
    writeFile(dir.file("stop"), "");
    ASSERT_TRUE(tool->wait(120s));
    EXPECT_EQ(tool->exitStatus(), 0);
    EXPECT_NE(tool->out().find("Scan stopped by user request\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.file("stop")));
    std::vector<long> tilt;
    for (const auto& row : scanRows(dir.file("e2e_1.dat")))
        tilt.push_back(row[2]);
    EXPECT_EQ(tilt, (std::vector<long>{2500, 2540, 2530}));
}

} // namespace
