// kavel_thermo as an operator runs it, against the virtual instrument's logger and
// pyrometer on pty links in a temporary directory.
#include "tests/support/PrivateNamespace.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>

namespace {

using namespace std::chrono_literals;

const std::string BIN = KAVEL_BIN_DIR;

class ThermoProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The program takes its lines' locks in /run/lock.
        if (!privateNamespaceFailure().empty())
            GTEST_SKIP() << "needs a private mount namespace (" << privateNamespaceFailure() << ")";
        sim = std::make_unique<Process>(std::vector<std::string>{BIN + "/kavel_sim", "--camac-link", dir.file("camac"),
                                                                 "--logger-link", dir.file("logger"),
                                                                 "--pyrometer-link", dir.file("pyrometer")},
                                        dir.path().string());
        ASSERT_TRUE(sim->waitForOutput("kavel_sim ready\n", 5s)) << sim->err();
    }
    void TearDown() override
    {
        if (!sim)
            return;
        sim->signal(SIGTERM);
        EXPECT_TRUE(sim->wait(5s));
        EXPECT_EQ(sim->exitStatus(), 0);
        for (const char* link : {"camac", "logger", "pyrometer"})
            EXPECT_FALSE(std::filesystem::is_symlink(dir.file(link))) << link << " outlived the virtual instrument";
    }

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

const std::string STAMP = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d";

TEST_F(ThermoProgram, ReadsBothInstrumentsOnce)
{
    auto logger = thermo({"--logger", dir.file("logger")});
    EXPECT_EQ(logger->exitStatus(), 0) << logger->err();
    EXPECT_TRUE(std::regex_match(logger->out(), std::regex(STAMP + "  channel 0: 21.50  channel 1: 4.20\n")))
        << logger->out();

    // A relative path and one channel.
    auto pyrometer = thermo({"--pyrometer", "./pyrometer", "--channels", "1"});
    EXPECT_EQ(pyrometer->exitStatus(), 0) << pyrometer->err();
    EXPECT_TRUE(std::regex_match(pyrometer->out(), std::regex(STAMP + "  channel 1: 842.50\n"))) << pyrometer->out();
}

TEST_F(ThermoProgram, ReadsPeriodicallyUntilStopped)
{
    auto counted = thermo({"--pyrometer", dir.file("pyrometer"), "--every", "0.2", "--count", "3"});
    EXPECT_EQ(counted->exitStatus(), 0) << counted->err();
    const std::regex line(STAMP + "  channel 0: 850.00  channel 1: 842.50\n");
    const std::string out = counted->out();
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator()), 3) << out;

    Process endless({BIN + "/kavel_thermo", "--logger", dir.file("logger"), "--every", "0.2"}, dir.path().string());
    ASSERT_TRUE(endless.waitForOutput("channel 1: 4.20\n", 10s)) << endless.err();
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
    auto missing = thermo({"--logger", dir.file("nothing")});
    EXPECT_EQ(missing->exitStatus(), 1);
    EXPECT_NE(missing->err().find("ERROR (kavel_thermo): the thermometer logger on " + dir.file("nothing") +
                                  " does not answer"),
              std::string::npos)
        << missing->err();

    auto wrongAddress = thermo({"--pyrometer", dir.file("pyrometer"), "--address", "2", "--timeout", "0.05"});
    EXPECT_EQ(wrongAddress->exitStatus(), 1);
    EXPECT_NE(wrongAddress->err().find("the pyrometer at address 2 on"), std::string::npos) << wrongAddress->err();

    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"--logger"}, {"--logger", "x", "--pyrometer", "y"}, {"--logger", "x", "--channels", "2"}}) {
        auto p = thermo(args);
        EXPECT_EQ(p->exitStatus(), 2);
        EXPECT_NE(p->err().find("usage: kavel_thermo"), std::string::npos);
    }
    auto help = thermo({"--help"});
    EXPECT_EQ(help->exitStatus(), 0);
    EXPECT_EQ(help->out().rfind("usage: kavel_thermo", 0), 0u);
}

} // namespace
