/*
 * Drives RTCCounter against a RecordingCamac that logs each crate call and answers with the
 * replies set for it. The tests check the mapping from division factor to divisor code and one-hot
 * bits, the exact command sequences of setup, start, stop and the finished test for each preset
 * and LAM combination, and how a count and the remaining time come from the 16-bit read word. They
 * also cover which failed replies end an operation early, and that construction alone sends
 * nothing.
 */
#include "scaler/RTCCounter.h"
#include "tests/support/RecordingCamac.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using Scaler::RTCCounter;
using Calls = std::vector<CamacCall>;

// Station used by every timer in these tests; the three replies below are reused as canned
// answers.
constexpr unsigned N = 11;
const RecordingCamac::Reply NO_Q{1, 0, false};
const RecordingCamac::Reply Q_ONLY{2, 0, false};
const RecordingCamac::Reply NOTHING{0, 0, false};

// num2div picks the largest divisor step not above the factor, and anything not positive gives
// DIV_STOP. For example, 100 and 511 both give DIV_64, while 512 gives DIV_512.
TEST(RTCCounter, DivisionFactorToCode)
{
    const struct {
        int factor;
        RTCCounter::DIVISOR code;
    } cases[] = {
        {0, RTCCounter::DIV_STOP},
        {-5, RTCCounter::DIV_STOP},
        {INT_MIN, RTCCounter::DIV_STOP},
        {1, RTCCounter::DIV_1},
        {7, RTCCounter::DIV_1},
        {8, RTCCounter::DIV_8},
        {63, RTCCounter::DIV_8},
        {64, RTCCounter::DIV_64},
        {100, RTCCounter::DIV_64},
        {511, RTCCounter::DIV_64},
        {512, RTCCounter::DIV_512},
        {4095, RTCCounter::DIV_512},
        {4096, RTCCounter::DIV_4096},
        {32767, RTCCounter::DIV_4096},
        {32768, RTCCounter::DIV_32768},
        {262143, RTCCounter::DIV_32768},
        {262144, RTCCounter::DIV_262144},
        {1000000, RTCCounter::DIV_262144},
        {INT_MAX, RTCCounter::DIV_262144},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RTCCounter::num2div(c.factor), c.code) << c.factor;
}

// The loop relies on the codes from DIV_STOP to DIV_262144 being consecutive from 0, with DIV_STOP
// stored as 0 and each other code as a single bit. Reading back, a single valid bit gives its
// code, while 0, two bits (3) or a bit outside the table (128, 0x8000) give DIV_STOP. None of this
// touches the crate.
TEST(RTCCounter, DivisorBitsAreOneHotAndReadBack)
{
    RecordingCamac camac;
    const unsigned short oneHot[] = {0, 1, 2, 4, 8, 16, 32, 64};
    for (int code = RTCCounter::DIV_STOP; code <= RTCCounter::DIV_262144; ++code) {
        RTCCounter timer("RTC", camac, N, 0, static_cast<RTCCounter::DIVISOR>(code), false);
        EXPECT_EQ(timer.getDivisorBits(), oneHot[code]) << code;
        EXPECT_EQ(timer.GetFrequencyDivisor(), code);
    }
    RTCCounter timer("RTC", camac, N, 0, RTCCounter::DIV_1, false);
    const struct {
        unsigned short bits;
        RTCCounter::DIVISOR code;
    } stored[] = {{64, RTCCounter::DIV_262144}, {3, RTCCounter::DIV_STOP},      {0, RTCCounter::DIV_STOP},
                  {128, RTCCounter::DIV_STOP},  {0x8000, RTCCounter::DIV_STOP}, {16, RTCCounter::DIV_4096}};
    for (const auto& s : stored) {
        timer.setDivisorBits(s.bits);
        EXPECT_EQ(timer.GetFrequencyDivisor(), s.code) << s.bits;
    }
    EXPECT_TRUE(camac.calls.empty());
}

// Expected call lists for each hardware operation of one timer configuration.
struct SequenceCase {
    const char* name;
    unsigned short preset;
    RTCCounter::DIVISOR division;
    bool lamUse;
    Calls setup, start, stop, finished;
};
// Makes gtest print the case name rather than the struct's bytes.
void PrintTo(const SequenceCase& c, std::ostream* os)
{
    *os << c.name;
}

class RTCSequences : public testing::TestWithParam<SequenceCase> {};

// Calls are cleared before each step, so each list holds only that operation's commands. Steps run
// in order on the same timer.
TEST_P(RTCSequences, HardwareOperationsIssueTheModuleCommands)
{
    const SequenceCase& c = GetParam();
    RecordingCamac camac;
    RTCCounter timer("RTC", camac, N, c.preset, c.division, c.lamUse);
    EXPECT_TRUE(timer.SetupHW());
    EXPECT_EQ(camac.calls, c.setup);
    const struct {
        const char* name;
        bool (RTCCounter::*op)();
        const Calls& expected;
    } steps[] = {{"StartHW", &RTCCounter::StartHW, c.start},
                 {"StopHW", &RTCCounter::StopHW, c.stop},
                 {"isFinishedHW", &RTCCounter::isFinishedHW, c.finished}};
    for (const auto& step : steps) {
        camac.clearCalls();
        (timer.*step.op)();
        EXPECT_EQ(camac.calls, step.expected) << step.name;
    }
}

