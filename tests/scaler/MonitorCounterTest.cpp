/*
 * Tests Scaler::MonitorCounter against RecordingCamac, which records each call as C (control), W
 * (write) or R (read) and answers it with a scripted reply, a default or a responder.
 * Parameterised tables fix the exact commands that SetupHW, StartHW, StopHW, isFinishedHW and the
 * destructor send for each mix of preset kind, intensity check and LAM use, and how ReadCountsHW
 * combines the words it reads. Further tests cover failure: retried reads, markers in place of
 * counts, operations that end at the first lost transfer, selectors and setters refused outside
 * their rules, and presets too wide for their register.
 */
#include "scaler/MonitorCounter.h"
#include "tests/support/RecordingCamac.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Scaler::MonitorCounter;
using Calls = std::vector<CamacCall>;

constexpr unsigned N = 8;
// Marker a read gives when the module never answered with X and Q.
constexpr unsigned long FAILED = 0xFFFFFFFFFFFFFFFEul;
// What readLL gives for a selector it cannot read, with no command sent.
constexpr unsigned long ALL_ONES = 0xFFFFFFFFFFFFFFFFul;
// A reply whose transfer failed; the next has X but no Q (1 is X alone, 3 carries X and Q).
const RecordingCamac::Reply LOST{0, 0, true};
const RecordingCamac::Reply X_ONLY{1, 0, false};

// opMode true selects the count preset (A3/A4), false the time preset (A5); stopOnLow lets the
// intensity flag end a run polled without LAM; lamUse makes setup enable the module and part LAMs.
struct Config {
    bool opMode;
    bool intensityOn;
    bool stopOnLow;
    bool lamUse;
};

MonitorCounter make(Camac& camac, const Config& c, unsigned long preset)
{
    // Level 5 and repeat count 7 are fixed, so the intensity word in every table is 0x70005.
    return MonitorCounter("Monitor", camac, N, c.opMode, preset, c.intensityOn, 5, 7, c.stopOnLow, c.lamUse);
}

struct SequenceCase {
    const char* name;
    Config config;
    unsigned long preset;
    Calls setup;
    Calls stop;
    // Tests isFinishedHW sends when all of them answer without Q: the module LAM alone with LAM
    // use, otherwise the preset flag, then the intensity flag when it may stop the run.
    Calls finishedWithoutPresetFlag;
};
void PrintTo(const SequenceCase& c, std::ostream* os)
{
    *os << c.name;
}

class MonitorSequences : public testing::TestWithParam<SequenceCase> {};

TEST_P(MonitorSequences, HardwareOperationsIssueTheModuleCommands)
{
    const SequenceCase& c = GetParam();
    RecordingCamac camac;
    {
        auto monitor = make(camac, c.config, c.preset);
        EXPECT_TRUE(monitor.SetupHW());
        EXPECT_EQ(camac.calls, c.setup);

        camac.clearCalls();
        EXPECT_TRUE(monitor.StartHW());
        // Start is the same single command in every case.
        EXPECT_EQ(camac.calls, (Calls{C(N, 0, 26)}));

        camac.clearCalls();
        EXPECT_TRUE(monitor.StopHW());
        EXPECT_EQ(camac.calls, c.stop);

        // The preset flag (or the module LAM) answers without Q: the run goes on.
        camac.clearCalls();
        // X-only answers make each test say not finished, so isFinishedHW goes through every test
        // it would try.
        camac.answer(N, c.config.opMode ? 3 : 5, 27, X_ONLY);
        camac.answer(N, 0, 8, X_ONLY);
        camac.answer(N, 6, 27, X_ONLY);
        EXPECT_FALSE(monitor.isFinishedHW());
        EXPECT_EQ(camac.calls, c.finishedWithoutPresetFlag);
        camac.clearCalls();
    }
    // With LAM use the destructor disables the active preset part and, with intensity on, A6 as
    // well.
    const unsigned p = c.config.opMode ? 3 : 5;
    Calls disable;
    if (c.config.lamUse) {
        disable.push_back(C(N, p, 24));
        if (c.config.intensityOn)
            disable.push_back(C(N, 6, 24));
    }
    EXPECT_EQ(camac.calls, disable) << "destructor";
}

