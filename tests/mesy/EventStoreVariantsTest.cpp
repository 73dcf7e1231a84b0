/*
 * Tests for the event store variants, each fed events directly or through a decoder. The
 * fixed-discriminator base is checked through a subclass that only records which side of its
 * amplitude window each event fell. The steady sample and discriminated histograms each keep
 * per-tube position and amplitude spectra, and the steady sample also keeps a
 * position-by-amplitude matrix; both are read back through GetRecordedData and through raw files
 * written when the store is destroyed. The monitor-pulse-gated store is driven by buffers built
 * with DataBufferWriter and decoded by DataBufferDecoder, so gate state, open time and decoder
 * figures are checked together. Rotation histograms buffer events until the next rotation pulse
 * and then bin them by their fraction of that rotation.
 */
#include "mesy/DataBufferDecoder.h"
#include "mesy/DiscriminatedHistograms.h"
#include "mesy/RotationHistograms.h"
#include "mesy/ViveRERCWSteadySample.h"
#include "mesy/ViveRERKAVELPowderGatedByMonitorPulse.h"
#include "tests/mesy/DataBufferWriter.h"
#include "tests/mesy/StoreTables.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <sstream>

namespace {

using Mesy::ViveRER;
using Strings = std::vector<std::string>;
using Windows = std::vector<std::array<int, 2>>;

// Marks a parameter slot that feeds nothing.
constexpr auto U = Mesy::PARAMETER_UNUSED;

// Two modules, all four parameter slots of each unused.
const ViveRER::SourceTable NO_SOURCES{{U, U, U, U}, {U, U, U, U}};
// Two default cell entries, one more than most single-module tables below.
const ViveRER::CellTable NO_CELLS(2);

// Which side of its window each neutron event went to.
class RecordingWindows : public Mesy::ViveRERFixedDiscriminators {
public:
    using ViveRERFixedDiscriminators::ViveRERFixedDiscriminators;
    // Keeps tube index, amplitude and position as text and ignores the time, so a whole run
    // compares as one string list.
    void store_neutron(int tube, int amplitude, int position, unsigned long) override
    {
        calls.push_back("in " + std::to_string(tube) + " " + std::to_string(amplitude) + " " +
                        std::to_string(position));
    }
    void store_neutron_out_of_discriminator(int tube, int amplitude, int position, unsigned long) override
    {
        calls.push_back("out " + std::to_string(tube) + " " + std::to_string(amplitude) + " " +
                        std::to_string(position));
    }
    // These overrides do nothing, leaving only the in/out routing to be observed.
    void write_rawfile(int, std::ofstream&) override {}
    void reset() override {}
    bool GetRecordedData(unsigned int*, int) override { return false; }
    std::vector<std::uint32_t> GetDatasetDimensions() override { return {}; }
    Strings calls;
};

// Events are addressed by dense tube index (0, 1, 2 here), not by tube number; windows are
// inclusive at both ends, so 99 and 201 go out while 100 and 200 go in.
TEST(FixedDiscriminators, SortsEventsByTheTubesWindowAndDropsWhatCannotBeCounted)
{
    // Capture starts before construction because the size mismatch is reported by the constructor.
    testing::internal::CaptureStderr();
    // Module 0: tubes 0, 1; module 1: tube 2, which is left without a window.
    RecordingWindows store({tubes({0, 1}), tubes({63})}, NO_SOURCES, NO_CELLS, {{100, 200}, {0, 1023}}, "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR (ViveRERFixedDiscriminators::ViveRERFixedDiscriminators): the size of discriminator array (2) "
              "does not correspond to the number of active detector tubes (3)!\n");
    for (int amplitude : {99, 100, 200, 201})
        store.check_neutron_and_store(0, amplitude, 5, 0);
    store.check_neutron_and_store(1, 1023, 1023, 0);
    // Tube index 2 has no window yet is still stored as out rather than dropped.
    store.check_neutron_and_store(2, 500, 5, 0);
    // Beyond the histograms: amplitude or position outside 0..1023, no such tube.
    store.check_neutron_and_store(0, -1, 5, 0);
    store.check_neutron_and_store(0, 1024, 5, 0);
    store.check_neutron_and_store(0, 150, -1, 0);
    store.check_neutron_and_store(0, 150, 1024, 0);
    store.check_neutron_and_store(3, 150, 5, 0);
    store.check_neutron_and_store(-1, 150, 5, 0);
    EXPECT_EQ(store.calls,
              (Strings{"out 0 99 5", "in 0 100 5", "in 0 200 5", "out 0 201 5", "in 1 1023 1023", "out 2 500 5"}));
}

// Arguments are module, MPSD, tube within MPSD, low, high; the error cases show the module is
// checked before the MPSD, the MPSD before the tube, and the tube before the window.
TEST(FixedDiscriminators, ModifyDiscriminatorChecksItsArgumentsInOrder)
{
    RecordingWindows store({tubes({0, 9}), tubes({3})}, NO_SOURCES, NO_CELLS, {{0, 1}, {2, 3}, {4, 5}}, "");
    // Low above high is taken as swapped: 300, 50 becomes the window {50, 300}.
    store.ModifyDiscriminator(0, 0, 0, 300, 50);
    // Module 1, MPSD 0, tube 3 is the third active tube, so index 2 gets {7, 7}.
    store.ModifyDiscriminator(1, 0, 3, 7, 7);
    store.ModifyDiscriminator(0, 0, 2, 7, 8); // inactive
    EXPECT_EQ(store.GetDiscriminators(), (Windows{{50, 300}, {2, 3}, {7, 7}}));

    const std::string E = "ERROR (ViveRERFixedDiscriminators::ModifyDiscriminator): The current ";
    const struct {
        std::array<int, 5> args;
        std::string message;
    } refused[] = {
        {{-1, 0, 0, 1, 2}, E + "mcpd_id (-1) is out from valid range (0..1)!\n"},
        {{2, 8, 8, 1, 2}, E + "mcpd_id (2) is out from valid range (0..1)!\n"},
        {{0, 8, 8, 1, 2}, E + "mpsd_no (8) is out from valid range (0..7)!\n"},
        {{0, 0, -1, 1, 2}, E + "tube_no (-1) is out from valid range (0..7)!\n"},
        {{0, 0, 0, -1, 2}, E + "low (-1) or high (2) is out from valid range (0..1023)!\n"},
        {{0, 0, 0, 1, 1024}, E + "low (1) or high (1024) is out from valid range (0..1023)!\n"},
    };
    for (const auto& r : refused) {
        testing::internal::CaptureStderr();
        store.ModifyDiscriminator(r.args[0], r.args[1], r.args[2], r.args[3], r.args[4]);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
    }
    // No refused call changed any window.
    EXPECT_EQ(store.GetDiscriminators(), (Windows{{50, 300}, {2, 3}, {7, 7}}));
}

// Three tubes over two modules, window [100, 200] on the first.
class SteadySampleTest : public ::testing::Test {
protected:
    // Tubes 0 and 29 of module 0 become indices 0 and 1; tube 3 of module 1 becomes index 2.
    static ViveRER::ActiveTable active() { return {tubes({0, 29}), tubes({3})}; }

