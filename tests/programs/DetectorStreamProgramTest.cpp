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

TEST(DetectorStreamProgram, RawFilesHoldTheStreamedImage)
{
    TempDir dir;
    // Tubes 0 and 29 are acquired; tube 5 is not.
    writeFile(dir.file("image"), "# tube position amplitude count\n"
                                 "0 10 100 3\n0 10 101 4\n0 1023 1023 7\n"
                                 "29 512 0 11\n29 0 512 2\n29 512 0 1\n"
                                 "5 100 100 50\n");
    const std::map<int, Matrix> image = {{0, {{{10, 100}, 3}, {{10, 101}, 4}, {{1023, 1023}, 7}}},
                                         {29, {{{512, 0}, 12}, {{0, 512}, 2}}}};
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
    EXPECT_NE(tool.out().find("acquired 156 neutron events and 0 trigger events in 2 buffers"), std::string::npos)
        << tool.out();
    const int tubes[] = {0, 29, 0, 29}; // raw files in tube-index order: module 0, then module 1
    for (int file = 0; file < 4; ++file)
        EXPECT_EQ(readRaw(dir.file("run_raw" + std::to_string(file + 1) + ".dat")), image.at(tubes[file]))
            << "raw file " << file + 1;

    sim.signal(SIGTERM);
    EXPECT_TRUE(sim.wait(5s));
}

} // namespace
