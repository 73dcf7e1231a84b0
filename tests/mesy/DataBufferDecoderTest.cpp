/*
 * Feeds hand-built MCPD data buffers through DataBufferDecoder into a RecordingStore, then checks
 * the calls the store records and the decoder's verdicts, counters and gap reports. The fixture
 * builds the store first and then the decoder on the store and the report stream. feed passes raw
 * bytes in, and calls() takes the store's call log and clears it, so each check sees only what the
 * latest feeds produced. A separate test checks DataBuffer::decode on single 48-bit event words.
 */
#include "mesy/DataBufferDecoder.h"
#include "tests/mesy/DataBufferWriter.h"
#include "tests/mesy/RecordingStore.h"
#include "tests/mesy/StoreTables.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using Mesy::DataBuffer;
using Mesy::DataBufferDecoder;
using Strings = std::vector<std::string>;
using Verdict = DataBufferDecoder::Verdict;

constexpr auto U = Mesy::PARAMETER_UNUSED;

struct FieldCase {
    const char* name;
    std::uint64_t event;
    DataBuffer::Event expected;
};

// Each field at its extremes with every other bit set or clear, so that a shift or
// mask off by one shows.
TEST(DataBuffer, SplitsEventsIntoTheirFields)
{
    // Bit 47 marks a trigger event, so T - 1 sets the 47 lower bits of a neutron and (T << 1) - 1
    // sets all 48 bits.
    const std::uint64_t T = std::uint64_t{1} << 47;
    // As the cases show, a neutron holds offset in bits 0-18, position in 19-28, amplitude in
    // 29-38, channel in 39-41 and mpsd in 44-46, and its tube is mpsd * 8 + channel, so mpsd 3
    // with channel 5 gives 29. A trigger holds offset in 0-18, data in 19-39, cell in 40-43 and
    // source in 44-46.
    const FieldCase cases[] = {
        {"zero neutron", 0, {false, 0, 0, 0, 0, 0, 0, 0}},
        {"time offset", 0x7FFFF, {false, 0x7FFFF, 0, 0, 0, 0, 0, 0}},
        {"position", std::uint64_t{0x3FF} << 19, {false, 0, 0, 0, 1023, 0, 0, 0}},
        {"amplitude", std::uint64_t{0x3FF} << 29, {false, 0, 0, 1023, 0, 0, 0, 0}},
        {"channel 7", std::uint64_t{7} << 39, {false, 0, 7, 0, 0, 0, 0, 0}},
        {"mpsd 7", std::uint64_t{7} << 44, {false, 0, 56, 0, 0, 0, 0, 0}},
        {"mpsd 3 channel 5", std::uint64_t{3} << 44 | std::uint64_t{5} << 39, {false, 0, 29, 0, 0, 0, 0, 0}},
        {"all neutron bits", T - 1, {false, 0x7FFFF, 63, 1023, 1023, 0, 0, 0}},
        {"zero trigger", T, {true, 0, 0, 0, 0, 0, 0, 0}},
        {"trigger data", T | std::uint64_t{0x1FFFFF} << 19, {true, 0, 0, 0, 0, 0, 0, 0x1FFFFF}},
        {"trigger cell 15", T | std::uint64_t{15} << 40, {true, 0, 0, 0, 0, 15, 0, 0}},
        {"trigger source 7", T | std::uint64_t{7} << 44, {true, 0, 0, 0, 0, 0, 7, 0}},
        {"all trigger bits", (T << 1) - 1, {true, 0x7FFFF, 0, 0, 0, 15, 7, 0x1FFFFF}},
    };
    for (const auto& c : cases) {
        const auto e = DataBuffer::decode(c.event);
        EXPECT_EQ(e.trigger, c.expected.trigger) << c.name;
        EXPECT_EQ(e.offset, c.expected.offset) << c.name;
        EXPECT_EQ(e.tube, c.expected.tube) << c.name;
        EXPECT_EQ(e.amplitude, c.expected.amplitude) << c.name;
        EXPECT_EQ(e.position, c.expected.position) << c.name;
        EXPECT_EQ(e.cell, c.expected.cell) << c.name;
        EXPECT_EQ(e.source, c.expected.source) << c.name;
        EXPECT_EQ(e.data, c.expected.data) << c.name;
    }
}