    Mesy::ViveRERCWSteadySample store{active(), NO_SOURCES, NO_CELLS, {{100, 200}, {0, 1023}, {0, 1023}}, ""};
};

// The arguments are tube number, amplitude, position, time and module; the module picks the row,
// so tube 3 with module 1 is index 2.
TEST_F(SteadySampleTest, CountsEveryEventInTheMatrixAndOnlyWindowedOnesByPosition)
{
    for (int amplitude : {99, 100, 200, 201})
        store.RegisterNeutronEvent(0, amplitude, 7, 0, 0);
    store.RegisterNeutronEvent(29, 1023, 1023, 0, 0);
    store.RegisterNeutronEvent(29, 1023, 1023, 0, 0);
    store.RegisterNeutronEvent(3, 0, 0, 0, 1);

    // matrixCount takes index, position, amplitude; amplitudes 99 and 201 are counted here even
    // though they lie outside the window.
    EXPECT_EQ(store.matrixCount(0, 7, 99), 1u);
    EXPECT_EQ(store.matrixCount(0, 7, 201), 1u);
    EXPECT_EQ(store.matrixCount(1, 1023, 1023), 2u);
    EXPECT_EQ(store.matrixCount(2, 0, 0), 1u);

    // Tubes, two spectra, 1024 channels.
    EXPECT_EQ(store.GetDatasetDimensions(), (std::vector<std::uint32_t>{3, 2, 1024}));
    // One slot past the data holds 77 to show nothing is written beyond 3 * 2 * 1024 values.
    std::vector<unsigned> all(2 * 3 * 1024 + 1, 77);
    ASSERT_TRUE(store.GetRecordedData(all.data(), -1));
    // Position spectra of tubes 0, 1, 2, then amplitude spectra.
    EXPECT_EQ(all[7], 2u);
    EXPECT_EQ(all[1024 + 1023], 2u);
    EXPECT_EQ(all[2048], 1u);
    // Amplitude spectra start at 3072 and count every event, window or not.
    EXPECT_EQ(all[3072 + 99], 1u);
    EXPECT_EQ(all[3072 + 100], 1u);
    EXPECT_EQ(all[4096 + 1023], 2u);
    EXPECT_EQ(all[5120], 1u);
    // The total is 12: five windowed position counts (2 + 2 + 1) and seven amplitude counts (4 + 2
    // + 1).
    EXPECT_EQ(std::accumulate(all.begin(), all.end() - 1, 0u), 2u + 2u + 1u + 4u + 2u + 1u);
    EXPECT_EQ(all.back(), 77u);

    std::vector<unsigned> one(2048 + 1, 77);
    // A single tube yields its position spectrum and then its amplitude spectrum, 2048 values.
    ASSERT_TRUE(store.GetRecordedData(one.data(), 1));
    EXPECT_EQ(one[1023], 2u);
    EXPECT_EQ(one[1024 + 1023], 2u);
    EXPECT_EQ(one.back(), 77u);
    std::vector<unsigned> untouched(2048, 77);
    // Index 3 is past the three tubes and negatives other than -1 are refused; a refused read
    // leaves the buffer alone.
    for (int tube : {3, 5, -2})
        EXPECT_FALSE(store.GetRecordedData(untouched.data(), tube)) << tube;
    EXPECT_EQ(untouched, std::vector<unsigned>(2048, 77));

    // reset clears both the spectra and the matrix.
    store.reset();
    ASSERT_TRUE(store.GetRecordedData(all.data(), -1));
    EXPECT_EQ(std::accumulate(all.begin(), all.end() - 1, 0u), 0u);
    EXPECT_EQ(store.matrixCount(1, 1023, 1023), 0u);
}

// Splits a whole file into lines without their line ends.
std::vector<std::string> lines(const std::string& path)
{
    std::istringstream in(readFile(path));
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);)
        all.push_back(line);
    return all;
}

