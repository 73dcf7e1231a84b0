// The detector counter on the simulated analyser card, on virtual time.
#include "scaler/PSDCounter.h"
#include "tests/mca/CardRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::Pause;
using Model = sim::TrumpPCIModel;
using Scaler::PSDCounter;

// Both constants are passed unchanged into every PSDCounter that makeCounter builds; no test here
// reads them back.
constexpr double DEAD_TIME_US = 2.8;
constexpr unsigned short ADC_OFFSET = 2100;

// The defaults are 1024 channels, discriminators 10 and 1000, gate off and no presets; tests vary
// only the channel number and the discriminators.
std::unique_ptr<PSDCounter> makeCounter(int channels = 1024, int low = 10, int high = 1000,
                                        GATE_MODE gate = GATE_OFF, double truePreset = 0.0)
{
    return std::make_unique<PSDCounter>("PSD", truePreset, 0.0, channels, low, high, gate, DEAD_TIME_US, -1, 1.0,
                                        ADC_OFFSET);
}

// stderr is captured across construction so that any message the counter prints while configuring
// the card can be asserted empty.
class PSD : public ::testing::Test {
protected:
    PSD()
    {
        testing::internal::CaptureStderr();
        psd = makeCounter();
        constructionErrors = testing::internal::GetCapturedStderr();
    }

    // Reads the model card's channels directly, bypassing the counter, so the counter's spectrum
    // is compared with the card's own view.
    std::vector<unsigned int> cardSpectrum(int channels) const
    {
        std::vector<unsigned int> data(static_cast<std::size_t>(channels));
        for (int i = 0; i < channels; ++i)
            data[static_cast<std::size_t>(i)] = rig.card.count(static_cast<unsigned>(i));
        return data;
    }

    // Declared before psd, so the simulated card exists before the constructor body builds the
    // counter and is destroyed after it.
    CardRig rig;
    std::unique_ptr<PSDCounter> psd;
    std::string constructionErrors;
};

TEST_F(PSD, ConstructionConfiguresTheCardSilently)
{
    EXPECT_EQ(constructionErrors, "");
    EXPECT_EQ(psd->getCounterNo(), 1024);
    EXPECT_EQ(psd->getDimensions(), std::vector<int>{1024});
    EXPECT_EQ(psd->getNames(), std::vector<std::string>{"PSD"});
    int channels = 0, low = 0, high = 0;
    ASSERT_TRUE(psd->GetChannel(&channels, &low, &high));
    EXPECT_EQ(channels, 1024);
    EXPECT_EQ(low, 10);
    EXPECT_EQ(high, 1000);
    EXPECT_FALSE(psd->isTruePresetSet());
    EXPECT_FALSE(psd->isLivePresetSet());
}

// A 2 s true preset is polled every 100 ms of virtual time, giving about 20 polls. While the run
// lasts, remaining must never rise and never drop below zero; last starts at 3.0, above the
// preset, so the first poll always passes.
TEST_F(PSD, TruePresetRunEndsByItselfWithTheCardsSpectrum)
{
    ASSERT_TRUE(psd->ChangePresets(2.0, 0.0));
    ASSERT_TRUE(psd->Setup());
    ASSERT_TRUE(psd->Start());
    const auto t0 = Pause::now();
    std::vector<unsigned int> values(1024);
    bool finished = false;
    double last = 3.0;
    int polls = 0;
    while (!finished && Pause::now() - t0 < 10s) {
        double remaining = -1.0;
        ASSERT_TRUE(psd->GetCounts(values.data(), &remaining, finished));
        if (!finished) {
            EXPECT_LE(remaining, last);
            EXPECT_GE(remaining, 0.0);
            last = remaining;
        }
        ++polls;
        Pause::sleep(100ms);
    }
    ASSERT_TRUE(finished);
    EXPECT_GT(polls, 10);
    EXPECT_EQ(psd->getState(), Scaler::IDLE);
    EXPECT_FALSE(rig.card.acquiring());
    // At 50 ticks per second a 2 s preset is exactly 100 ticks.
    EXPECT_EQ(rig.card.trueTicks(), 100);
    EXPECT_EQ(values, cardSpectrum(1024));
    EXPECT_GT(std::accumulate(values.begin(), values.end(), 0ull), 5000u);
    // Outside the discriminators nothing is counted.
    EXPECT_TRUE(std::all_of(values.begin(), values.begin() + 10, [](unsigned v) { return v == 0; }));
}

