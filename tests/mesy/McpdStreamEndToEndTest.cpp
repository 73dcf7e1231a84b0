// The simulated MCPD streams a known image to the system's receive thread over
// loopback; after the stop the histograms hold exactly the image.
#include "mesy/MesyCommand.h"
#include "mesy/ViveRERCWSteadySample.h"
#include "mesy/ViveRERKAVELPowderGatedByMonitorPulse.h"
#include "sim/McpdImage.h"
#include "sim/McpdModule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using sim::McpdImage;

// Tubes 0, 9, 29 and 63 active; tube 40 is not, so its events go nowhere.
McpdImage image()
{
    // Each tube gets a cell every 97 positions from its own number, with amplitude (7 * position +
    // tube) % 1024 and count 1 + (position + tube) % 23; tube 9 at position 9 has amplitude 72 and
    // count 19.
    std::vector<McpdImage::Cell> cells;
    for (std::uint16_t tube : {0, 9, 29, 40, 63})
        for (std::uint16_t position = tube; position < 1024; position += 97)
            cells.push_back({tube, position, static_cast<std::uint16_t>((position * 7 + tube) % 1024),
                             static_cast<std::uint64_t>(1 + (position + tube) % 23)});
    // Tube 63's stepped positions stop at 936, so this adds a new corner cell.
    cells.push_back({63, 1023, 1023, 40});
    // Tube 0 already has (0, 0, 0) with count 1, so this repeats it and the expected total there
    // is 2.
    cells.push_back({0, 0, 0, 1});
    return McpdImage(cells);
}

struct Case {
    const char* variant;
    // Positive durations stream the gating pulse and select the gated store.
    double closedMs, openMs; // the monitor pulse that gates
};

class McpdStreamEndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(McpdStreamEndToEnd, HistogramsEqualTheStreamedImage)
{
    const Case c = GetParam();
    const auto known = std::make_shared<const McpdImage>(image());
    sim::McpdModule::Options options;
    options.stream.image = known;
    options.stream.exact = true;
    options.stream.rate = 50000;
    options.stream.monitorClosedMs = c.closedMs;
    options.stream.monitorOpenMs = c.openMs;
    sim::McpdModule module(options);
    ASSERT_TRUE(module.open());
    ASSERT_TRUE(module.start());

    const std::array<int, 4> tubes{0, 9, 29, 63};
    Mesy::ViveRER::ActiveTable active(1);
    // Tube number t is active[module][t / 8][t % 8]; tube 29 is [0][3][5].
    for (int t : tubes)
        active[0][t / 8][t % 8] = true;
    // Full windows, so every event of an active tube counts.
    const std::vector<std::array<int, 2>> windows(tubes.size(), {0, 1023});
    const auto u = Mesy::PARAMETER_UNUSED;
    std::unique_ptr<Mesy::ViveRERCWSteadySample> store;
    // The gated store uses REAR_DIGITAL_0 of module 0 as its gate.
    if (c.closedMs > 0)
        store = std::make_unique<Mesy::ViveRERKAVELPowderGatedByMonitorPulse>(
            active, windows, Mesy::PARAMETER_REAR_DIGITAL_0, 0, "", true, 0);
    else
        store = std::make_unique<Mesy::ViveRERCWSteadySample>(active, Mesy::ViveRER::SourceTable{{u, u, u, u}},
                                                              Mesy::ViveRER::CellTable(1), windows, "");
    UDPClient client(0, "127.0.0.1", {"127.0.0.1"}, {module.port()}, {0}, 400);
    UDPServerTimeOut data(0, {}, {}, {}, 20);
    std::vector<unsigned char> mcpds{0}, mpsds{0, 1, 2, 3, 4, 5, 6, 7};
    auto command = std::make_unique<Mesy::MesyCommand>(client, data, *store, mcpds, mpsds, 0);
    ASSERT_TRUE(command->SetupModule(0));
    ASSERT_TRUE(command->MCPDDAQStart());
    // Waits up to 20 s until the image is sent and the decoder has seen as many neutrons as the
    // module streamed.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (
        std::chrono::steady_clock::now() < limit &&
        !(module.streamCounts().imageDone && command->GetDecoder().neutronEvents() == module.streamCounts().neutrons))
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(command->MCPDDAQStop());
    // The command side is destroyed before any counts are read.
    command.reset();
    EXPECT_TRUE(module.streamCounts().imageDone);

    std::map<std::tuple<int, int, int>, std::uint64_t> expected;
    for (const auto& cell : known->cells())
        expected[{cell.tube, cell.position, cell.amplitude}] += cell.count;
    for (std::size_t index = 0; index < tubes.size(); ++index) {
        std::uint64_t tubeTotal = 0;
        for (const auto& [key, count] : expected) {
            const auto [tube, position, amplitude] = key;
            // Tube 40 is not active and is never checked.
            if (tube != tubes[index])
                continue;
            // The matrix is read by dense index: tube 63 is index 3.
            EXPECT_EQ(store->matrixCount(static_cast<int>(index), position, amplitude), count)
                << "tube " << tube << " position " << position << " amplitude " << amplitude;
            tubeTotal += count;
        }
        std::vector<unsigned int> spectra(2048);
        ASSERT_TRUE(store->GetRecordedData(spectra.data(), static_cast<int>(index)));
        std::uint64_t amplitudes = 0;
        for (std::size_t a = 1024; a < 2048; ++a)
            amplitudes += spectra[a];
        // Summing the amplitude spectrum catches any event counted outside the image's cells.
        EXPECT_EQ(amplitudes, tubeTotal) << "nothing else counted in tube " << tubes[index];
    }
}

// The steady case streams no pulse; the gated one streams 2 ms closed and 3 ms open.
INSTANTIATE_TEST_SUITE_P(Variants, McpdStreamEndToEnd, ::testing::Values(Case{"steady", 0, 0}, Case{"gated", 2, 3}),
                         [](const auto& info) { return std::string(info.param.variant); });

} // namespace
