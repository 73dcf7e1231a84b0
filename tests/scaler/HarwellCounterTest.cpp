/*
 * Checks the single-counter module driver against a recording bus that answers scripted replies
 * per module, subaddress and function, and logs every command sent. The control word is translated
 * between named bits and text. Tables then fix the exact commands issued by set-up, start, end
 * test and stop for different presets, control words and LAM use, and how a raw read becomes a
 * count and a remaining value. Further tests cover when the end test may trust the module, how the
 * carry bits choose the end answer, which commands need Q, the 24-bit preset limit and how a
 * failed final read is recovered.
 */
#include "scaler/HarwellCounter.h"
#include "tests/support/RecordingCamac.h"

#include <gtest/gtest.h>

namespace {

using Scaler::HarwellCounter;
using Calls = std::vector<CamacCall>;

// Passed to each counter as its module and used as the first field of every expected command and
// scripted answer.
constexpr unsigned N = 10;
// Replies named for the answer they give; the second field, the data, is zero in each.
const RecordingCamac::Reply NO_Q{1, 0, false};
const RecordingCamac::Reply Q_ONLY{2, 0, false};
const RecordingCamac::Reply NOTHING{0, 0, false};

TEST(HarwellCounter, CodeWordFromText)
{
    // By the table, the bits are A0N 1, A1N 2, BPU 4, A0X 8, A1X 16, LAX 32, A0C 64, A1C 128 and
    // LAE 256. Names are matched case-sensitively anywhere in the text, with or without
    // separators; other text is skipped, and a repeated name sets its bit once.
    const struct {
        const char* text;
        unsigned short word;
    } cases[] = {
        {"A0N|LAE", 257},
        {"A1C A0X", 136},
        {"", 0},
        {"a0n", 0},
        {"LAE,junk;A1X  BPU", 256 + 16 + 4},
        {"A0NA1N", 3},
        {"A0N|A0N", 1},
        {"XA0CX", 64},
        {"A0N|A1N|BPU|A0X|A1X|LAX|A0C|A1C|LAE", 511},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HarwellCounter::str2code(c.text), c.word) << '"' << c.text << '"';
}

TEST(HarwellCounter, TextFromCodeWord)
{
    // Names come out in bit order joined by '|', and bits above the nine control bits are dropped,
    // as 0xFE00 and the 0x8000 row show.
    const struct {
        unsigned short word;
        const char* text;
    } cases[] = {
        {257, "A0N|LAE"},
        {511, "A0N|A1N|BPU|A0X|A1X|LAX|A0C|A1C|LAE"},
        {0, ""},
        {0xFE00, ""},
        {0x8000 | 128 | 8, "A0X|A1C"},
        {32, "LAX"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HarwellCounter::code2str(c.word), c.text) << c.word;
    // Round trip over every word up to CONTROL_BITS: each text produced parses back to the same
    // word.
    for (unsigned word = 0; word <= HarwellCounter::CONTROL_BITS; ++word)
        ASSERT_EQ(HarwellCounter::str2code(HarwellCounter::code2str(static_cast<unsigned short>(word))), word);
}

// Expected command lists for each hook, with the preset, control word and LAM use that select
// them.
struct SequenceCase {
    const char* name;
    unsigned int preset;
    unsigned short word;
    bool lamUse;
    Calls setup, start, stop, finished;
};
void PrintTo(const SequenceCase& c, std::ostream* os)
{
    *os << c.name;
}

class HarwellSequences : public testing::TestWithParam<SequenceCase> {};

// The counter has moved one count since its start, so isFinishedHW gets past the
// awaiting-start read.
TEST_P(HarwellSequences, HardwareOperationsIssueTheModuleCommands)
{
    const SequenceCase& c = GetParam();
    RecordingCamac camac;
    // For preset 1000 the read gives 999; for preset 0 it gives 0xFFFFFF, one count down after
    // wrapping through zero.
    camac.answer(N, 0, 0, {3, c.preset == 0 ? 0xFFFFFFu : c.preset - 1});
    HarwellCounter counter("Harwell", camac, N, c.preset, c.word, c.lamUse);
    EXPECT_TRUE(counter.SetupHW());
    EXPECT_EQ(camac.calls, c.setup);
    const struct {
        const char* name;
        // Member-function pointers let one loop run the remaining hooks in order, clearing the log
        // before each so that each list holds only that hook's commands.
        bool (HarwellCounter::*op)();
        const Calls& expected;
    } steps[] = {{"StartHW", &HarwellCounter::StartHW, c.start},
                 {"isFinishedHW", &HarwellCounter::isFinishedHW, c.finished},
                 {"StopHW", &HarwellCounter::StopHW, c.stop}};
    for (const auto& step : steps) {
        camac.clearCalls();
        (counter.*step.op)();
        EXPECT_EQ(camac.calls, step.expected) << step.name;
    }
}

// A nonzero preset writes the control word at set-up with W(N,2,17) and loads the preset at start
// with W(N,0,16); preset 0 writes the control word at start with W(N,0,17) instead. Without LAM
// the end test reads the counter and then sends C(N,0,27). With lamUse or the LAE bit, set-up adds
// C(N,0,26), stop adds C(N,0,24) and the end test is C(N,0,8) alone. C(N,0,27) is sent at set-up
// only when neither a carry bit nor LAM is in use.
const SequenceCase sequenceCases[] = {
    {"PresetEndsOnA1Carry",
     1000,
     HarwellCounter::A0X | HarwellCounter::A1C,
     false,
     {W(N, 2, 17, 136)},
     {W(N, 0, 16, 1000)},
     {C(N, 2, 10)},
     {R(N, 0, 0), C(N, 0, 27)}},
    {"PresetWithLam",
     1000,
     HarwellCounter::A1X | HarwellCounter::A0C,
     true,
     {C(N, 0, 26), W(N, 2, 17, 80)},
     {W(N, 0, 16, 1000)},
     {C(N, 2, 10), C(N, 0, 24)},
     {C(N, 0, 8)}},
    {"NoCarryBitAsksTheStatusAtSetup",
     0x123456,
     HarwellCounter::A0N,
     false,
     {C(N, 0, 27), W(N, 2, 17, 1)},
     {W(N, 0, 16, 0x123456)},
     {C(N, 2, 10)},
     {R(N, 0, 0), C(N, 0, 27)}},
    {"PresetZeroStartsWithTheControlWord",
     0,
     0,
     false,
     {C(N, 0, 27)},
     {W(N, 0, 17, 0)},
     {C(N, 2, 10)},
     {R(N, 0, 0), C(N, 0, 27)}},
    {"PresetZeroLamEnableBitSwitchesLamOn",
     0,
     HarwellCounter::LAE | HarwellCounter::A1C,
     false,
     {C(N, 0, 26)},
     {W(N, 0, 17, 384)},
     {C(N, 2, 10), C(N, 0, 24)},
     {C(N, 0, 8)}},
};

INSTANTIATE_TEST_SUITE_P(Table, HarwellSequences, testing::ValuesIn(sequenceCases),
                         [](const testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

TEST(HarwellCounter, LamEnableBitSwitchesLamOnForGood)
{
    RecordingCamac camac;
    camac.answer(N, 0, 8, Q_ONLY);
    // LAE is set in the control word while lamUse is passed as false.
    HarwellCounter counter("Harwell", camac, N, 100, HarwellCounter::LAE, false);
    // LAM use stays off until Setup and reports true after it, because of LAE.
    EXPECT_FALSE(counter.getLAMUse());
    ASSERT_TRUE(counter.Setup());
    EXPECT_TRUE(counter.getLAMUse());
    EXPECT_FALSE(counter.SetControlRegister(0)) << "refused outside IDLE";
    EXPECT_EQ(counter.getControlWord(), HarwellCounter::LAE);

    ASSERT_TRUE(counter.Start());
    unsigned int count = 0;
    bool finished = false;
    // The LAM test answers Q, so the first poll ends the run and returns the counter to IDLE,
    // where the control word may change again.
    ASSERT_TRUE(counter.GetCounts(&count, nullptr, finished));
    ASSERT_TRUE(finished);
    ASSERT_TRUE(counter.SetControlRegister(0));
    // With LAE now cleared, a new set-up still keeps LAM use on.
    ASSERT_TRUE(counter.Setup());
    EXPECT_TRUE(counter.getLAMUse());
}

// word is the raw read data; count and remaining are what ReadCountsHW should derive from it and
// the preset.
struct ReadCase {
    const char* name;
    unsigned int preset;
    unsigned int word;
    unsigned int count;
    double remaining;
};
void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

class HarwellReads : public testing::TestWithParam<ReadCase> {};

TEST_P(HarwellReads, CountIsWhatTheCounterWentDown)
{
    const ReadCase& c = GetParam();
    RecordingCamac camac;
    camac.answer(N, 0, 0, {2, c.word});
    HarwellCounter counter("Harwell", camac, N, c.preset, 0, false);
    // Start values that no row expects, so an output left unwritten fails the checks.
    unsigned int count = 0xDEAD;
    double remaining = -1.0;
    ASSERT_TRUE(counter.ReadCountsHW(&count, &remaining));
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(remaining, c.remaining);
    EXPECT_EQ(camac.calls, (Calls{R(N, 0, 0)}));
}

// Each row fits a count of (preset minus the low 24 bits of the data) modulo 2^24, with remaining
// equal to the data while it does not exceed the preset and 0 otherwise. For example, in
// WentThroughZero 0xFFFF00 is 256 below 2^24, giving 1000 + 256 = 1256 counts and nothing
// remaining.
const ReadCase readCases[] = {
    {"Running", 1000, 400, 600, 400.0},
    {"WentThroughZero", 1000, 0xFFFF00, 1256, 0.0},
    {"NotYetMoved", 1000, 1000, 0, 1000.0},
    {"AtZero", 1000, 0, 1000, 0.0},
    {"BitsAboveTheCounterIgnored", 1000, 0xAB000190, 600, 400.0},
    {"PresetZeroUntouched", 0, 0, 0, 0.0},
    {"PresetZeroOneCount", 0, 0xFFFFFF, 1, 0.0},
    {"FullRange", 0xFFFFFF, 0, 0xFFFFFF, 0.0},
};

INSTANTIATE_TEST_SUITE_P(Table, HarwellReads, testing::ValuesIn(readCases),
                         [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(HarwellCounter, FailedReadLeavesTheValuesAlone)
{
    RecordingCamac camac;
    camac.answer(N, 0, 0, NO_Q);
    HarwellCounter counter("Harwell", camac, N, 1000, 0, false);
    // Nonzero start values show that the failed read writes neither output.
    unsigned int count = 7;
    double remaining = 3.0;
    EXPECT_FALSE(counter.ReadCountsHW(&count, &remaining));
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(remaining, 3.0);
}

// Right after the set-up the counter still holds its preset: whatever the status says,
// the run has not ended. The first read that finds it moved ends that rule.
TEST(HarwellCounter, NotFinishedBeforeTheCounterMoves)
{
    RecordingCamac camac;
    // Read answers in turn: at the preset twice, a failed read, then one count down.
    camac.answerSequence(N, 0, 0, {{2, 500}, {2, 500}, {1, 0}, {2, 499}});
    HarwellCounter counter("Harwell", camac, N, 500, HarwellCounter::A1C, false);
    ASSERT_TRUE(counter.SetupHW());
    ASSERT_TRUE(counter.StartHW());
    camac.clearCalls();
    EXPECT_FALSE(counter.isFinishedHW()) << "status answers Q, counter at the preset";
    EXPECT_FALSE(counter.isFinishedHW());
    EXPECT_FALSE(counter.isFinishedHW()) << "failed read";
    // While the start is still awaited, only the counter is read and the status is never asked.
    EXPECT_EQ(camac.calls, (Calls{R(N, 0, 0), R(N, 0, 0), R(N, 0, 0)}));
    camac.clearCalls();
    EXPECT_TRUE(counter.isFinishedHW()) << "moved, and Q is the end for A1C";
    camac.answer(N, 0, 27, NO_Q);
    // Once the counter has moved, the end test stops reading it and asks only the status, which
    // now lacks Q.
    EXPECT_FALSE(counter.isFinishedHW());
    EXPECT_EQ(camac.calls, (Calls{R(N, 0, 0), C(N, 0, 27), C(N, 0, 27)}));

    // A new set-up waits for the start again.
    ASSERT_TRUE(counter.SetupHW());
    // After the new set-up, the counter back at the preset makes the end test answer false despite
    // Q.
    camac.answer(N, 0, 27, Q_ONLY);
    camac.answer(N, 0, 0, {2, 500});
    EXPECT_FALSE(counter.isFinishedHW());
}

TEST(HarwellCounter, EndAnswerFollowsTheCarryBits)
{
    // With A1C the end is a Q answer, with A0C the lack of one, and A1C decides when both are set.
    // With neither, the rows end the run when the later status matches the Q given at set-up, and
    // not when it changes.
    const struct {
        const char* name;
        unsigned short word;
        RecordingCamac::Reply atSetup;
        RecordingCamac::Reply later;
        bool finished;
    } cases[] = {
        {"A1C ends on Q", HarwellCounter::A1C, NO_Q, Q_ONLY, true},
        {"A1C goes on without Q", HarwellCounter::A1C, NO_Q, NO_Q, false},
        {"A0C ends without Q", HarwellCounter::A0C, Q_ONLY, NO_Q, true},
        {"A1C wins over A0C", HarwellCounter::A0C | HarwellCounter::A1C, NO_Q, Q_ONLY, true},
        {"no carry bit: the answer at set-up", 0, Q_ONLY, Q_ONLY, true},
        {"no carry bit: a changed answer", 0, Q_ONLY, NO_Q, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCamac camac;
        // Data 10 below preset 20 means the counter has moved, so the status alone decides.
        camac.answer(N, 0, 0, {2, 10});
        camac.answer(N, 0, 27, c.atSetup);
        HarwellCounter counter("Harwell", camac, N, 20, c.word, false);
        ASSERT_TRUE(counter.SetupHW());
        camac.answer(N, 0, 27, c.later);
        EXPECT_EQ(counter.isFinishedHW(), c.finished);
    }
}

// Without checkX no X is demanded: controls take any answer, reads and writes need Q.
TEST(HarwellCounter, MasksDemandQOnlyForReadsWritesAndTests)
{
    RecordingCamac camac;
    // With neither Q nor X, set-up and stop still succeed, while start, the LAM end test and the
    // read fail.
    camac.setDefault(NOTHING);
    HarwellCounter counter("Harwell", camac, N, 1000, HarwellCounter::A1C, true);
    EXPECT_TRUE(counter.SetupHW());
    EXPECT_FALSE(counter.StartHW());
    EXPECT_TRUE(counter.StopHW());
    EXPECT_FALSE(counter.isFinishedHW());
    unsigned int count = 0;
    EXPECT_FALSE(counter.ReadCountsHW(&count, nullptr));

    // Q alone is enough for each of them.
    camac.setDefault(Q_ONLY);
    EXPECT_TRUE(counter.StartHW());
    EXPECT_TRUE(counter.isFinishedHW());
    EXPECT_TRUE(counter.ReadCountsHW(&count, nullptr));
}

// A preset wider than the counter would be cut at the load while the reads use all of it.
TEST(HarwellCounter, PresetWiderThanTheCounterIsRefused)
{
    RecordingCamac camac;
    HarwellCounter counter("Harwell", camac, N, 0x1000005, HarwellCounter::A1C, false);
    // 0x1000005 needs 25 bits, so it is refused before any bus command is sent.
    EXPECT_FALSE(counter.Setup());
    EXPECT_TRUE(camac.calls.empty());
    // 0x1000000 is the first value too wide and is refused, keeping the old preset; 0xFFFFFF, the
    // widest 24-bit value, is taken.
    EXPECT_FALSE(counter.SetPreset(0x1000000));
    EXPECT_EQ(counter.GetPreset(), 0x1000005u);
    EXPECT_TRUE(counter.SetPreset(0xFFFFFF));
    EXPECT_TRUE(counter.Setup());
    ASSERT_TRUE(counter.Start());
    EXPECT_FALSE(counter.SetPreset(5)) << "counting";
}

TEST(HarwellCounter, ControlWordKeepsNineBits)
{
    RecordingCamac camac;
    // 0xFFFF is kept as its low nine bits, 0x1FF.
    HarwellCounter counter("Harwell", camac, N, 0, 0xFFFF, false);
    EXPECT_EQ(counter.getControlWord(), 0x1FF);
    // The module is a single counter of dimension 1, named by the constructor's name.
    EXPECT_EQ(counter.getCounterNo(), 1);
    EXPECT_EQ(counter.getDimensions(), std::vector<int>{1});
    EXPECT_EQ(counter.getNames(), std::vector<std::string>{"Harwell"});
    // Construction sends no bus commands.
    EXPECT_TRUE(camac.calls.empty());
}

// A failed read after the stop leaves no marker among the stored counts: the next poll
// reads the stopped module again, and only then serves the counts without commands.
TEST(HarwellCounter, FailedFinalReadIsReadAgainFromTheStoppedModule)
{
    RecordingCamac camac;
    // The LAM test answers Q, so the first poll ends the run; the reads fail once and then give
    // 400.
    camac.answer(N, 0, 8, Q_ONLY);
    camac.answerSequence(N, 0, 0, {NO_Q, {2, 400}});
    HarwellCounter counter("Harwell", camac, N, 1000, HarwellCounter::A1C, true);
    ASSERT_TRUE(counter.Setup());
    ASSERT_TRUE(counter.Start());
    unsigned int count = 7;
    bool finished = false;
    // The stop goes through but the read fails, so the poll reports finished, drops to IDLE and
    // leaves count untouched.
    EXPECT_FALSE(counter.GetCounts(&count, nullptr, finished));
    EXPECT_TRUE(finished);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(counter.getState(), Scaler::IDLE);

    camac.clearCalls();
    // Only a read is sent, with no end test or stop, and it gives 1000 - 400 = 600.
    EXPECT_TRUE(counter.GetCounts(&count, nullptr, finished));
    EXPECT_EQ(count, 600u);
    EXPECT_EQ(camac.calls, (Calls{R(N, 0, 0)}));
    camac.clearCalls();
    // The counts are now stored and are served without any commands.
    EXPECT_TRUE(counter.GetCounts(&count, nullptr, finished));
    EXPECT_EQ(count, 600u);
    EXPECT_TRUE(camac.calls.empty());
}

} // namespace