// Requested presets, the values expected back after quantising, and the SET_ commands expected
// after the clear, joined by "|".
struct PresetCase {
    double truePreset, livePreset;
    double trueLoaded, liveLoaded;
    const char* commands; // preset commands after the clear
};

TEST_F(PSD, PresetsAreQuantisedToTheTickAndReadBack)
{
    const PresetCase cases[] = {
        {10.0, 0.0, 10.0, 0.0, "SET_TRUE_PRESET 500"},
        {0.013, 0.0, 0.02, 0.0, "SET_TRUE_PRESET 1"},
        {0.009, 0.0, 0.0, 0.0, ""}, // below half a tick: no preset
        {0.0, 5.0, 0.0, 5.0, "SET_LIVE_PRESET 250"},
        {1.25, 0.75, 1.26, 0.76, "SET_TRUE_PRESET 63|SET_LIVE_PRESET 38"}, // halves away from zero
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.truePreset << " " << c.livePreset);
        rig.card.clearCommands();
        ASSERT_TRUE(psd->ChangePresets(c.truePreset, c.livePreset));
        std::string sent;
        // rfind at position 0 tests for a prefix, so only SET_ commands are collected and any
        // other command is ignored.
        for (const auto& line : rig.card.commands())
            if (line.rfind("SET_", 0) == 0)
                sent += (sent.empty() ? "" : "|") + line;
        EXPECT_EQ(sent, c.commands);
        EXPECT_EQ(rig.card.commands().front(), "CLEAR_PRESETS");
        EXPECT_EQ(psd->isTruePresetSet(), c.trueLoaded > 0);
        EXPECT_EQ(psd->isLivePresetSet(), c.liveLoaded > 0);
        double t = -2, l = -2;
        ASSERT_TRUE(psd->GetPresets(&t, &l));
        EXPECT_EQ(t, c.trueLoaded);
        EXPECT_EQ(l, c.liveLoaded);
    }
    // GetPresets accepts null for both outputs.
    EXPECT_TRUE(psd->GetPresets(nullptr, nullptr));
}

// A negative or NaN value in either preset is refused before any command, including the clear.
TEST_F(PSD, RefusedPresetsSendNothing)
{
    for (auto [t, l] : {std::pair{-1.0, 5.0}, {5.0, -0.01}, {std::nan(""), 1.0}}) {
        rig.card.clearCommands();
        EXPECT_FALSE(psd->ChangePresets(t, l));
        EXPECT_TRUE(rig.card.commands().empty());
    }
}

// A change that fails half-way leaves the flags as the card holds the presets.
TEST_F(PSD, FailedPresetChangeLeavesFlagsAsLoaded)
{
    // True 4 s and live 3 s are loaded first. The fault makes the live command fail after the
    // clear has already run, so the card holds no preset, both flags drop, and the remaining time
    // reports NO_PRESET_REMAINING.
    ASSERT_TRUE(psd->ChangePresets(4.0, 3.0));
    rig.card.injectOnce("SET_LIVE_PRESET", Model::FAULT_ERROR_STATUS);
    EXPECT_FALSE(psd->ChangePresets(0.0, 2.0));
    EXPECT_FALSE(psd->isTruePresetSet());
    EXPECT_FALSE(psd->isLivePresetSet());
    std::vector<unsigned int> values(1024);
    double remaining = 0;
    ASSERT_TRUE(psd->ReadCountsHW(values.data(), &remaining));
    EXPECT_EQ(remaining, PSDCounter::NO_PRESET_REMAINING);

    // The true preset is sent before the live one, so this time it is loaded and only the live
    // flag stays false.
    rig.card.injectOnce("SET_LIVE_PRESET", Model::FAULT_ERROR_STATUS);
    EXPECT_FALSE(psd->ChangePresets(2.0, 1.0));
    EXPECT_TRUE(psd->isTruePresetSet());
    EXPECT_FALSE(psd->isLivePresetSet());
}