// A stop of a preset-free run asks first whether the timer ran full (see StopHW).
const SequenceCase sequenceCases[] = {
    {"PresetWithLam",
     1000,
     RTCCounter::DIV_4096,
     true,
     {C(N, 0, 26), W(N, 1, 16, 16)},
     {W(N, 0, 16, 1000)},
     {W(N, 1, 16, 0), C(N, 0, 10), C(N, 0, 24)},
     {C(N, 0, 8)}},
    {"PresetWithoutLam",
     1000,
     RTCCounter::DIV_1,
     false,
     {W(N, 1, 16, 1)},
     {W(N, 0, 16, 1000)},
     {W(N, 1, 16, 0)},
     {C(N, 0, 27)}},
    {"PresetZeroWithLam",
     0,
     RTCCounter::DIV_STOP,
     true,
     {C(N, 0, 26), W(N, 1, 16, 0)},
     {C(N, 0, 28)},
     {W(N, 1, 16, 0), C(N, 0, 8), C(N, 0, 10), C(N, 0, 24)},
     {C(N, 0, 8)}},
    {"PresetZeroWithoutLam",
     0,
     RTCCounter::DIV_64,
     false,
     {W(N, 1, 16, 4)},
     {C(N, 0, 28)},
     {W(N, 1, 16, 0), C(N, 0, 27)},
     {C(N, 0, 27)}},
};

