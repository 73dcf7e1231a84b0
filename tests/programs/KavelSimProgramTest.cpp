// The virtual instrument as a program, on a link in a private directory.
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace {

using namespace std::chrono_literals;

// KAVEL_BIN_DIR must come from the build as a string, and each test runs this binary with a fresh
// TempDir as its working directory.
const std::string SIM = std::string(KAVEL_BIN_DIR) + "/kavel_sim";

// Help has to end with status 0 and go to stdout, starting with the usage line, with stderr left
// empty; --fault-kinds is checked as one option the help must list.
TEST(KavelSimProgram, HelpGoesToStandardOutput)
{
    TempDir dir;
    Process sim({SIM, "--help"}, dir.path().string());
    ASSERT_TRUE(sim.wait(10s));
    EXPECT_EQ(sim.exitStatus(), 0);
    EXPECT_EQ(sim.out().rfind("usage: kavel_sim ", 0), 0u) << sim.out();
    EXPECT_NE(sim.out().find("--fault-kinds"), std::string::npos);
    EXPECT_EQ(sim.err(), "");
}

// One refused command line: args follow --camac-link, and message is the text stderr has to start
// with, so a case may give only the first part of a longer report.
struct BadOption {
    std::vector<std::string> args;
    const char* message;
};

TEST(KavelSimProgram, BadOptionValueNamesTheOptionAndWhatItAccepts)
{
    const BadOption cases[] = {
        {{"--faults", "2"}, "kavel_sim: --faults 2: expects a number from 0 to 1\n"},
        {{"--faults", "x"}, "kavel_sim: --faults x: expects a number from 0 to 1\n"},
        {{"--fault-kinds", "bogus"},
         "kavel_sim: --fault-kinds bogus: expects a comma-separated list of noise, check, lost, error, late and duplicate\n"},
        {{"--seed", "1.5"}, "kavel_sim: --seed 1.5: expects a whole number from 0 to 4294967295\n"},
        {{"--seed", "-1"}, "kavel_sim: --seed -1: expects a whole number from 0 to 4294967295\n"},
        {{"--seed"}, "kavel_sim: --seed needs a value: a whole number from 0 to 4294967295\n"},
        {{"--mcpd-rate", "-1"}, "kavel_sim: --mcpd-rate -1: expects a number of events per second from 0 to 100000000\n"},
        {{"--mcpd-buffer", "47"}, "kavel_sim: --mcpd-buffer 47: expects a whole number of bytes from 48 to 65502\n"},
        {{"--mcpd-monitor", "5"},
         "kavel_sim: --mcpd-monitor 5: expects two periods in milliseconds from 0.01 to 60000, as CLOSED,OPEN\n"},
        {{"--mcpd-image", "missing.image"},
         "kavel_sim: missing.image: cannot be read\nkavel_sim: --mcpd-image missing.image: expects a file of lines"},
        {{"--bogus"}, "kavel_sim: unknown option --bogus\nusage: kavel_sim "},
    };
    TempDir dir;
    for (const auto& c : cases) {
        std::vector<std::string> argv = {SIM, "--camac-link", dir.file("link")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process sim(argv, dir.path().string());
        ASSERT_TRUE(sim.wait(10s));
        // Every case must end with status 2 before any link is made; symlink_status tests the link
        // itself rather than its target, so even a dangling link left behind fails the check.
        EXPECT_EQ(sim.exitStatus(), 2) << c.message;
        EXPECT_EQ(sim.err().rfind(c.message, 0), 0u) << sim.err();
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.file("link"))));
    }
}

TEST(KavelSimProgram, RestartsOnTheLinkOfAKilledInstrument)
{
    TempDir dir;
    const std::string link = dir.file("camac_serial");
    // Another process may take the freed pty number before the restart: the link then
    // leads to a live terminal, which the instrument rightly leaves alone. Try again then.
    for (int attempt = 1;; ++attempt) {
        {
            // The inner scope destroys this Process before the restart, and SIGKILL lets it do no
            // cleanup, so its link stays behind for the second instrument to find.
            Process killed({SIM, "--camac-link", link}, dir.path().string());
            ASSERT_TRUE(killed.waitForOutput("kavel_sim ready\n", 10s)) << killed.err();
            killed.signal(SIGKILL);
            ASSERT_TRUE(killed.wait(5s));
        }
        ASSERT_TRUE(std::filesystem::is_symlink(link)) << "a killed instrument leaves its link";
        Process again({SIM, "--camac-link", link}, dir.path().string());
        if (!again.waitForOutput("kavel_sim ready\n", 10s)) {
            // A restart that never gets ready is forgiven only if the link's target exists again,
            // meaning the freed pty was taken; on the fifth such attempt the test fails instead of
            // looping on.
            const bool taken = std::filesystem::exists(std::filesystem::read_symlink(link));
            ASSERT_TRUE(taken && attempt < 5) << again.err();
            // Removing the link lets the next attempt's instrument create it afresh.
            std::filesystem::remove(link);
            continue;
        }
        again.signal(SIGTERM);
        ASSERT_TRUE(again.wait(5s));
        EXPECT_EQ(again.exitStatus(), 0);
        // After SIGTERM the instrument ends with status 0 and has removed its link.
        EXPECT_FALSE(std::filesystem::is_symlink(link));
        return;
    }
}

TEST(KavelSimProgram, RefusesAPathThatIsNotItsOwnStaleLink)
{
    TempDir dir;
    writeFile(dir.file("taken"), "someone's file\n");
    Process sim({SIM, "--camac-link", dir.file("taken")}, dir.path().string());
    ASSERT_TRUE(sim.wait(10s));
    // A regular file at the link path is refused with status 1, unlike the status 2 of bad
    // options, and its contents must stay as they were.
    EXPECT_EQ(sim.exitStatus(), 1);
    EXPECT_NE(sim.err().find("exists and is not a stale link"), std::string::npos) << sim.err();
    EXPECT_EQ(readFile(dir.file("taken")), "someone's file\n");
}

} // namespace