// A line of a raw file: count at column at, zeros elsewhere.
std::string row(int columns, int at = -1, int count = 0)
{
    // Each column is a space and its count, so with single-digit counts column c starts at
    // character 2 * c; row(3, 1, 5) gives " 0 5 0".
    std::string line;
    for (int c = 0; c < columns; ++c)
        line += " " + std::to_string(c == at ? count : 0);
    return line;
}

// Raw files are numbered from 1 by tube index; each has a header line and then one line per
// position, each line holding the counts by amplitude.
TEST(SteadySampleRawFiles, DestructionWritesOneMatrixPerActiveTube)
{
    TempDir dir;
    const std::string name = dir.file("run");
    {
        // Tubes 4 and 5 of the single module are indices 0 and 1, written to _raw1 and _raw2.
        Mesy::ViveRERCWSteadySample store({tubes({4, 5})}, NO_SOURCES, NO_CELLS, {{0, 1023}, {0, 1023}}, name);
        store.RegisterNeutronEvent(5, 3, 1023, 0, 0);
        store.RegisterNeutronEvent(5, 3, 1023, 0, 0);
        store.RegisterNeutronEvent(4, 1023, 0, 0, 0);
    }
    const auto first = lines(name + "_raw1.dat");
    const auto second = lines(name + "_raw2.dat");
    ASSERT_EQ(first.size(), 1025u);
    ASSERT_EQ(second.size(), 1025u);
    EXPECT_EQ(first[0], "#down: position, left: amplitudes");
    EXPECT_EQ(first[1], row(1024, 1023, 1));
    EXPECT_EQ(first[2], row(1024));
    // Tube 5's two events at position 1023, amplitude 3 are on the last line, column 3.
    EXPECT_EQ(second[1024], row(1024, 3, 2));
    EXPECT_EQ(second[1], row(1024));
    EXPECT_FALSE(std::filesystem::exists(name + "_raw3.dat"));

    // Without a name nothing is written.
    TempDir inside(true);
    {
        // An empty name gives a store that writes no file when destroyed, so the directory below
        // is expected to stay empty.
        Mesy::ViveRERCWSteadySample store({tubes({4})}, NO_SOURCES, NO_CELLS, {{0, 1023}}, "");
    }
    EXPECT_TRUE(std::filesystem::is_empty(inside.path()));
}