// Module 0: tubes 0 and 29, parameters 0 and 3, cells 1 and 6; module 1: tube 3,
// parameter 2, cell 0. Dense indices: tubes 0, 1 | 2; parameters 0, 1 | 2; cells 0, 1 | 2.
class DataBufferDecoderTest : public ::testing::Test {
protected:
    // The decoder is built from the store and the report, so both must exist first; the member
    // order below ensures this.
    DataBufferDecoderTest() : store(active(), sources(), cellsOfTwoModules(), ""), decoder(store, report) {}

    static RecordingStore::ActiveTable active() { return {tubes({0, 29}), tubes({3})}; }
    static RecordingStore::SourceTable sources()
    {
        // Module 0 uses slots 0 and 3, which become parameter indices 0 and 1, and module 1 uses
        // slot 2, which becomes index 2.
        return {{Mesy::PARAMETER_MONITOR_0, U, U, Mesy::PARAMETER_MASTER_CLOCK}, {U, U, Mesy::PARAMETER_MONITOR_1, U}};
    }

    Verdict feed(const DataBufferWriter& buffer)
    {
        const std::string bytes = buffer.bytes();
        // The local string keeps the bytes alive for the length of the call.
        return decoder.feed(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    }
    Verdict feed(const std::string& bytes)
    {
        return decoder.feed(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    }
    Strings calls()
    {
        Strings taken;
        // The swap leaves the store's log empty for the next check.
        taken.swap(store.calls);
        return taken;
    }

    // This is declared before store and decoder because members are built in declaration order and
    // the decoder is built from both.
    std::ostringstream report;
    RecordingStore store;
    DataBufferDecoder decoder;
};

TEST_F(DataBufferDecoderTest, FirstBufferOfAModuleGivesItsParametersThenItsEvents)
{
    const std::uint64_t time = 0xABCD00000000;
    // Slot 0 holds 11 and slot 3 holds 2^48 - 1, the largest 48-bit value, which must come through
    // whole.
    EXPECT_EQ(feed(DataBufferWriter(7, 0, time, {11, 22, 33, 0xFFFFFFFFFFFF})
                       .neutron(3, 5, 1023, 17, 0x7FFFF) // tube 29
                       .neutron(3, 4, 100, 200, 1)       // tube 28: inactive
                       .neutron(0, 0, 0, 1023, 2)
                       .trigger(1, 7, 0x1FFFFF, 3)
                       .trigger(2, 7, 5, 4) // cell without a trigger source
                       .trigger(9, 1, 5, 5) // no such cell
                       .trigger(6, 1, 0, 6)),
              Verdict::Decoded);
    const std::string at = " @" + std::to_string(time);
    // Event time is the buffer time plus the event offset in ticks, e.g. 0xABCD00000000 + 0x7FFFF
    // for tube 29. Tubes and cells appear as dense indices (tube 29 becomes 1, cell 6 becomes 1).
    // The inactive tube and the two dropped triggers leave no call.
    EXPECT_EQ(calls(), (Strings{"parameter 0 11" + at, "parameter 1 281474976710655" + at,
                                "neutron 1 1023 17 @" + std::to_string(time + 0x7FFFF),
                                "neutron 0 0 1023 @" + std::to_string(time + 2),
                                "trigger 0 7 2097151 @" + std::to_string(time + 3),
                                "trigger 1 1 0 @" + std::to_string(time + 6)}));
    // These counters count every decoded event, kept or not: 3 neutrons and 4 triggers, although
    // only 2 of each reached the store.
    EXPECT_EQ(decoder.neutronEvents(), 3u);
    EXPECT_EQ(decoder.triggerEvents(), 4u);
    EXPECT_EQ(decoder.buffers(), 1u);

    // Module 1 numbers its tubes, parameters and cells after module 0.
    feed(DataBufferWriter(0, 1, 100, {1, 2, 3, 4}).neutron(0, 3, 5, 6, 0).trigger(0, 5, 9, 1).neutron(0, 0, 5, 6, 0));
    // Module 1's tube 3 and cell 0 both become index 2, and its tube 0 is inactive and dropped. No
    // gap is reported, although module 1 starts at buffer 0 after module 0's buffer 7.
    EXPECT_EQ(calls(), (Strings{"parameter 2 3 @100", "neutron 2 5 6 @100", "trigger 2 5 9 @101"}));
    EXPECT_EQ(report.str(), "");
}

TEST_F(DataBufferDecoderTest, ParametersGoOnlyWhenTheyChange)
{
    feed(DataBufferWriter(1, 0, 10, {1, 2, 3, 4}));
    EXPECT_EQ(calls(), (Strings{"parameter 0 1 @10", "parameter 1 4 @10"}));
    // Header only, nothing changed: ignored entirely.
    EXPECT_EQ(feed(DataBufferWriter(2, 0, 20, {1, 2, 3, 4})), Verdict::Unchanged);
    EXPECT_EQ(calls(), Strings{});
    // A change of an unused parameter still dispatches all used ones, current values.
    EXPECT_EQ(feed(DataBufferWriter(3, 0, 30, {1, 5, 3, 4})), Verdict::Decoded);
    EXPECT_EQ(calls(), (Strings{"parameter 0 1 @30", "parameter 1 4 @30"}));
    feed(DataBufferWriter(4, 0, 40, {1, 5, 3, 4}).neutron(0, 0, 1, 2, 3));
    // 43 is buffer time 40 plus offset 3; the unchanged parameters add no call.
    EXPECT_EQ(calls(), Strings{"neutron 0 1 2 @43"});
    // Each module keeps its own last values.
    feed(DataBufferWriter(5, 1, 50, {1, 5, 3, 4}));
    EXPECT_EQ(calls(), Strings{"parameter 2 3 @50"});
}

TEST_F(DataBufferDecoderTest, BuffersThatCannotBeDecodedAreIgnored)
{
    // The module id equal to the number of modules, and beyond.
    EXPECT_EQ(feed(DataBufferWriter(1, 2, 0, {1, 1, 1, 1}).neutron(0, 3, 5, 6, 0)), Verdict::UnknownModule);
    EXPECT_EQ(feed(DataBufferWriter(1, 255, 0).neutron(0, 3, 5, 6, 0)), Verdict::UnknownModule);
    // Fewer words than a header.
    const std::string header = DataBufferWriter(1, 0, 0).bytes();
    // A header is 21 words, or 42 bytes, so 40 and 41 bytes fall short.
    EXPECT_EQ(feed(header.substr(0, 40)), Verdict::Short);
    EXPECT_EQ(feed(header.substr(0, 41)), Verdict::Short);
    EXPECT_EQ(feed(std::string()), Verdict::Short);
    EXPECT_EQ(calls(), Strings{});
    // Each rejected buffer counts as ignored and none counts as a buffer.
    EXPECT_EQ(decoder.ignoredBuffers(), 5u);
    EXPECT_EQ(decoder.buffers(), 0u);

    // An incomplete last event is dropped: one event and one or two words, or an odd byte.
    feed(header);
    // This discards the parameter calls of this first module 0 buffer, so the loop below sees only
    // its neutron.
    calls();
    for (const std::string tail : {"\x01\x02", "\x01\x02\x03\x04", "\x01"}) {
        // The tail follows the writer's bytes; the length in word 0 counts only the writer's own
        // words.
        const std::string bytes = DataBufferWriter(2, 0, 0).neutron(0, 0, 7, 8, 9).bytes() + tail;
        feed(bytes);
        EXPECT_EQ(calls(), Strings{"neutron 0 7 8 @9"}) << tail.size();
    }
}

TEST_F(DataBufferDecoderTest, ReportsMissingBuffersPerModule)
{
    for (std::uint16_t n : {7, 8, 10})
        feed(DataBufferWriter(n, 0, 0));
    // Only the jump from 8 to 10 is reported, with one buffer lost.
    EXPECT_EQ(report.str(), "Missing data package between 8 and 10\n");
    EXPECT_EQ(decoder.lostBuffers(), 1u);
    report.str("");
    // After 65534 the numbers wrap through 65535 to 0 and 1 without a report.
    for (std::uint16_t n : {65534, 65535, 0, 1})
        feed(DataBufferWriter(n, 0, 0));
    EXPECT_EQ(report.str(), "Missing data package between 10 and 65534\n");
    report.str("");

    // Two modules interleaved, each with its own numbering: nothing is lost.
    for (std::uint16_t n = 100; n < 105; ++n) {
        feed(DataBufferWriter(n, 1, 0));
        // Module 0 continues from its last number, 1, with 2 to 6, while module 1 starts at 100.
        feed(DataBufferWriter(static_cast<std::uint16_t>(n - 98), 0, 0));
    }
    EXPECT_EQ(report.str(), "");
    // A late buffer is reported both ways but counts as no loss.
    feed(DataBufferWriter(106, 1, 0));
    feed(DataBufferWriter(105, 1, 0));
    EXPECT_EQ(report.str(), "Missing data package between 104 and 106\nMissing data package between 106 and 105\n");
    // Of the four reports, only 8 to 10 and 104 to 106 add to the loss, one buffer each; the jump
    // to 65534 and the step back to 105 add none.
    EXPECT_EQ(decoder.lostBuffers(), 2u);
    EXPECT_EQ(decoder.gaps(), 4u);

    // A new acquisition starts every module afresh.
    calls();
    // Buffer 500 then has no predecessor to compare with, and its parameters go out as for a
    // module's first buffer.
    decoder.restart();
    report.str("");
    feed(DataBufferWriter(500, 0, 0, {7, 7, 7, 7}));
    EXPECT_EQ(report.str(), "");
    EXPECT_EQ(decoder.lostBuffers(), 0u);
    EXPECT_EQ(calls(), (Strings{"parameter 0 7 @0", "parameter 1 7 @0"}));
}

// A module whose tubes are all inactive, or that sends nothing, must show as such.
TEST_F(DataBufferDecoderTest, CountsEachModulesBuffersEventsKeptEventsAndLosses)
{
    feed(DataBufferWriter(7, 0, 1000, {1, 2, 3, 4})
             .neutron(3, 5, 1, 1, 0) // tube 29
             .neutron(3, 4, 1, 1, 0) // tube 28: inactive
             .neutron(0, 0, 1, 1, 0)
             .trigger(1, 7, 0, 0));
    feed(DataBufferWriter(9, 0, 3000, {1, 2, 3, 4})); // one lost, header only
    feed(DataBufferWriter(0, 1, 500).neutron(0, 3, 1, 1, 0).neutron(0, 0, 1, 1, 0).neutron(7, 7, 1, 1, 0));
    feed(DataBufferWriter(1, 2, 0).neutron(0, 0, 1, 1, 0)); // no such module
    // Renders one module's figures as a single line so each module is checked in one comparison.
    const auto text = [](const DataBufferDecoder::ModuleFigures& f) {
        return std::to_string(f.buffers) + " buffers, " + std::to_string(f.neutrons) + " neutrons, " +
               std::to_string(f.kept) + " kept, " + std::to_string(f.lost) + " lost, time " +
               std::to_string(f.firstTime) + " to " + std::to_string(f.lastTime);
    };
    // Module 0 had buffers 7 and 9 with one lost between them, and three neutrons of which tubes
    // 29 and 0 are kept. Its time runs from the first buffer's stamp to the last.
    EXPECT_EQ(text(decoder.moduleFigures(0)), "2 buffers, 3 neutrons, 2 kept, 1 lost, time 1000 to 3000");
    // Module 1 keeps only tube 3; tube 0 and tube 63 (mpsd 7, channel 7) are inactive.
    EXPECT_EQ(text(decoder.moduleFigures(1)), "1 buffers, 3 neutrons, 1 kept, 0 lost, time 500 to 500");
    // Module 2's only buffer was rejected, so neither it nor index -1 has any figures.
    EXPECT_EQ(text(decoder.moduleFigures(2)), "0 buffers, 0 neutrons, 0 kept, 0 lost, time 0 to 0");
    EXPECT_EQ(text(decoder.moduleFigures(-1)), "0 buffers, 0 neutrons, 0 kept, 0 lost, time 0 to 0");
    // The totals add up modules 0 and 1 only, since the rejected buffer's event is not counted.
    EXPECT_EQ(decoder.neutronEvents(), 6u);
    EXPECT_EQ(decoder.keptEvents(), 3u);

    decoder.restart();
    EXPECT_EQ(text(decoder.moduleFigures(0)), "0 buffers, 0 neutrons, 0 kept, 0 lost, time 0 to 0");
    EXPECT_EQ(decoder.keptEvents(), 0u);
}

} // namespace
