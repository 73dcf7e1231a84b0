// kavel_detector as an operator runs it, against the virtual instrument's MCPD on
// 127.0.0.1.
#include "sim/LoopbackUdp.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const std::string BIN = KAVEL_BIN_DIR;

std::unique_ptr<Process> detector(const TempDir& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), BIN + "/kavel_detector");
    return std::make_unique<Process>(args, dir.path().string());
}

std::vector<std::string> lines(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);)
        all.push_back(line);
    return all;
}

TEST(DetectorProgramUsage, HelpWrongArgumentsAndASilentModule)
{
    TempDir dir;
    auto help = detector(dir, {"--help"});
    ASSERT_TRUE(help->wait(30s));
    EXPECT_EQ(help->exitStatus(), 0);
    EXPECT_NE(help->out().find("usage: kavel_detector --module ID@HOST:PORT"), std::string::npos);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {},
             {"--variant", "steady"},
             {"--module", "0@127.0.0.1:5000"},
             {"--module", "0@localhost:5000", "--variant", "steady"},
             {"--module", "0@127.0.0.1:0", "--variant", "steady"},
             {"--module", "0@127.0.0.1:5000", "--module", "0@127.0.0.1:5001", "--variant", "steady"},
             {"--module", "0@127.0.0.1:5000", "--variant", "moving"},
             {"--module", "0@127.0.0.1:5000", "--variant", "rotation", "--bins", "0"},
             {"--module", "0@127.0.0.1:5000", "--variant", "steady", "--tubes", "3-1"},
             {"--module", "0@127.0.0.1:5000", "--variant", "steady", "--window", "10:1024"},
             {"--module", "1@127.0.0.1:5000", "--variant", "gated"},
             {"--module", "0@127.0.0.1:5000", "--variant", "rotation", "--rotation-cell", "1:4"},
             {"--module", "0@127.0.0.1:5000", "--variant", "steady", "--time"}}) {
        auto tool = detector(dir, args);
        ASSERT_TRUE(tool->wait(30s));
        EXPECT_EQ(tool->exitStatus(), 2) << args.size();
        // Arguments that contradict each other are named; others get the usage.
        const bool named = tool->err().rfind("ERROR (kavel_detector): ", 0) == 0;
        EXPECT_TRUE(named || tool->err().find("usage:") != std::string::npos) << tool->err();
    }

    const std::string port = std::to_string(sim::freeLoopbackUdpPort());
    auto silent = detector(dir, {"--module", "3@127.0.0.1:" + port, "--variant", "fixed", "--time", "1"});
    ASSERT_TRUE(silent->wait(30s));
    EXPECT_EQ(silent->exitStatus(), 1);
    EXPECT_EQ(silent->err(), "ERROR (kavel_detector): the module 3 at 127.0.0.1:" + port + " does not answer\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("detector_raw1.dat")));
}

// Module addresses from either end of their ranges are taken and used: the module's
// port (a socket of the test that never answers) gets the tool's request.
TEST(DetectorProgramUsage, AddressesAtTheEndsOfTheirRangesAreUsed)
{
    const struct {
        int id;
        std::uint16_t port;
    } modules[] = {{255, 65535}, {0, 1}};
    std::string unavailable;
    for (const auto& m : modules) {
        SCOPED_TRACE(m.port);
        std::uint16_t bound = 0;
        const int module = sim::openLoopbackUdp(m.port, bound, SOCK_NONBLOCK);
        if (module < 0) {
            unavailable += " " + std::to_string(m.port) + " (" + std::strerror(errno) + ")";
            continue;
        }
        TempDir dir;
        const std::string address = std::to_string(m.id) + "@127.0.0.1:" + std::to_string(m.port);
        auto tool = detector(dir, {"--module", address, "--variant", "fixed", "--time", "1"});
        ASSERT_TRUE(tool->wait(30s));
        EXPECT_EQ(tool->exitStatus(), 1) << tool->err();
        EXPECT_EQ(tool->err(), "ERROR (kavel_detector): the module " + std::to_string(m.id) +
                                   " at 127.0.0.1:" + std::to_string(m.port) + " does not answer\n");
        unsigned char request[1500];
        EXPECT_GT(recv(module, request, sizeof request, 0), 0) << "nothing reached the module's port";
        close(module);
    }
    if (!unavailable.empty())
        GTEST_SKIP() << "UDP ports of 127.0.0.1 in use or reserved:" << unavailable;
}

class DetectorProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim = std::make_unique<Process>(std::vector<std::string>{BIN + "/kavel_sim", "--camac-link", dir.file("camac"),
                                                                 "--mcpd", std::to_string(port)},
                                        dir.path().string());
        ASSERT_TRUE(sim->waitForOutput("kavel_sim ready\n", 5s)) << sim->err();
    }
    void TearDown() override
    {
        sim->signal(SIGTERM);
        EXPECT_TRUE(sim->wait(5s));
    }
    std::vector<std::string> module() const { return {"--module", "0@127.0.0.1:" + std::to_string(port)}; }

    int port = sim::freeLoopbackUdpPort();
    TempDir dir;
    std::unique_ptr<Process> sim;
};

TEST_F(DetectorProgram, EachVariantAcquiresForItsTimeAndWritesItsRawFiles)
{
    const struct {
        std::vector<std::string> args;
        std::string header;
        std::size_t lines;
    } variants[] = {
        {{"--variant", "steady", "--tubes", "0,9"}, "#down: position, left: amplitudes", 1025},
        {{"--variant", "fixed", "--tubes", "0,9", "--window", "10:20"},
         "#down: position spectrum, amplitude spectrum",
         3},
        {{"--variant", "gated", "--tubes", "0,9", "--gate-source", "1"}, "#down: position, left: amplitudes", 1025},
        {{"--variant", "rotation", "--tubes", "0,9", "--bins", "5", "--rotation-cell", "0:5"},
         "#down: rotation bin, left: position",
         6},
    };
    for (const auto& v : variants) {
        const std::string out = dir.file(v.args[1]);
        auto args = module();
        args.insert(args.end(), v.args.begin(), v.args.end());
        args.insert(args.end(), {"--time", "1", "--out", out, "--name", "run"});
        auto tool = detector(dir, args);
        ASSERT_TRUE(tool->wait(60s)) << v.args[1];
        EXPECT_EQ(tool->exitStatus(), 0) << v.args[1] << tool->err();
        const auto said = lines(tool->out());
        ASSERT_EQ(said.size(), 4u) << tool->out();
        EXPECT_EQ(said[0].rfind("module 0 at 127.0.0.1:" + std::to_string(port) + ": firmware ", 0), 0u) << said[0];
        EXPECT_EQ(said[1], "1 s: 0 events/s, 0 lost buffers");
        EXPECT_EQ(said[2].rfind("acquired 0 neutron events and 0 trigger events in 0 buffers over ", 0), 0u) << said[2];
        EXPECT_EQ(said[3], "raw files: " + out + "/run_raw1.dat to " + out + "/run_raw2.dat");
        for (const char* file : {"/run_raw1.dat", "/run_raw2.dat"}) {
            const auto raw = lines(readFile(out + file));
            ASSERT_EQ(raw.size(), v.lines) << v.args[1];
            EXPECT_EQ(raw[0], v.header);
        }
        EXPECT_FALSE(std::filesystem::exists(out + "/run_raw3.dat"));
    }
}

TEST_F(DetectorProgram, AcquiresUntilTerminatedAndStillWritesTheRawFiles)
{
    auto args = module();
    args.insert(args.end(), {"--variant", "fixed", "--tubes", "5"});
    auto tool = detector(dir, args);
    ASSERT_TRUE(tool->waitForOutput("1 s: ", 10s)) << tool->err();
    tool->signal(SIGTERM);
    ASSERT_TRUE(tool->wait(30s));
    EXPECT_EQ(tool->exitStatus(), 0) << tool->err();
    EXPECT_NE(tool->out().find("acquired 0 neutron events"), std::string::npos) << tool->out();
    EXPECT_EQ(lines(readFile(dir.file("detector_raw1.dat"))).size(), 3u);
}

} // namespace