TEST(DiscriminatedHistograms, KeepsTheSpectraWithoutAMatrix)
{
    TempDir dir;
    const std::string name = dir.file("fixed");
    {
        // Window [10, 20]; amplitude 10 is inside and 21 outside.
        Mesy::DiscriminatedHistograms store({tubes({1})}, NO_SOURCES, NO_CELLS, {{10, 20}}, name);
        store.RegisterNeutronEvent(1, 10, 4, 0, 0);
        store.RegisterNeutronEvent(1, 21, 4, 0, 0);
        EXPECT_EQ(store.GetDatasetDimensions(), (std::vector<std::uint32_t>{1, 2, 1024}));
        std::vector<unsigned> out(2048);
        ASSERT_TRUE(store.GetRecordedData(out.data(), 0));
        // The position spectrum counts only the windowed event, the amplitude spectrum both.
        EXPECT_EQ(out[4], 1u);
        EXPECT_EQ(out[1024 + 10], 1u);
        EXPECT_EQ(out[1024 + 21], 1u);
        EXPECT_FALSE(store.GetRecordedData(out.data(), 1));
    }
    // The raw file has the position spectrum and then the amplitude spectrum, one line each;
    // replace(42, 2, " 1") sets column 21, since column c starts at 2 * c.
    EXPECT_EQ(lines(name + "_raw1.dat"), (Strings{"#down: position spectrum, amplitude spectrum", row(1024, 4, 1),
                                                  row(1024, 10, 1).replace(2 * 21, 2, " 1")}));
}