// Refused cases: 1000 channels, low above high, low equal to high, a negative low, high equal to
// 512 channels, 4096 channels, and all zeros. Each is rejected before any command, and the counter
// keeps its 1024 channels.
TEST_F(PSD, RefusedChannelsAndDiscriminatorOrdersSendNothing)
{
    struct Case {
        int channels, low, high;
    };
    for (const Case c : {Case{1000, 10, 900}, {1024, 900, 10}, {1024, 10, 10}, {1024, -1, 10}, {512, 10, 512},
                         {4096, 10, 900}, {0, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.channels << " " << c.low << " " << c.high);
        rig.card.clearCommands();
        EXPECT_FALSE(psd->ChangeChannel(c.channels, c.low, c.high));
        EXPECT_TRUE(rig.card.commands().empty());
        EXPECT_EQ(psd->getCounterNo(), 1024);
    }
}

// A channel number of −1 or INT_MAX makes the constructor print its channel setup error and leaves
// a counter with no channels.
TEST(PSDCard, AChannelNumberTheCardCannotHaveBuildsAnEmptyCounterWithItsMessage)
{
    CardRig rig;
    for (const int channels : {-1, std::numeric_limits<int>::max()}) {
        SCOPED_TRACE(channels);
        testing::internal::CaptureStderr();
        const auto psd = makeCounter(channels);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("trouble with setup of channels"), std::string::npos);
        EXPECT_EQ(psd->getCounterNo(), 0);
    }
}

// An accepted change resizes the counter's dimensions. GetChannel needs the channels pointer; null
// there returns false.
TEST_F(PSD, AcceptedChannelsReshapeTheCounterAndTheCard)
{
    ASSERT_TRUE(psd->ChangeChannel(256, 5, 200));
    EXPECT_EQ(psd->getCounterNo(), 256);
    EXPECT_EQ(psd->getDimensions(), std::vector<int>{256});
    int channels = 0, low = 0, high = 0;
    ASSERT_TRUE(psd->GetChannel(&channels, &low, &high));
    EXPECT_EQ(std::vector<int>({channels, low, high}), std::vector<int>({256, 5, 200}));
    EXPECT_FALSE(psd->GetChannel(nullptr, &low, &high));
}

// A second card handle sets 512 channels with discriminators 20 and 400, and goes out of scope
// before the counter is built. The counter's own setup, with discriminators out of order, fails
// and keeps its requested 1024. The first GetChannel finds the card disagrees, returns false and
// takes over 512; the second returns the card's values.
TEST(PSDCard, GetChannelAdoptsTheCardsChannelNumber)
{
    CardRig rig;
    {
        TrumpPCI other(-1, 1.0);
        ASSERT_TRUE(other.setGainConv(512) && other.setDataRange(0, 512));
        ASSERT_TRUE(other.setDiscriminator(20, true) && other.setDiscriminator(400, false));
    }
    // Discriminators out of order leave the card as it was: 512 channels against 1024.
    testing::internal::CaptureStderr();
    auto psd = makeCounter(1024, 900, 10);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: PSDCounter::PDSCounter: trouble with setup of channels!\n");
    ASSERT_EQ(psd->getCounterNo(), 1024);

    int channels = 0, low = 0, high = 0;
    EXPECT_FALSE(psd->GetChannel(&channels, &low, &high));
    EXPECT_EQ(psd->getCounterNo(), 512);
    EXPECT_EQ(psd->getDimensions(), std::vector<int>{512});
    ASSERT_TRUE(psd->GetChannel(&channels, &low, &high));
    EXPECT_EQ(std::vector<int>({channels, low, high}), std::vector<int>({512, 20, 400}));
}

