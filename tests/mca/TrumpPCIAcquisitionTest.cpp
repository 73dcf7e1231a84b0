// The card acquiring on virtual time, seen through the driver: what a detector counter
// built on the card relies on.
#include "mca/TrumpPCI.h"
#include "tests/mca/CardRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace {

using namespace std::chrono_literals;
using platform::Pause;

class Acquisition : public ::testing::Test {
protected:
    Acquisition()
    {
        EXPECT_TRUE(trump.isConnected());
        EXPECT_TRUE(trump.clearAll());
    }

    // Starts and polls the card until it stops by itself; false when it never does.
    bool runToPreset()
    {
        if (!trump.clearTimeData() || !trump.StopStart(false))
            return false;
        for (int i = 0; i < 600 && trump.getStatus(); ++i)
            Pause::sleep(100ms);
        return !trump.getStatus();
    }

    // Runs for a fixed time without presets.
    void runFor(std::chrono::nanoseconds span)
    {
        ASSERT_TRUE(trump.clearTimeData());
        ASSERT_TRUE(trump.StopStart(false));
        Pause::sleep(span);
        ASSERT_TRUE(trump.StopStart(true));
    }

    std::vector<unsigned> spectrum(int channels)
    {
        std::vector<unsigned> data(static_cast<std::size_t>(channels), 0);
        EXPECT_TRUE(trump.getDataSet(0, channels, data.data(), nullptr));
        return data;
    }

    CardRig rig;
    TrumpPCI trump{-1, 1.0};
};

TEST_F(Acquisition, TruePresetStopsTheCardExactlyWithPeaksOnABackground)
{
    ASSERT_TRUE(trump.setTime(2.0, true, false));
    ASSERT_TRUE(runToPreset());
    EXPECT_EQ(trump.getTime(false, true, true), 2.0);
    EXPECT_EQ(trump.getTime(true, true, true), 0.0);
    const double live = trump.getTime(false, false, true);
    EXPECT_GT(live, 1.9);
    EXPECT_LT(live, 2.0);
    double t1 = 0, t2 = 0;
    unsigned short n = 0;
    std::string word;
    ASSERT_TRUE(trump.getStatus(&t1, &t2, &n, word));
    EXPECT_EQ(t1, 2.0);
    EXPECT_EQ(t2, live);
    EXPECT_EQ(word, "READY");

    const auto data = spectrum(1024);
    const unsigned long long total = std::accumulate(data.begin(), data.end(), 0ull);
    EXPECT_GT(total, 8000u);
    EXPECT_LT(total, 11000u);
    EXPECT_EQ(static_cast<unsigned long long>(trump.getIntegral(false, 0, 0)), total);
    // The strongest peak sits at 22 % of the range, well above the background beside it.
    const int peak = trump.getMax(false, true);
    EXPECT_NEAR(peak, 225, 10);
    EXPECT_EQ(static_cast<unsigned>(trump.getMax(false, false)), data[static_cast<std::size_t>(peak)]);
    EXPECT_GT(data[static_cast<std::size_t>(peak)], 4 * data[static_cast<std::size_t>(peak) + 80]);
    // Another start is refused while the preset stays reached.
    EXPECT_FALSE(trump.StopStart(false));
}

TEST_F(Acquisition, LivePresetTakesLongerInTrueTimeWithALongResetDelay)
{
    ASSERT_TRUE(trump.setDTimeDelay(100.0));
    ASSERT_TRUE(trump.setTime(1.0, false, false));
    ASSERT_TRUE(runToPreset());
    EXPECT_EQ(trump.getTime(false, false, true), 1.0);
    EXPECT_GT(trump.getTime(false, true, true), 1.4);
}

TEST_F(Acquisition, DiscriminatorsWindowAndGainShapeTheSpectrum)
{
    ASSERT_TRUE(trump.setGainConv(512));
    ASSERT_TRUE(trump.setDataRange(0, 512));
    ASSERT_TRUE(trump.setDiscriminator(150, true));
    ASSERT_TRUE(trump.setDiscriminator(300, false));
    runFor(1s);
    const auto data = spectrum(512);
    for (int ch = 0; ch < 512; ++ch) {
        if (ch < 150 || ch > 300) {
            ASSERT_EQ(data[static_cast<std::size_t>(ch)], 0u) << ch;
        }
    }
    EXPECT_GT(std::accumulate(data.begin() + 150, data.begin() + 301, 0u), 500u);
    // The middle peak follows the gain: half of 512 channels.
    const auto peak = std::max_element(data.begin() + 200, data.begin() + 301) - data.begin();
    EXPECT_NEAR(peak, 256, 8);
    EXPECT_GE(trump.lastDataChannel(), 0);
}

TEST_F(Acquisition, GateSplitsTheEventsBetweenCoincidentAndAnticoincident)
{
    unsigned long long totals[3] = {};
    for (GATE_MODE gate : {GATE_OFF, GATE_COINCIDENT, GATE_ANTICOINCIDENT}) {
        ASSERT_TRUE(trump.setGate(gate));
        EXPECT_EQ(trump.getGate(), gate);
        runFor(1s);
        totals[gate] = static_cast<unsigned long long>(trump.getIntegral(false, 0, 0));
    }
    EXPECT_NEAR(static_cast<double>(totals[GATE_COINCIDENT]) / totals[GATE_OFF], 0.5, 0.1);
    EXPECT_NEAR(static_cast<double>(totals[GATE_ANTICOINCIDENT]) / totals[GATE_OFF], 0.5, 0.1);
}

TEST_F(Acquisition, SettingsThatShapeTheSpectrumWaitUntilTheCardStops)
{
    ASSERT_TRUE(trump.StopStart(false));
    EXPECT_TRUE(trump.getStatus());
    EXPECT_TRUE(trump.StopStart(false)) << "a start while running answers 000 005";
    EXPECT_FALSE(trump.setGainConv(512));
    EXPECT_FALSE(trump.setDataRange(0, 512));
    ASSERT_TRUE(trump.StopStart(true));
    EXPECT_TRUE(trump.StopStart(true));
    EXPECT_TRUE(trump.setGainConv(512));
}

TEST_F(Acquisition, TestValuesLoadIntoTheRunningTimesAndTheData)
{
    ASSERT_TRUE(trump.setData(1234));
    ASSERT_TRUE(trump.setTime(3.0, true, true));
    ASSERT_TRUE(trump.setTime(2.5, false, true));
    EXPECT_EQ(spectrum(1024)[1023], 1234u);
    EXPECT_EQ(trump.getTime(false, true, true), 3.0);
    EXPECT_EQ(trump.getTime(false, false, true), 2.5);
}

} // namespace