// The gate of one module: its monitor-pulse parameter, parameter 0 of each buffer.
class GatedTest : public ::testing::Test {
protected:
    // Buffer n has header time 1000 * n and carries pulse as parameter 0; its events go to tube 2
    // at position 100 + n, so each buffer's counts can be told apart.
    void feed(std::uint16_t number, std::uint64_t pulse, int events)
    {
        DataBufferWriter buffer(number, 0, 1000 * number, {pulse, 0, 0, 0});
        for (int i = 0; i < events; ++i)
            buffer.neutron(0, 2, 500, 100 + number, static_cast<unsigned>(i));
        const std::string bytes = buffer.bytes();
        // The decoder passes each buffer's parameter and events to the store.
        decoder.feed(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    }
    unsigned positionCount(int position)
    {
        std::vector<unsigned> out(2048);
        EXPECT_TRUE(store.GetRecordedData(out.data(), 0));
        return out[position];
    }

    // Gate on MONITOR_1 of module 0, with the only set-up the constructor accepts (true, 0).
    Mesy::ViveRERKAVELPowderGatedByMonitorPulse store{
        {tubes({2})}, {{0, 1023}}, Mesy::PARAMETER_MONITOR_1, 0, "", true, 0};
    std::ostringstream report;
    Mesy::DataBufferDecoder decoder{store, report};
};

// The gate toggles whenever parameter 0 changes value, and a buffer's events see the state set by
// that same buffer.
TEST_F(GatedTest, EventsCountWhileTheirOwnBufferCarriesThePulse)
{
    // Until a buffer arrives the gate is closed.
    EXPECT_EQ(store.GetGateIndex(), 0);
    EXPECT_FALSE(store.NeutronsEnabled());
    EXPECT_EQ(store.GetParameterSources(), (ViveRER::SourceTable{{Mesy::PARAMETER_MONITOR_1, U, U, U}}));
    feed(1, 0, 2); // the gate starts closed
    feed(2, 1, 3);
    feed(3, 1, 4); // unchanged parameter: the gate stays open
    feed(4, 2, 5);
    feed(5, 1, 6);
    feed(6, 0, 7);
    // Buffers 2, 3 and 5 were open, so positions 102, 103 and 105 hold their 3, 4 and 6 events.
    EXPECT_EQ(positionCount(101), 0u);
    EXPECT_EQ(positionCount(102), 3u);
    EXPECT_EQ(positionCount(103), 4u);
    EXPECT_EQ(positionCount(104), 0u);
    EXPECT_EQ(positionCount(105), 6u);
    EXPECT_EQ(positionCount(106), 0u);
    // Trigger events do not move a parameter gate.
    store.check_event_and_store(0, Mesy::TRIGGER_COMPARE, 1, 0);
    // Buffer 6 closed the gate, and the trigger did not reopen it.
    EXPECT_FALSE(store.NeutronsEnabled());
}

// The share of module time the gate was open tells whether it follows the monitor pulse
// at all; the decoder counts the events it let through.
TEST_F(GatedTest, KnowsHowLongItWasOpenAndTheDecoderWhatItLetThrough)
{
    // Nothing is open before any gate buffer.
    EXPECT_EQ(store.GetOpenTime(5000), 0u);
    feed(1, 0, 2);
    feed(2, 1, 3); // open from 2000
    feed(3, 1, 4);
    feed(4, 2, 5); // closed from 4000
    feed(6, 1, 6); // open from 6000
    EXPECT_TRUE(store.GateSeen());
    // The first gate time is that of buffer 1, even though it kept the gate closed.
    EXPECT_EQ(store.GetFirstGateTime(), 1000u);
    // Open 2000 to 4000 and again from 6000, so 2000 by time 6000.
    EXPECT_EQ(store.GetOpenTime(6000), 2000u);
    // 2000 + (9000 - 6000) = 5000, counting the gate still open up to the asked time.
    EXPECT_EQ(store.GetOpenTime(9000), 5000u);
    const auto module = decoder.moduleFigures(0);
    // 20 = 2 + 3 + 4 + 5 + 6 decoded; 13 = 3 + 4 + 6 let through by the open gate.
    EXPECT_EQ(module.neutrons, 20u);
    EXPECT_EQ(module.kept, 13u);
    EXPECT_EQ(module.lastTime, 6000u);

    // A new acquisition starts its times afresh.
    store.reset();
    // Both store and decoder must restart, or times from the previous run would carry over.
    decoder.restart();
    EXPECT_FALSE(store.GateSeen());
    EXPECT_EQ(store.GetOpenTime(9000), 0u);
    // A first buffer carrying 1 opens the gate at its time 1000, so 500 by 1500.
    feed(1, 1, 1);
    EXPECT_EQ(store.GetFirstGateTime(), 1000u);
    EXPECT_EQ(store.GetOpenTime(1500), 500u);
}

TEST(Gated, UnsupportedSetUpsAreRefusedAndNeverMoveTheGate)
{
    // The constructor accepts only the (true, 0) combination; each other one is reported and
    // leaves the gate without an index.
    for (const auto& [paramt_eventf, max_mcpd] : {std::pair{false, 0}, std::pair{true, 1}}) {
        testing::internal::CaptureStderr();
        Mesy::ViveRERKAVELPowderGatedByMonitorPulse store({tubes({2})}, {{0, 1023}}, Mesy::PARAMETER_MONITOR_1, 0, "",
                                                          paramt_eventf, max_mcpd);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "ERROR (constructor of ViveRERKAVELPowderGatedByMonitorPulse): only max_mcpd=0 and "
                  "paramt_eventf=true setup is supported!\n");
        EXPECT_EQ(store.GetGateIndex(), -1);
        // Without a gate every neutron is let through, and neither parameters nor triggers change
        // that.
        EXPECT_TRUE(store.NeutronsEnabled());
        store.check_parameter_and_store(-1, 0, 0);
        store.check_event_and_store(-1, Mesy::TRIGGER_COMPARE, 0, 0);
        EXPECT_TRUE(store.NeutronsEnabled());
    }
    // A gate module without a row has no gate.
    Mesy::ViveRERKAVELPowderGatedByMonitorPulse other({tubes({2})}, {{0, 1023}}, Mesy::PARAMETER_MONITOR_1, 1, "", true,
                                                      0);
    // Gate module 1 with a one-row table gives index -1 too, but here neutrons stay blocked.
    EXPECT_EQ(other.GetGateIndex(), -1);
    EXPECT_FALSE(other.NeutronsEnabled());
}

