// kavel_detector against two simulated MCPDs that stream a known image exactly once:
// its raw files hold exactly that image, module by module.
#include "sim/LoopbackUdp.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sstream>

namespace {

using namespace std::chrono_literals;

const std::string BIN = KAVEL_BIN_DIR;

using Matrix = std::map<std::pair<int, int>, std::uint64_t>; // (position, amplitude) -> count

// The non-zero counts of a raw file: line r below the header holds position r by amplitude.
Matrix readRaw(const std::string& path)
{
    std::istringstream in(readFile(path));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "#down: position, left: amplitudes");
    Matrix m;
    for (int position = 0; std::getline(in, line); ++position) {
        std::istringstream counts(line);
        std::uint64_t count = 0;
        for (int amplitude = 0; counts >> count; ++amplitude)
            if (count)
                m[{position, amplitude}] = count;
    }
    return m;
}

// Tubes 0 and 29 are acquired; tube 5 is not.
const char* const IMAGE = "# tube position amplitude count\n"
                          "0 10 100 3\n0 10 101 4\n0 1023 1023 7\n"
                          "29 512 0 11\n29 0 512 2\n29 512 0 1\n"
                          "5 100 100 50\n";
const std::map<int, Matrix> ACQUIRED = {{0, {{{10, 100}, 3}, {{10, 101}, 4}, {{1023, 1023}, 7}}},
                                        {29, {{{512, 0}, 12}, {{0, 512}, 2}}}};

TEST(DetectorStreamProgram, RawFilesHoldTheStreamedImage)
{
    TempDir dir;
    writeFile(dir.file("image"), IMAGE);
    const auto& image = ACQUIRED;
    const int ports[] = {sim::freeLoopbackUdpPort(), sim::freeLoopbackUdpPort()};
    const std::string list = std::to_string(ports[0]) + "," + std::to_string(ports[1]);
    Process sim({BIN + "/kavel_sim", "--camac-link", dir.file("camac"), "--mcpd", list, "--mcpd-image",
                 dir.file("image"), "--mcpd-exact", "--mcpd-rate", "20000"},
                dir.path().string());
    ASSERT_TRUE(sim.waitForOutput("kavel_sim ready\n", 5s)) << sim.err();

    Process tool({BIN + "/kavel_detector", "--module", "0@127.0.0.1:" + std::to_string(ports[0]), "--module",
                  "1@127.0.0.1:" + std::to_string(ports[1]), "--variant", "steady", "--tubes", "0,29", "--time", "1",
                  "--name", "run"},
                 dir.path().string());
    ASSERT_TRUE(tool.wait(60s));
    EXPECT_EQ(tool.exitStatus(), 0) << tool.err();
    // Tube 5's events reach no file and are no acquired events.
    const std::string out = tool.out();
    EXPECT_NE(out.find("acquired 56 neutron events and 0 trigger events in 2 buffers"), std::string::npos) << out;
    EXPECT_NE(out.find("\nmodule 0: 1 buffers, 78 neutron events, 28 kept, 0 lost buffers\n"
                       "module 1: 1 buffers, 78 neutron events, 28 kept, 0 lost buffers\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nraw file ./run_raw1.dat: module 0, tube 0 (MPSD 0, channel 0)\n"
                       "raw file ./run_raw2.dat: module 0, tube 29 (MPSD 3, channel 5)\n"
                       "raw file ./run_raw3.dat: module 1, tube 0 (MPSD 0, channel 0)\n"
                       "raw file ./run_raw4.dat: module 1, tube 29 (MPSD 3, channel 5)\n"),
              std::string::npos)
        << out;
    const int tubes[] = {0, 29, 0, 29}; // raw files in tube-index order: module 0, then module 1
    for (int file = 0; file < 4; ++file)
        EXPECT_EQ(readRaw(dir.file("run_raw" + std::to_string(file + 1) + ".dat")), image.at(tubes[file]))
            << "raw file " << file + 1;

    sim.signal(SIGTERM);
    EXPECT_TRUE(sim.wait(5s));
}

// The module streams the image only while its monitor pulse (rear input 0) is open and
// random events while it is shut: the gated variant with its default gate keeps exactly
// the image. Before, the default gate followed monitor counter 0 and kept nothing.
TEST(DetectorStreamProgram, TheGatedVariantKeepsWhatCameWhileTheMonitorPulseWasOpen)
{
    TempDir dir;
    writeFile(dir.file("image"), IMAGE);
    const int port = sim::freeLoopbackUdpPort();
    Process sim({BIN + "/kavel_sim", "--camac-link", dir.file("camac"), "--mcpd", std::to_string(port), "--mcpd-image",
                 dir.file("image"), "--mcpd-exact", "--mcpd-rate", "2000", "--mcpd-monitor", "20,30"},
                dir.path().string());
    ASSERT_TRUE(sim.waitForOutput("kavel_sim ready\n", 5s)) << sim.err();

    Process tool({BIN + "/kavel_detector", "--module", "0@127.0.0.1:" + std::to_string(port), "--variant", "gated",
                  "--tubes", "0,29", "--time", "1", "--name", "run"},
                 dir.path().string());
    ASSERT_TRUE(tool.wait(60s));
    EXPECT_EQ(tool.exitStatus(), 0) << tool.err();
    EXPECT_EQ(readRaw(dir.file("run_raw1.dat")), ACQUIRED.at(0));
    EXPECT_EQ(readRaw(dir.file("run_raw2.dat")), ACQUIRED.at(29));
    EXPECT_NE(tool.out().find("\ngate: 28 events accepted, open "), std::string::npos) << tool.out();
    EXPECT_EQ(tool.err(), "");

    sim.signal(SIGTERM);
    EXPECT_TRUE(sim.wait(5s));
}

} // namespace