// A count preset of 0x123456789 goes as 0x123 to A4 and then 0x456789 to A3; a time preset takes
// A5 alone. Without LAM use the enables are left out, and the flags are still cleared.
const SequenceCase sequenceCases[] = {
    {"ScanToolTimePresetIntensityLam",
     {false, true, true, true},
     60,
     {W(N, 11, 17, 2), W(N, 6, 16, 0x70005), W(N, 5, 16, 60), C(N, 1, 9), C(N, 11, 26), C(N, 5, 26), C(N, 6, 26),
      C(N, 6, 10), C(N, 5, 10)},
     {C(N, 0, 24), C(N, 6, 10), C(N, 5, 10), C(N, 11, 24)},
     {C(N, 0, 8)}},
    {"CountPresetLamNoIntensity",
     {true, false, false, true},
     0x123456789,
     {W(N, 11, 17, 1), W(N, 4, 16, 0x123), W(N, 3, 16, 0x456789), C(N, 1, 9), C(N, 11, 26), C(N, 3, 26), C(N, 3, 10)},
     {C(N, 0, 24), C(N, 3, 10), C(N, 11, 24)},
     {C(N, 0, 8)}},
    {"CountPresetIntensityWarnsOnlyLam",
     {true, true, false, true},
     1000,
     {W(N, 11, 17, 1), W(N, 6, 16, 0x70005), W(N, 4, 16, 0), W(N, 3, 16, 1000), C(N, 1, 9), C(N, 11, 26), C(N, 3, 26),
      C(N, 6, 10), C(N, 3, 10)},
     {C(N, 0, 24), C(N, 6, 10), C(N, 3, 10), C(N, 11, 24)},
     {C(N, 0, 8)}},
    {"TimePresetNoIntensityNoLam",
     {false, false, true, false},
     10,
     {W(N, 11, 17, 2), W(N, 5, 16, 10), C(N, 1, 9), C(N, 5, 10)},
     {C(N, 0, 24), C(N, 5, 10)},
     {C(N, 5, 27)}},
    {"TimePresetIntensityStopsNoLam",
     {false, true, true, false},
     10,
     {W(N, 11, 17, 2), W(N, 6, 16, 0x70005), W(N, 5, 16, 10), C(N, 1, 9), C(N, 6, 10), C(N, 5, 10)},
     {C(N, 0, 24), C(N, 6, 10), C(N, 5, 10)},
     {C(N, 5, 27), C(N, 6, 27)}},
    {"CountPresetIntensityWarnsOnlyNoLam",
     {true, true, false, false},
     10,
     {W(N, 11, 17, 1), W(N, 6, 16, 0x70005), W(N, 4, 16, 0), W(N, 3, 16, 10), C(N, 1, 9), C(N, 6, 10), C(N, 3, 10)},
     {C(N, 0, 24), C(N, 6, 10), C(N, 3, 10)},
     {C(N, 3, 27)}},
};