// Module 0: tubes 0 and 1, window [100, 200]; rotation pulses on cell 4.
class RotationTest : public ::testing::Test {
protected:
    static ViveRER::CellTable cells()
    {
        ViveRER::CellTable table(1);
        // Cell 0 of module 0 gets monitor edges and rear-digital edges, so only one module row
        // exists.
        table[0].SetEachEdge(Mesy::INPUT_MONITOR_0);
        table[0].SetEachRearDigitEdge(Mesy::INPUT_REAR_DIGITAL_0, true);
        return table;
    }
    // Builds the store for tubes 0 and 1 of module 0, each window [100, 200], with bins per
    // rotation, the pulse cell as {module, cell} and the buffer capacity.
    static std::unique_ptr<Mesy::RotationHistograms> make(int bins, std::array<int, 2> cell, int bufferSize,
                                                          std::string name = "")
    {
        return std::make_unique<Mesy::RotationHistograms>(
            ViveRER::ActiveTable{tubes({0, 1})}, ViveRER::SourceTable{{U, U, U, U}}, cells(),
            Windows{{100, 200}, {100, 200}}, bins, cell, name, bufferSize);
    }
    static void pulse(Mesy::RotationHistograms& store, unsigned long time)
    {
        // A rear-digital trigger on the pulse cell ends one rotation and starts the next.
        store.RegisterTriggerEvent(Mesy::TRIGGER_REAR_DIGITAL_0, Mesy::INPUT_REAR_DIGITAL_0, 0, time, 0);
    }
};

// An event's bin is (time - pulse) * bins / rotation length, counted per tube, bin and position.
TEST_F(RotationTest, BinsTheEventsOfEachRotationByTheirTimeSinceItsPulse)
{
    auto store = make(4, {0, 4}, 16);
    // Before any pulse an event is neither buffered nor counted.
    store->RegisterNeutronEvent(0, 150, 9, 900, 0); // before the first pulse
    pulse(*store, 1000);
    store->RegisterNeutronEvent(0, 150, 10, 1750, 0);
    store->RegisterNeutronEvent(1, 150, 11, 1000, 0);
    store->RegisterNeutronEvent(1, 150, 12, 1249, 0);
    store->RegisterNeutronEvent(1, 150, 12, 1250, 0);
    // Only events inside the window are buffered; this one is not.
    store->RegisterNeutronEvent(1, 250, 13, 1500, 0);                                      // outside the window
    store->RegisterTriggerEvent(Mesy::TRIGGER_COMPARE, Mesy::INPUT_MONITOR_0, 0, 1600, 0); // another cell
    // Four events wait for the rotation to end.
    EXPECT_EQ(store->GetBuffered(), 4);
    // Rotation 1000..2000 has bins of 250: 1750 goes to bin 3, 1000 and 1249 to bin 0, and 1250 to
    // bin 1.
    pulse(*store, 2000);
    EXPECT_EQ(store->GetBuffered(), 0);
    EXPECT_EQ(store->rotationCount(0, 3, 10), 1u);
    EXPECT_EQ(store->rotationCount(1, 0, 11), 1u);
    EXPECT_EQ(store->rotationCount(1, 0, 12), 1u);
    EXPECT_EQ(store->rotationCount(1, 1, 12), 1u);
    EXPECT_EQ(store->rotationCount(0, 0, 9), 0u);
    // The next rotation is slower; events after the last pulse stay buffered.
    store->RegisterNeutronEvent(0, 150, 10, 2000 + 1999, 0);
    pulse(*store, 4000);
    store->RegisterNeutronEvent(0, 150, 10, 4100, 0);
    EXPECT_EQ(store->rotationCount(0, 3, 10), 2u);
    EXPECT_EQ(store->GetBuffered(), 1);

    // Tubes, bins, positions.
    EXPECT_EQ(store->GetDatasetDimensions(), (std::vector<std::uint32_t>{2, 4, 1024}));
    std::vector<unsigned> out(2 * 4 * 1024 + 1, 77);
    ASSERT_TRUE(store->GetRecordedData(out.data(), -1));
    // Layout is tube, then bin, then position: tube 0, bin 3, position 10.
    EXPECT_EQ(out[3 * 1024 + 10], 2u);
    // Tube 1 starts at 4 * 1024, then bin 1 at 1024 more.
    EXPECT_EQ(out[4096 + 1024 + 12], 1u);
    EXPECT_EQ(out.back(), 77u);
    ASSERT_TRUE(store->GetRecordedData(out.data(), 1));
    EXPECT_EQ(out[11], 1u);
    EXPECT_FALSE(store->GetRecordedData(out.data(), 2));

    // After reset there is no pulse again, so new events wait unbuffered until one comes.
    store->reset();
    EXPECT_EQ(store->rotationCount(0, 3, 10), 0u);
    EXPECT_EQ(store->GetBuffered(), 0);
    store->RegisterNeutronEvent(0, 150, 10, 4200, 0); // waits for a pulse again
    EXPECT_EQ(store->GetBuffered(), 0);
}