// GATE_UNKNOWN is refused without a command, and a valid mode is set and then read back. Once
// Setup has run, gate, preset and channel changes are all refused and send nothing.
TEST_F(PSD, GateChangesOnlyToAKnownModeAndOnlyWhenIdle)
{
    rig.card.clearCommands();
    EXPECT_FALSE(psd->ChangeGate(GATE_UNKNOWN));
    EXPECT_TRUE(rig.card.commands().empty());
    ASSERT_TRUE(psd->ChangeGate(GATE_ANTICOINCIDENT));
    EXPECT_EQ(rig.card.commands(), (std::vector<std::string>{"SET_GATE_ANTICOINCIDENT", "SHOW_GATE"}));

    ASSERT_TRUE(psd->Setup());
    rig.card.clearCommands();
    EXPECT_FALSE(psd->ChangeGate(GATE_OFF));
    EXPECT_FALSE(psd->ChangePresets(1.0, 0.0));
    EXPECT_FALSE(psd->ChangeChannel(512, 1, 100));
    EXPECT_TRUE(rig.card.commands().empty());
}

// With no presets set, the remaining time is NO_PRESET_REMAINING. Otherwise it is preset minus
// ticks/50 for whichever presets are set, and the smaller of the two when both are. After Stop,
// another second of virtual time must not lower it by more than 0.1, because the card stops
// measuring at the stop.
TEST_F(PSD, RemainingTimeFollowsThePresetsThatAreSet)
{
    std::vector<unsigned int> values(1024);
    double remaining = 0;
    ASSERT_TRUE(psd->ReadCountsHW(values.data(), &remaining));
    EXPECT_EQ(remaining, PSDCounter::NO_PRESET_REMAINING);

    struct Case {
        double truePreset, livePreset;
    };
    for (const Case c : {Case{4.0, 0.0}, {0.0, 4.0}, {4.0, 3.0}, {3.0, 4.0}}) {
        SCOPED_TRACE(testing::Message() << c.truePreset << " " << c.livePreset);
        ASSERT_TRUE(psd->ChangePresets(c.truePreset, c.livePreset));
        ASSERT_TRUE(psd->Setup());
        ASSERT_TRUE(psd->Start());
        Pause::sleep(1s);
        ASSERT_TRUE(psd->ReadCountsHW(values.data(), &remaining));
        const double trueLeft = c.truePreset - rig.card.trueTicks() / 50.0;
        const double liveLeft = c.livePreset - rig.card.liveTicks() / 50.0;
        const double expected = c.truePreset == 0   ? liveLeft
                                : c.livePreset == 0 ? trueLeft
                                                    : std::min(trueLeft, liveLeft);
        EXPECT_DOUBLE_EQ(remaining, expected);
        ASSERT_TRUE(psd->Stop(values.data()));
        // A stopped run keeps the time the card measured up to the stop.
        Pause::sleep(1s);
        bool finished = false;
        ASSERT_TRUE(psd->GetCounts(values.data(), &remaining, finished));
        EXPECT_TRUE(finished);
        EXPECT_GT(remaining, 0.0);
        EXPECT_LE(remaining, expected);
        EXPECT_GT(remaining, expected - 0.1);
    }
}