// The divisor write in each setup is the one-hot bits: DIV_4096 gives 16, DIV_1 gives 1, DIV_64
// gives 4 and DIV_STOP gives 0. With LAM, setup sends one more command first. A preset of 0 starts
// with a different command from the preset write, and the finished test uses a different command
// with LAM than without.
INSTANTIATE_TEST_SUITE_P(Table, RTCSequences, testing::ValuesIn(sequenceCases),
                         [](const testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

// With no Q on the divisor write, StopHW and SetupHW both end at that write; DIV_8 is written as
// 2.
TEST(RTCCounter, FailedDivisionWriteEndsStopAndSetup)
{
    RecordingCamac camac;
    camac.answer(N, 1, 16, NO_Q);
    RTCCounter timer("RTC", camac, N, 10, RTCCounter::DIV_8, true);
    EXPECT_FALSE(timer.StopHW());
    EXPECT_EQ(camac.calls, (Calls{W(N, 1, 16, 0)}));
    camac.clearCalls();
    EXPECT_FALSE(timer.SetupHW());
    EXPECT_EQ(camac.calls, (Calls{C(N, 0, 26), W(N, 1, 16, 2)}));
}

// Preset and raw read word, whether the run had already finished, and the count and remaining time
// expected from them.
struct ReadCase {
    const char* name;
    unsigned short preset;
    unsigned int word;
    bool finishedBefore; // isFinishedHW answered true before the read
    unsigned short count;
    double remaining;
};
void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

class RTCReads : public testing::TestWithParam<ReadCase> {};

// With a preset, remaining = 65535 − word and count = preset − remaining; for example, word 65535
// − 700 gives 700 and 300. Without one, count is the low 16 bits of the word and remaining is
// 65535 − count; for example, 0x10005 gives 5 and 65530. A run that had finished counts one more,
// or all 65535, because it passed the carry. The read sends only one command, so the finished
// answer comes from the earlier isFinishedHW.
TEST_P(RTCReads, CountIsTheTicksSinceTheStart)
{
    const ReadCase& c = GetParam();
    RecordingCamac camac;
    camac.answer(N, 0, 0, {2, c.word});
    camac.answer(N, 0, 27, c.finishedBefore ? NO_Q : Q_ONLY);
    RTCCounter timer("RTC", camac, N, c.preset, RTCCounter::DIV_1, false);
    ASSERT_EQ(timer.isFinishedHW(), c.finishedBefore);
    camac.clearCalls();
    // The marker shows that the count is overwritten.
    unsigned short count = 0xDEAD;
    double remaining = -1.0;
    ASSERT_TRUE(timer.ReadCountsHW(&count, &remaining));
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(remaining, c.remaining);
    EXPECT_EQ(camac.calls, (Calls{R(N, 0, 0)}));
}

const ReadCase readCases[] = {
    {"PresetAtStart", 1000, 65535 - 1000, false, 0, 1000.0},
    {"PresetRunning", 1000, 65535 - 700, false, 300, 700.0},
    {"PresetAtAllOnes", 1000, 65535, false, 1000, 0.0},
    {"PresetThroughTheCarry", 1000, 0, true, 1001, 65535.0},
    {"BitsAbove16Ignored", 1000, 0x7F0000 | (65535 - 700), false, 300, 700.0},
    {"NoPresetRunning", 0, 1234, false, 1234, 64301.0},
    {"NoPresetNoTick", 0, 0, false, 0, 65535.0},
    {"NoPresetRanFull", 0, 0, true, 65535, 65535.0},
    {"NoPresetAboveTheRange", 0, 0x10005, false, 5, 65530.0},
};

INSTANTIATE_TEST_SUITE_P(Table, RTCReads, testing::ValuesIn(readCases),
                         [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// Both test commands get the same reply, so only the one the timer issues decides: with LAM, a
// reply with Q means finished; without LAM, a status without Q means finished.
TEST(RTCCounter, FinishedIsTheLamOrTheStatusWithoutQ)
{
    const struct {
        bool lamUse;
        RecordingCamac::Reply reply;
        bool finished;
    } cases[] = {{true, Q_ONLY, true}, {true, NO_Q, false}, {false, Q_ONLY, false}, {false, NO_Q, true}};
    for (const auto& c : cases) {
        RecordingCamac camac;
        camac.answer(N, 0, 8, c.reply);
        camac.answer(N, 0, 27, c.reply);
        RTCCounter timer("RTC", camac, N, 10, RTCCounter::DIV_1, c.lamUse);
        EXPECT_EQ(timer.isFinishedHW(), c.finished) << c.lamUse << " " << int(c.reply.status);
    }
}

// A preset-free run that ran full reads 0 after its stop; whether it ran full is asked
// before the stop clears the LAM, also when the last poll had not seen the end.
TEST(RTCCounter, StoppedRunThatRanFullCountsTheWholeRange)
{
    // The first poll sees 40000 and not finished. The replies then change to a read of 0, with the
    // LAM and status showing whether the run ran full, and Stop must report FULL_RUN or 0 from
    // that answer rather than from the last poll.
    for (bool ranFull : {true, false}) {
        for (bool lamUse : {true, false}) {
            SCOPED_TRACE(testing::Message() << (ranFull ? "ran full" : "still running") << (lamUse ? ", LAM" : ""));
            RecordingCamac camac;
            camac.answer(N, 0, 8, NO_Q);
            camac.answer(N, 0, 27, Q_ONLY);
            camac.answer(N, 0, 0, {2, 40000});
            RTCCounter timer("RTC", camac, N, 0, RTCCounter::DIV_4096, lamUse);
            ASSERT_TRUE(timer.Setup());
            ASSERT_TRUE(timer.Start());
            unsigned short count = 0;
            bool finished = true;
            ASSERT_TRUE(timer.GetCounts(&count, nullptr, finished));
            ASSERT_FALSE(finished);
            EXPECT_EQ(count, 40000);

            camac.answer(N, 0, 0, {2, 0});
            camac.answer(N, 0, 8, ranFull ? Q_ONLY : NO_Q);
            camac.answer(N, 0, 27, ranFull ? NO_Q : Q_ONLY);
            ASSERT_TRUE(timer.Stop(&count));
            EXPECT_EQ(count, ranFull ? RTCCounter::FULL_RUN : 0);
            ASSERT_TRUE(timer.GetCounts(&count, nullptr, finished));
            EXPECT_TRUE(finished);
            EXPECT_EQ(count, ranFull ? RTCCounter::FULL_RUN : 0) << "served again";
        }
    }
}

// With no reply at all, setup ends at the divisor write and StartHW fails. A reply with only Q is
// enough for setup, start and stop. A read without Q fails and leaves the count as it was.
TEST(RTCCounter, MasksDemandQOnlyForReadsWritesAndTests)
{
    RecordingCamac camac;
    camac.setDefault(NOTHING);
    RTCCounter timer("RTC", camac, N, 0, RTCCounter::DIV_8, true);
    EXPECT_FALSE(timer.SetupHW()) << "the division write needs Q";
    EXPECT_EQ(camac.calls, (Calls{C(N, 0, 26), W(N, 1, 16, 2)}));
    EXPECT_FALSE(timer.StartHW());
    camac.setDefault(Q_ONLY);
    EXPECT_TRUE(timer.SetupHW());
    EXPECT_TRUE(timer.StartHW());
    EXPECT_TRUE(timer.StopHW());
    camac.setDefault(NO_Q);
    unsigned short count = 0;
    EXPECT_FALSE(timer.ReadCountsHW(&count, nullptr));
    EXPECT_EQ(count, 0);
}

// Construction only stores the name and preset, presenting one counter of dimension 1.
TEST(RTCCounter, ConstructionSendsNothing)
{
    RecordingCamac camac;
    RTCCounter timer("RTC", camac, N, 500, RTCCounter::DIV_512, false);
    EXPECT_EQ(timer.GetPreset(), 500);
    EXPECT_EQ(timer.getCounterNo(), 1);
    EXPECT_EQ(timer.getDimensions(), std::vector<int>{1});
    EXPECT_EQ(timer.getNames(), std::vector<std::string>{"RTC"});
    EXPECT_TRUE(camac.calls.empty());
}

} // namespace