INSTANTIATE_TEST_SUITE_P(Table, MonitorSequences, testing::ValuesIn(sequenceCases),
                         [](const testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

TEST(MonitorCounter, FinishedOnPresetFlagOrLowIntensityWithoutLam)
{
    RecordingCamac camac;
    auto monitor = make(camac, {false, true, true, false}, 10);
    // The default answer carries Q, so the preset flag alone ends the run; once it answers without
    // Q the intensity flag is asked, because stopOnLow is set.
    EXPECT_TRUE(monitor.isFinishedHW()) << "preset flag answers Q";
    EXPECT_EQ(camac.calls, (Calls{C(N, 5, 27)}));
    camac.answer(N, 5, 27, X_ONLY);
    EXPECT_TRUE(monitor.isFinishedHW()) << "intensity flag answers Q";
}

// Each step's failure ends the operation at once, with the commands so far issued.
TEST(MonitorCounter, FailedCommandEndsSetupAndStopAtOnce)
{
    const Config scanTool{false, true, true, true};
    // The scan tool row's expected sequences give the order in which the commands are issued.
    const Calls setup = sequenceCases[0].setup;
    const Calls stop = sequenceCases[0].stop;
    struct Op {
        const char* name;
        const Calls& sequence;
        std::function<bool(MonitorCounter&)> run;
    } ops[] = {{"SetupHW", setup, [](MonitorCounter& m) { return m.SetupHW(); }},
               {"StopHW", stop, [](MonitorCounter& m) { return m.StopHW(); }}};
    for (const Op& op : ops) {
        // For each position in the sequence only that command is lost, and the recorded calls must
        // stop right after it.
        for (std::size_t failing = 0; failing < op.sequence.size(); ++failing) {
            SCOPED_TRACE(testing::Message() << op.name << " failing at command " << failing);
            RecordingCamac camac;
            auto monitor = make(camac, scanTool, 60);
            std::size_t index = 0;
            // index counts every call, so the failure falls on the command at position failing.
            camac.setResponder([&](const CamacCall&) { return index++ == failing ? LOST : RecordingCamac::Reply{}; });
            EXPECT_FALSE(op.run(monitor));
            EXPECT_EQ(camac.calls, Calls(op.sequence.begin(), op.sequence.begin() + failing + 1));
            // Removes the responder and resets the default before the counter is destroyed at the
            // end of the iteration.
            camac.setResponder({});
            camac.setDefault({});
        }
    }
}

TEST(MonitorCounter, ControlsNeedXPresetWritesAndTestsNeedXAndQ)
{
    RecordingCamac camac;
    // With X but no Q everywhere, setup gets past the control and intensity writes but fails at
    // the preset write: preset writes need Q, other writes and controls only X.
    camac.setDefault(X_ONLY);
    auto monitor = make(camac, {false, true, true, true}, 60);
    EXPECT_FALSE(monitor.SetupHW());
    EXPECT_EQ(camac.calls.back(), W(N, 5, 16, 60)) << "gets as far as the preset write";
    EXPECT_TRUE(monitor.StopHW());
    EXPECT_TRUE(monitor.StartHW());
    // Tests need Q as well, so an answer without it reads as not finished.
    EXPECT_FALSE(monitor.isFinishedHW());
    EXPECT_TRUE(monitor.writeLL(MonitorCounter::INTENSITY, 0x70005));
    EXPECT_FALSE(monitor.writeLL(MonitorCounter::TIME_PRESET, 5));
}

struct ReadCase {
    const char* name;
    bool opMode;
    unsigned long preset;
    unsigned a1, a2;        // monitor words
    unsigned lowWord, high; // active preset register: A3/A4 or A5
    unsigned long monitorCount;
    double remaining;
    unsigned long elapsed;
};
void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

class MonitorReads : public testing::TestWithParam<ReadCase> {};

TEST_P(MonitorReads, CombinesWordsAndDerivesElapsedFromTheRemainingPreset)
{
    const ReadCase& c = GetParam();
    RecordingCamac camac;
    // Each word answers with X and Q and the case's data; which preset register is asked depends
    // on opMode.
    camac.answer(N, 1, 0, {3, c.a1});
    camac.answer(N, 2, 0, {3, c.a2});
    camac.answer(N, c.opMode ? 3 : 5, 0, {3, c.lowWord});
    camac.answer(N, 4, 0, {3, c.high});
    auto monitor = make(camac, {c.opMode, false, false, false}, c.preset);

    unsigned long values[2] = {};
    double remaining = -1.0;
    ASSERT_TRUE(monitor.ReadCountsHW(values, &remaining));
    EXPECT_EQ(values[0], c.monitorCount);
    EXPECT_EQ(values[1], c.elapsed);
    EXPECT_EQ(remaining, c.remaining);
    const Calls expected =
        c.opMode ? Calls{R(N, 1, 0), R(N, 2, 0), R(N, 3, 0), R(N, 4, 0)} : Calls{R(N, 1, 0), R(N, 2, 0), R(N, 5, 0)};
    EXPECT_EQ(camac.calls, expected);

    // The final read after a stop gives the same elapsed value.
    unsigned long final[2] = {};
    // nullptr is accepted for remaining, and the same scripted answers must give the same elapsed
    // value.
    ASSERT_TRUE(monitor.ReadCountsHW(final, nullptr));
    EXPECT_EQ(final[1], c.elapsed);
}

// TimeRunning: 0x10 + (0x001 << 24) = 16777232 counts and 10 of 60 seconds left, so 50 elapsed. A5
// at 0xFFFFFF means run out: 0 left, 60 elapsed. Only 24 bits of the low words and 12 of A2 count,
// so 0xFFF001 reads as 1. More left than the preset gives 0 elapsed, not a wrapped value. In count
// mode A4:A3 = 0x001:0x000001 leaves 0x1000001; run out needs both words all ones, so a low word
// of 0xFFFFFF alone still leaves 16777215.
const ReadCase readCases[] = {
    {"TimeRunning", false, 60, 0x000010, 0x001, 10, 0, 16777232, 10.0, 50},
    {"TimeRunOut", false, 60, 5, 0, 0xFFFFFF, 0, 5, 0.0, 60},
    {"TimeHighBitsOfWordsIgnored", false, 60, 0xFF000010, 0xFFF001, 0xFF00000A, 0, 16777232, 10.0, 50},
    {"TimeZeroLeft", false, 60, 0, 0, 0, 0, 0, 0.0, 60},
    {"TimeMoreLeftThanPreset", false, 60, 0, 0, 70, 0, 0, 70.0, 0},
    {"CountRunning", true, 0x123456789, 0xFFFFFF, 0xFFF, 0x000001, 0x001, 0xFFFFFFFFF, 16777217.0,
     0x123456789 - 0x1000001},
    {"CountRunOut", true, 0x123456789, 0x456789, 0x123, 0xFFFFFF, 0xFFF, 0x123456789, 0.0, 0x123456789},
    {"CountLowWordAllOnesIsNotRunOut", true, 0x2000000, 0, 0, 0xFFFFFF, 0, 0, 16777215.0, 0x2000000 - 0xFFFFFF},
};

INSTANTIATE_TEST_SUITE_P(Table, MonitorReads, testing::ValuesIn(readCases),
                         [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(MonitorCounter, ReadsAreTriedTenTimes)
{
    struct Case {
        const char* name;
        std::vector<RecordingCamac::Reply> a1;
        unsigned long expected;
        std::size_t a1Calls;
    } cases[] = {
        {"NineFailuresThenGood", {LOST, LOST, LOST, LOST, LOST, X_ONLY, LOST, LOST, LOST, {3, 7}}, 7, 10},
        {"TenFailures", {LOST}, FAILED, 10},
        {"QMissingCountsAsFailure", {X_ONLY}, FAILED, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCamac camac;
        // Replies go to the A1 reads in turn, and a single reply answers every try. An X-only
        // answer fails like a lost one, so only the tenth reply, with X and Q, gives 7.
        camac.answerSequence(N, 1, 0, c.a1);
        auto monitor = make(camac, {false, false, false, false}, 60);
        EXPECT_EQ(monitor.readLL(MonitorCounter::MONITOR), c.expected);
        EXPECT_EQ(std::count(camac.calls.begin(), camac.calls.end(), R(N, 1, 0)), static_cast<long>(c.a1Calls));
        // A2 is read once after A1 succeeds, and not at all when A1 gives up after ten tries.
        EXPECT_EQ(std::count(camac.calls.begin(), camac.calls.end(), R(N, 2, 0)), c.expected == FAILED ? 0 : 1);
    }
}

TEST(MonitorCounter, FailingReadsGiveMarkersNeverCounts)
{
    constexpr unsigned long good = 1234 + (1234ul << 24);
    struct Case {
        const char* name;
        unsigned failingA;
        unsigned long monitor;
    } cases[] = {{"MonitorLow", 1, FAILED}, {"MonitorHigh", 2, FAILED}, {"TimePreset", 5, good}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCamac camac;
        // Every word reads 1234 with X and Q unless the case loses it, so a good monitor value is
        // 1234 + (1234 << 24).
        camac.setDefault({3, 1234});
        camac.answer(N, c.failingA, 0, LOST);
        auto monitor = make(camac, {false, false, false, false}, 60);
        unsigned long values[2] = {1, 1};
        double remaining = -1.0;
        // Losing A5 still leaves the monitor count but puts the marker in elapsed; any failure
        // makes the call false and leaves remaining untouched.
        EXPECT_FALSE(monitor.ReadCountsHW(values, &remaining));
        EXPECT_EQ(values[0], c.monitor);
        EXPECT_EQ(values[1], FAILED);
        EXPECT_EQ(remaining, -1.0);
    }
    RecordingCamac camac;
    // In count mode a lost low preset word marks the count preset read, while the time preset, not
    // in use, reads 0.
    camac.answer(N, 3, 0, LOST);
    auto monitor = make(camac, {true, false, false, false}, 60);
    EXPECT_EQ(monitor.readLL(MonitorCounter::COUNT_PRESET), FAILED);
    EXPECT_EQ(monitor.readLL(MonitorCounter::TIME_PRESET), 0u);
}

TEST(MonitorCounter, SelectorsOutsideAnOperationSendNothing)
{
    RecordingCamac camac;
    auto monitor = make(camac, {false, true, true, true}, 60);
    using M = MonitorCounter;
    // 17 names no mode, so it joins the refused selectors.
    const auto bogus = static_cast<M::MODES>(17);
    for (M::MODES which : {M::MODULE, M::INTENSITY, M::CONTROL, bogus})
        EXPECT_EQ(monitor.readLL(which), ALL_ONES);
    for (M::MODES which : {M::MODULE, M::MONITOR, M::CONTROL, bogus})
        EXPECT_FALSE(monitor.writeLL(which, 1));
    for (M::MODES which : {M::MONITOR, M::CONTROL, bogus})
        EXPECT_FALSE(monitor.testLAM(which));
    for (M::MODES which : {M::MODULE, M::MONITOR, M::CONTROL, bogus})
        EXPECT_FALSE(monitor.clearLAM(which));
    for (M::MODES which : {M::MONITOR, bogus})
        EXPECT_FALSE(monitor.enableDisable(which, true));
    for (M::MODES which : {M::MODULE, M::MONITOR, M::CONTROL, bogus})
        EXPECT_FALSE(monitor.testLFlag(which));
    // None of the refusals reaches the crate.
    EXPECT_TRUE(camac.calls.empty());
}

TEST(MonitorCounter, PartOperationsAddressTheirSubaddress)
{
    RecordingCamac camac;
    auto monitor = make(camac, {false, false, false, false}, 60);
    using M = MonitorCounter;
    EXPECT_TRUE(monitor.testLAM(M::INTENSITY));
    EXPECT_TRUE(monitor.clearLAM(M::COUNT_PRESET));
    EXPECT_TRUE(monitor.enableDisable(M::CONTROL, false));
    EXPECT_TRUE(monitor.enableDisable(M::TIME_PRESET, true));
    EXPECT_TRUE(monitor.testLFlag(M::TIME_PRESET));
    EXPECT_TRUE(monitor.writeLL(M::COUNT_PRESET, 0xFFFFFFFFF));
    // INTENSITY maps to A6, COUNT_PRESET to A3 and TIME_PRESET to A5; enabling or disabling
    // CONTROL addresses the module enable at A11, and a 36-bit count preset is written high word
    // first.
    EXPECT_EQ(camac.calls, (Calls{C(N, 6, 8), C(N, 3, 10), C(N, 11, 24), C(N, 5, 26), C(N, 5, 27), W(N, 4, 16, 0xFFF),
                                  W(N, 3, 16, 0xFFFFFF)}));
}

// Brings a counter to a state through the framework, the fake answering X and Q.
void reach(MonitorCounter& monitor, int state)
{
    // IDLE needs nothing, ARMED comes from Setup and COUNTING from Setup then Start; a failing
    // ASSERT_TRUE here returns from this helper only.
    if (state != Scaler::IDLE) {
        ASSERT_TRUE(monitor.Setup());
    }
    if (state == Scaler::COUNTING) {
        ASSERT_TRUE(monitor.Start());
    }
}

TEST(MonitorCounter, SettersFollowTheirStateRules)
{
    using M = MonitorCounter;
    struct Case {
        const char* name;
        std::function<bool(M&)> set;
        // Accepted per state: mode and intensity only while idle, the same LAM use in any state
        // but a change only while idle, the preset while idle or armed.
        bool idle, armed, counting;
    } cases[] = {
        {"ChangeOpModeSame", [](M& m) { return m.ChangeOpMode(false); }, true, false, false},
        {"ChangeOpModeOther", [](M& m) { return m.ChangeOpMode(true); }, true, false, false},
        {"SetIntensityParameters", [](M& m) { return m.SetIntensityParameters(true, 9, 3, false); }, true, false,
         false},
        {"SetLAMUseSame", [](M& m) { return m.SetLAMUse(true); }, true, true, true},
        {"SetLAMUseOther", [](M& m) { return m.SetLAMUse(false); }, true, false, false},
        {"SetPreset", [](M& m) { return m.SetPreset(30); }, true, true, false},
    };
    for (const Case& c : cases) {
        const std::pair<int, bool> states[] = {
            {Scaler::IDLE, c.idle}, {Scaler::ARMED, c.armed}, {Scaler::COUNTING, c.counting}};
        for (auto [state, expected] : states) {
            SCOPED_TRACE(testing::Message() << c.name << " in state " << state);
            RecordingCamac camac;
            auto monitor = make(camac, {false, true, true, true}, 60);
            reach(monitor, state);
            camac.clearCalls();
            EXPECT_EQ(c.set(monitor), expected);
            // Only a preset set while armed reaches the module at once; every other accepted
            // setter only stores its value.
            const bool armedPresetWrite = state == Scaler::ARMED && std::string(c.name) == "SetPreset";
            EXPECT_EQ(camac.calls, armedPresetWrite ? Calls{W(N, 5, 16, 30)} : Calls{});
            // No setter changes the state.
            EXPECT_EQ(monitor.getState(), state);
            camac.clearCalls();
        }
    }
}

TEST(MonitorCounter, SettersStoreWhatTheyAccept)
{
    RecordingCamac camac;
    auto monitor = make(camac, {false, true, true, true}, 60);
    EXPECT_EQ(monitor.getIntensityWord(), 0x70005u);
    EXPECT_EQ(monitor.getLevel(), 5);
    EXPECT_EQ(monitor.getRepeatCount(), 7);

    // Repeat count 16 keeps its low four bits, 0, so the word is the level 100 alone.
    EXPECT_TRUE(monitor.SetIntensityParameters(true, 100, 16, true));
    EXPECT_EQ(monitor.getIntensityWord(), 100u) << "repeat count keeps four bits";
    // With intensity off the word is 0 whatever level and repeat count are given.
    EXPECT_TRUE(monitor.SetIntensityParameters(false, 100, 3, false));
    EXPECT_EQ(monitor.getIntensityWord(), 0u);
    EXPECT_FALSE(monitor.getStopOnLowIntensity());

    EXPECT_TRUE(monitor.ChangeOpMode(true));
    EXPECT_TRUE(monitor.getOpMode());
    EXPECT_TRUE(monitor.SetLAMUse(false));
    EXPECT_FALSE(monitor.getLAMUse());
    // Setters on an idle counter send nothing.
    EXPECT_TRUE(camac.calls.empty());
}

TEST(MonitorCounter, ArmedPresetGoesToTheModuleAtOnce)
{
    struct Case {
        const char* name;
        bool opMode;
        unsigned long value;
        bool accepted;
        Calls writes;
    } cases[] = {
        {"Count36Bits", true, 0x123456789, true, {W(N, 4, 16, 0x123), W(N, 3, 16, 0x456789)}},
        {"Time24Bits", false, 0x456789, true, {W(N, 5, 16, 0x456789)}},
        {"TimeWidestTheRegisterHolds", false, 0xFFFFFF, true, {W(N, 5, 16, 0xFFFFFF)}},
        {"TimeOneAboveTheRegisterIsRefused", false, 0x1000000, false, {}},
        {"CountWidestTheRegisterHolds", true, 0xFFFFFFFFF, true, {W(N, 4, 16, 0xFFF), W(N, 3, 16, 0xFFFFFF)}},
        {"TimeTooWideIsRefused", false, 0x123456789, false, {}},
        {"NegativeTimeFromASignedInputIsRefused", false, static_cast<unsigned long>(-5L), false, {}},
        {"CountTooWideIsRefused", true, 0x1000000000, false, {}},
    };
    // Time presets hold 24 bits, up to 0xFFFFFF, and count presets 36, up to 0xFFFFFFFFF; -5 cast
    // to unsigned long lies far above both.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCamac camac;
        auto monitor = make(camac, {c.opMode, false, false, false}, 60);
        ASSERT_TRUE(monitor.Setup());
        camac.clearCalls();
        EXPECT_EQ(monitor.SetPreset(c.value), c.accepted);
        EXPECT_EQ(camac.calls, c.writes);
        // A refused preset keeps the 60 given at construction.
        EXPECT_EQ(monitor.GetPreset(), c.accepted ? c.value : 60u);
    }
    RecordingCamac camac;
    auto monitor = make(camac, {false, false, false, false}, 60);
    ASSERT_TRUE(monitor.Setup());
    // A lost preset write makes SetPreset fail and keeps the stored preset.
    camac.answer(N, 5, 16, LOST);
    EXPECT_FALSE(monitor.SetPreset(30));
    EXPECT_EQ(monitor.GetPreset(), 60u) << "a failed write keeps the old preset";
    EXPECT_FALSE(monitor.ChangeOpMode(false)) << "armed";
}

// A preset the register cannot hold must not be cut to its width on the way in.
TEST(MonitorCounter, SetupLoadsTheWidestPresetAndRefusesOneMore)
{
    struct Case {
        const char* name;
        bool opMode;
        unsigned long preset;
        bool accepted;
        Calls setup;
    } cases[] = {
        {"TimeWidest", false, 0xFFFFFF, true, {W(N, 11, 17, 2), W(N, 5, 16, 0xFFFFFF), C(N, 1, 9), C(N, 5, 10)}},
        {"TimeOneMore", false, 0x1000000, false, {W(N, 11, 17, 2)}},
        {"CountWidest", true, 0xFFFFFFFFF, true,
         {W(N, 11, 17, 1), W(N, 4, 16, 0xFFF), W(N, 3, 16, 0xFFFFFF), C(N, 1, 9), C(N, 3, 10)}},
        {"CountOneMore", true, 0x1000000000, false, {W(N, 11, 17, 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCamac camac;
        auto monitor = make(camac, {c.opMode, false, false, false}, 60);
        // The idle setter applies the same width check without touching the crate.
        EXPECT_EQ(monitor.SetPreset(c.preset), c.accepted) << "idle";
        auto built = make(camac, {c.opMode, false, false, false}, c.preset);
        // Setup writes the control register first and stops before a preset that does not fit, so
        // that one write is all that is recorded.
        EXPECT_EQ(built.SetupHW(), c.accepted);
        EXPECT_EQ(camac.calls, c.setup);
    }
}

TEST(MonitorCounter, DestructorRetriesLamDisablingElevenTimes)
{
    RecordingCamac camac;
    // With every transfer lost, each enabled part's disable is tried eleven times, and each part
    // that stays enabled prints one error line.
    camac.setDefault(LOST);
    testing::internal::CaptureStderr();
    {
        auto monitor = make(camac, {false, true, true, true}, 60);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    Calls expected(11, C(N, 5, 24));
    expected.insert(expected.end(), 11, C(N, 6, 24));
    EXPECT_EQ(camac.calls, expected);
    const std::string line = "Error: MonitorCounter::~MonitorCounter: communication trouble!\n";
    EXPECT_EQ(err, line + line);

    RecordingCamac quiet;
    // The third try answers with X, enough for a control, so the retries stop there and nothing is
    // printed; intensity is off, so only A5 is disabled.
    quiet.answerSequence(N, 5, 24, {LOST, LOST, X_ONLY});
    testing::internal::CaptureStderr();
    {
        auto monitor = make(quiet, {false, false, true, true}, 60);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(quiet.calls, Calls(3, C(N, 5, 24)));
}

TEST(MonitorCounter, DeadCrateFailsEveryStep)
{
    RecordingCamac camac;
    camac.setDefault(LOST);
    auto monitor = make(camac, {false, true, true, true}, 60);
    // Every step fails: GetCounts leaves the marker in the monitor slot, and the state never
    // leaves IDLE.
    EXPECT_FALSE(monitor.Setup());
    EXPECT_FALSE(monitor.Start());
    EXPECT_FALSE(monitor.SetupHW());
    EXPECT_FALSE(monitor.StartHW());
    EXPECT_FALSE(monitor.StopHW());
    EXPECT_FALSE(monitor.isFinishedHW());
    unsigned long values[2] = {};
    bool finished = false;
    EXPECT_FALSE(monitor.GetCounts(values, nullptr, finished));
    EXPECT_EQ(values[0], FAILED);
    EXPECT_FALSE(monitor.Stop(values));
    EXPECT_EQ(monitor.getState(), Scaler::IDLE);
    // Resets the default before the counter is destroyed at the end of the test.
    camac.setDefault({});
}

TEST(MonitorCounter, ReadIntoNothingIsRefused)
{
    RecordingCamac camac;
    auto monitor = make(camac, {false, false, false, false}, 60);
    // Null value arrays are refused before any command.
    EXPECT_FALSE(monitor.ReadCountsHW(nullptr, nullptr));
    bool finished = false;
    EXPECT_FALSE(monitor.GetCounts(nullptr, nullptr, finished));
    // After changeCounterNo(1, {1}) the counter takes a one-value array, which ReadCountsHW
    // refuses because it fills two.
    EXPECT_TRUE(monitor.changeCounterNo(1, {1}));
    unsigned long one[1] = {};
    EXPECT_FALSE(monitor.ReadCountsHW(one, nullptr)) << "two values do not fit a one-value counter";
    EXPECT_TRUE(camac.calls.empty());
}

} // namespace