// Test values are refused before Setup. After it, each channel reads 7, and the remaining time is
// the 5 s preset less the 1.0 passed in, which is 4.0.
TEST_F(PSD, TestValuesLoadOnlyIntoAnArmedCard)
{
    EXPECT_FALSE(psd->TestWriteTimeData(7, 1.0, 0.5));
    ASSERT_TRUE(psd->ChangePresets(5.0, 0.0));
    ASSERT_TRUE(psd->Setup());
    ASSERT_TRUE(psd->TestWriteTimeData(7, 1.0, 0.5));
    std::vector<unsigned int> values(1024);
    double remaining = 0;
    bool finished = false;
    ASSERT_TRUE(psd->GetCounts(values.data(), &remaining, finished));
    EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](unsigned v) { return v == 7; }));
    EXPECT_EQ(remaining, 4.0);
}

// A spectrum that arrives incomplete leaves the caller's values as they were.
TEST_F(PSD, FailedReadLeavesTheValuesUntouched)
{
    // The marker is simply a value the card never writes here, so any overwrite of values is
    // visible.
    const unsigned int marker = 0xABCDu;
    std::vector<unsigned int> values(1024, marker);
    for (auto fault : {Model::FAULT_MISSING_WORDS, Model::FAULT_ERROR_STATUS, Model::FAULT_NO_ANSWER}) {
        rig.card.injectOnce("SHOW_SPECTRUM", fault);
        double remaining = 0;
        bool finished = false;
        EXPECT_FALSE(psd->GetCounts(values.data(), &remaining, finished));
        EXPECT_TRUE(std::all_of(values.begin(), values.end(), [&](unsigned v) { return v == marker; }));
    }
    rig.card.injectOnce("SHOW_STATUS", Model::FAULT_ERROR_STATUS);
    double remaining = 0;
    EXPECT_FALSE(psd->ReadCountsHW(values.data(), &remaining));
    EXPECT_TRUE(std::all_of(values.begin(), values.end(), [&](unsigned v) { return v == marker; }));
}

// Simulated port and PCI backends with no card behind them: construction prints all four setup
// errors. isFinishedHW still answers true, so callers waiting for the end never wait on an absent
// card, and every other operation fails, GetPresets even with a null live pointer.
TEST(PSDCard, AbsentCardFailsEveryOperationAndIsNeverRunning)
{
    platform::PortIOBackendScope ports{platform::PortIO::Backend::Simulated};
    platform::PciBusBackendScope pci{platform::PciBus::Backend::Simulated};
    platform::VirtualTimeScope time;
    testing::internal::CaptureStderr();
    auto psd = makeCounter();
    const std::string err = testing::internal::GetCapturedStderr();
    for (const char* message : {"ERROR: PSDCounter class is not initialized correctly!\n",
                                "ERROR: PSDCounter::PDSCounter: trouble with setup of presets!\n",
                                "ERROR: PSDCounter::PDSCounter: trouble with setup of channels!\n",
                                "ERROR: PSDCounter::PDSCounter: trouble with setup of gates!\n"})
        EXPECT_NE(err.find(message), std::string::npos) << message;

    std::vector<unsigned int> values(1024);
    double remaining = 0, t = 0, l = 0;
    int c = 0, lo = 0, hi = 0;
    bool finished = false;
    EXPECT_TRUE(psd->isFinishedHW());
    EXPECT_FALSE(psd->SetupHW());
    EXPECT_FALSE(psd->StartHW());
    EXPECT_FALSE(psd->StopHW());
    EXPECT_FALSE(psd->ReadCountsHW(values.data(), &remaining));
    EXPECT_FALSE(psd->Setup());
    EXPECT_FALSE(psd->GetCounts(values.data(), &remaining, finished));
    EXPECT_FALSE(psd->ChangePresets(1.0, 0.0));
    EXPECT_FALSE(psd->GetPresets(&t, &l));
    EXPECT_FALSE(psd->GetPresets(&t, nullptr));
    EXPECT_FALSE(psd->ChangeGate(GATE_OFF));
    EXPECT_FALSE(psd->ChangeChannel(1024, 10, 1000));
    EXPECT_FALSE(psd->GetChannel(&c, &lo, &hi));
    EXPECT_FALSE(psd->TestWriteTimeData(1, 1.0, 1.0));
}

} // namespace