TEST_F(RotationTest, AFullBufferDropsAndCountsFurtherEvents)
{
    // Two bins, room for two buffered events.
    auto store = make(2, {0, 4}, 2);
    pulse(*store, 0);
    for (int i = 0; i < 5; ++i)
        store->RegisterNeutronEvent(0, 150, 10, 10 + i, 0);
    EXPECT_EQ(store->GetBuffered(), 2);
    // Events past capacity are dropped and counted, not binned.
    EXPECT_EQ(store->GetDroppedEvents(), 3u);
    // Both buffered events, at 10 and 11 of a 100-long rotation, fall in bin 0.
    pulse(*store, 100);
    EXPECT_EQ(store->rotationCount(0, 0, 10), 2u);
    // Two pulses at one time give no rotation to bin by.
    store->RegisterNeutronEvent(0, 150, 10, 100, 0);
    pulse(*store, 100);
    // A zero-length rotation drops its buffered event and adds it to the dropped count.
    EXPECT_EQ(store->GetDroppedEvents(), 4u);
    EXPECT_EQ(store->rotationCount(0, 0, 10), 2u);
    // An event stamped before its pulse lands in some bin, never beyond the spectra.
    store->RegisterNeutronEvent(0, 150, 10, 50, 0);
    pulse(*store, 200);
    EXPECT_EQ(store->rotationCount(0, 0, 10) + store->rotationCount(0, 1, 10), 3u);
}

TEST_F(RotationTest, RefusedSetUpsKeepNoEvents)
{
    const struct {
        int bins;
        std::array<int, 2> cell;
        std::string message;
    } refused[] = {
        {0,
         {0, 4},
         "ERROR (ViveRERCWConstRotation::ViveRERCWConstRotation): the number of bins (0) should be at "
         "least 1!\n"},
        {-3,
         {0, 4},
         "ERROR (ViveRERCWConstRotation::ViveRERCWConstRotation): the number of bins (-3) should be at "
         "least 1!\n"},
        {4,
         {0, 5},
         "ERROR (ViveRERCWConstRotation::ViveRERCWConstRotation): the cell in mcpd no. 0 and cell no. 5 "
         "does not have got a registered event!\n"},
        {4,
         {1, 4},
         "ERROR (ViveRERCWConstRotation::ViveRERCWConstRotation): the cell in mcpd no. 1 and cell no. 4 "
         "does not have got a registered event!\n"},
    };
    // Each refused set-up prints its error and afterwards buffers and records nothing, even
    // through an explicit discretize_buffer.
    for (const auto& r : refused) {
        testing::internal::CaptureStderr();
        auto store = make(r.bins, r.cell, 4);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
        pulse(*store, 0);
        store->RegisterNeutronEvent(0, 150, 10, 10, 0);
        pulse(*store, 100);
        store->discretize_buffer(200);
        EXPECT_EQ(store->GetBuffered(), 0);
        std::vector<unsigned> out(4 * 1024);
        EXPECT_FALSE(store->GetRecordedData(out.data(), 0));
    }
}

TEST_F(RotationTest, DestructionWritesOneLinePerBin)
{
    TempDir dir;
    const std::string name = dir.file("rot");
    {
        // Three bins of 100 over the rotation 0..300.
        auto store = make(3, {0, 4}, 8, name);
        pulse(*store, 0);
        // Tube 1 at 299 gives bin 299 * 3 / 300 = 2, so the third line of _raw2 holds the count at
        // column 1023.
        store->RegisterNeutronEvent(1, 150, 1023, 299, 0);
        pulse(*store, 300);
    }
    EXPECT_EQ(lines(name + "_raw1.dat"),
              (Strings{"#down: rotation bin, left: position", row(1024), row(1024), row(1024)}));
    EXPECT_EQ(lines(name + "_raw2.dat"),
              (Strings{"#down: rotation bin, left: position", row(1024), row(1024), row(1024, 1023, 1)}));
}

} // namespace
