/*
 * Drives the base counter's life cycle through a fake device whose hardware hooks only tally their
 * calls and return flags each test sets, so the tests can see which hooks an operation reaches
 * from which state. A table of start state, operation and injected failure fixes the expected
 * result, end state and hook tallies. Each row reaches its start state through the real Setup and
 * Start before the tallies are cleared. Fixture tests then follow a run past its end: final counts
 * are kept and served without hardware until the next Setup, and a failed final read never passes
 * marker or stale counts off as good ones.
 */
#include "scaler/CamacCounter.h"
#include "tests/support/RecordingCamac.h"

#include <gtest/gtest.h>

#include <array>

namespace {

struct Calls {
    int setup = 0, start = 0, stop = 0, read = 0, finished = 0;
    // The defaulted comparison covers all five tallies, so one EXPECT_EQ checks every hook against
    // a table row at once.
    bool operator==(const Calls&) const = default;
};

// Prints the tallies in gtest failure messages, which would otherwise show the struct as raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Calls& c)
{
    return os << "{setup " << c.setup << ", start " << c.start << ", stop " << c.stop << ", read " << c.read
              << ", finished " << c.finished << "}";
}

// A device whose hardware operations only count their calls and answer as told.
class FakeCounter : public Scaler::CamacCounter<unsigned int> {
public:
    // Counter number 2 and dimensions {2} are what the ChangeCounterNo test compares against, and
    // 100 is the preset that a refused SetPreset leaves in place; the other arguments are passed
    // as they stand.
    explicit FakeCounter(Camac& camac) : CamacCounter({"fake"}, 2, {2}, camac, 5, 100, false, false) {}

    bool SetupHW() override { return answer(calls.setup, setupOk); }
    bool StartHW() override { return answer(calls.start, startOk); }
    bool StopHW() override { return answer(calls.stop, stopOk); }
    // On failure both values are overwritten with a marker before returning false, so a test can
    // tell whether the base class passes a failed read's leftovers on. On success live is copied,
    // and remaining is written only when a pointer is given, since poll() passes nullptr.
    bool ReadCountsHW(unsigned int* values, double* remaining) override
    {
        ++calls.read;
        if (!readOk) {
            values[0] = values[1] = 0xDEAD; // what a broken read might leave behind
            return false;
        }
        values[0] = live[0];
        values[1] = live[1];
        if (remaining)
            *remaining = 7.0;
        return true;
    }
    bool isFinishedHW() override { return answer(calls.finished, finishedHW); }

    Calls calls;
    bool setupOk = true, startOk = true, stopOk = true, readOk = true, finishedHW = false;
    // The counts the next successful read hands out; tests change them between polls to tell live
    // reads from stored ones.
    std::array<unsigned int, 2> live{11, 22};

private:
    // Shared by the four hooks that take no arguments: bumps the given tally and returns the
    // configured answer.
    static bool answer(int& count, bool result)
    {
        ++count;
        return result;
    }
};

using Scaler::ARMED;
using Scaler::COUNTING;
using Scaler::IDLE;

// Poll stands for GetCounts.
enum class Op { Setup, Start, Stop, Poll, ChangeCounterNo, SetPreset };
// Which hook answers false, or for RUN_ENDED, that the hardware reports the run as over.
enum Fault { NONE, SETUP_FAILS, START_FAILS, STOP_FAILS, READ_FAILS, RUN_ENDED };

// One row: start state, operation and injected failure, then the expected return value, end state
// and the hook tallies that the operation alone may cause.
struct StateCase {
    const char* name;
    int from;
    Op op;
    Fault fault;
    bool result;
    int to;
    Calls hardware;
};
// Lets gtest name a failing parameter by its row name.
void PrintTo(const StateCase& c, std::ostream* os)
{
    *os << c.name;
}

class CounterStates : public testing::TestWithParam<StateCase> {};

TEST_P(CounterStates, OperationFollowsTheLifeCycle)
{
    const StateCase& c = GetParam();
    RecordingCamac camac;
    FakeCounter counter(camac);
    // The start state is reached through the real life cycle with every hook succeeding, so the
    // rows test transitions rather than hand-set state.
    if (c.from != IDLE) {
        ASSERT_TRUE(counter.Setup());
    }
    if (c.from == COUNTING) {
        ASSERT_TRUE(counter.Start());
    }
    ASSERT_EQ(counter.getState(), c.from);
    // Drops the tallies left from reaching the start state, so only the operation under test is
    // counted.
    counter.calls = {};
    counter.setupOk = c.fault != SETUP_FAILS;
    counter.startOk = c.fault != START_FAILS;
    counter.stopOk = c.fault != STOP_FAILS;
    counter.readOk = c.fault != READ_FAILS;
    // STOP_FAILS also reports the run as ended, because a poll attempts the stop only once the
    // hardware says the run is over; CountingPollRunEndedStopFails depends on this.
    counter.finishedHW = c.fault == RUN_ENDED || c.fault == STOP_FAILS;

    // These start values differ from both live and the read marker, so a row can tell whether the
    // operation wrote anything.
    std::array<unsigned int, 2> values{1, 2};
    double remaining = -1.0;
    bool finished = false;
    bool result = false;
    switch (c.op) {
    case Op::Setup:
        result = counter.Setup();
        break;
    case Op::Start:
        result = counter.Start();
        break;
    case Op::Stop:
        result = counter.Stop(values.data());
        break;
    case Op::Poll:
        result = counter.GetCounts(values.data(), &remaining, finished);
        break;
    case Op::ChangeCounterNo:
        result = counter.changeCounterNo(3, {3});
        break;
    case Op::SetPreset:
        result = counter.SetPreset(42);
        break;
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(counter.getState(), c.to);
    EXPECT_EQ(counter.calls, c.hardware);
    if (c.op == Op::Poll) {
        // Outside COUNTING a poll always reports finished; while counting it follows the hardware,
        // even when the stop that follows fails.
        EXPECT_EQ(finished, c.from != COUNTING || counter.finishedHW);
    }
    if (c.op == Op::SetPreset) {
        // A refused SetPreset keeps the constructor's preset of 100.
        EXPECT_EQ(counter.GetPreset(), c.result ? 42u : 100u);
    }
    if (c.op == Op::Stop && !c.result) {
        EXPECT_EQ(values, (std::array<unsigned int, 2>{1, 2})) << "a failed stop hands out nothing";
    }
    if (c.op == Op::Poll && c.result) {
        EXPECT_EQ(values, (std::array<unsigned int, 2>{11, 22}));
    }
    // In every row the base class sends no bus commands of its own; the hooks are its only path to
    // the hardware here.
    EXPECT_TRUE(camac.calls.empty());
}

// Hardware calls: {setup, start, stop, read, finished}.
const StateCase stateCases[] = {
    {"IdleSetup", IDLE, Op::Setup, NONE, true, ARMED, {1, 0, 0, 0, 0}},
    {"IdleSetupFails", IDLE, Op::Setup, SETUP_FAILS, false, IDLE, {1, 0, 0, 0, 0}},
    {"IdleStart", IDLE, Op::Start, NONE, false, IDLE, {}},
    {"IdleStop", IDLE, Op::Stop, NONE, false, IDLE, {}},
    {"IdlePollReadsLive", IDLE, Op::Poll, NONE, true, IDLE, {0, 0, 0, 1, 0}},
    {"IdleChangeCounterNo", IDLE, Op::ChangeCounterNo, NONE, true, IDLE, {}},
    {"IdleSetPreset", IDLE, Op::SetPreset, NONE, true, IDLE, {}},
    {"ArmedSetupAgain", ARMED, Op::Setup, NONE, true, ARMED, {1, 0, 0, 0, 0}},
    {"ArmedSetupFailsStaysArmed", ARMED, Op::Setup, SETUP_FAILS, false, ARMED, {1, 0, 0, 0, 0}},
    {"ArmedStart", ARMED, Op::Start, NONE, true, COUNTING, {0, 1, 0, 0, 0}},
    {"ArmedStartFails", ARMED, Op::Start, START_FAILS, false, ARMED, {0, 1, 0, 0, 0}},
    {"ArmedStop", ARMED, Op::Stop, NONE, false, ARMED, {}},
    {"ArmedPollReadsLive", ARMED, Op::Poll, NONE, true, ARMED, {0, 0, 0, 1, 0}},
    {"ArmedChangeCounterNo", ARMED, Op::ChangeCounterNo, NONE, false, ARMED, {}},
    {"ArmedSetPresetOnlyStores", ARMED, Op::SetPreset, NONE, true, ARMED, {}},
    {"CountingSetup", COUNTING, Op::Setup, NONE, false, COUNTING, {}},
    {"CountingStart", COUNTING, Op::Start, NONE, false, COUNTING, {}},
    {"CountingStop", COUNTING, Op::Stop, NONE, true, IDLE, {0, 0, 1, 1, 0}},
    {"CountingStopFails", COUNTING, Op::Stop, STOP_FAILS, false, COUNTING, {0, 0, 1, 0, 0}},
    {"CountingStopThenReadFails", COUNTING, Op::Stop, READ_FAILS, false, IDLE, {0, 0, 1, 1, 0}},
    {"CountingPollIntermediate", COUNTING, Op::Poll, NONE, true, COUNTING, {0, 0, 0, 1, 1}},
    {"CountingPollIntermediateReadFails", COUNTING, Op::Poll, READ_FAILS, false, COUNTING, {0, 0, 0, 1, 1}},
    {"CountingPollRunEnded", COUNTING, Op::Poll, RUN_ENDED, true, IDLE, {0, 0, 1, 1, 1}},
    {"CountingPollRunEndedStopFails", COUNTING, Op::Poll, STOP_FAILS, false, COUNTING, {0, 0, 1, 0, 1}},
    {"CountingChangeCounterNo", COUNTING, Op::ChangeCounterNo, NONE, false, COUNTING, {}},
    {"CountingSetPreset", COUNTING, Op::SetPreset, NONE, false, COUNTING, {}},
};

// Read together, the rows say: Setup works from IDLE and ARMED, Start only from ARMED, and Stop
// only from COUNTING. Stop calls stop and then read, and it ends in IDLE even if the read fails
// but stays COUNTING if the stop fails. A poll outside COUNTING reads live counts; while counting
// it asks about the end first and, once ended, stops and reads. changeCounterNo works only in
// IDLE, and SetPreset everywhere but COUNTING.
INSTANTIATE_TEST_SUITE_P(Table, CounterStates, testing::ValuesIn(stateCases),
                         [](const testing::TestParamInfo<StateCase>& info) { return info.param.name; });

class CounterRun : public testing::Test {
protected:
    // An ASSERT inside a void helper returns only from the helper, so a failed step here does not
    // stop the calling test body.
    void startRun()
    {
        ASSERT_TRUE(counter.Setup());
        ASSERT_TRUE(counter.Start());
    }
    bool poll()
    {
        // Reset before each poll so that a true left from an earlier poll cannot satisfy the next
        // check.
        finished = false;
        // No remaining pointer is given, which the fake's read checks for.
        return counter.GetCounts(values.data(), nullptr, finished);
    }

    RecordingCamac camac;
    // Declared after camac, so camac is constructed before it is handed to the counter.
    FakeCounter counter{camac};
    std::array<unsigned int, 2> values{};
    bool finished = false;
};

TEST_F(CounterRun, EndedRunServesItsFinalCountsUntilTheNextSetup)
{
    startRun();
    ASSERT_TRUE(poll());
    counter.finishedHW = true;
    counter.live = {500, 60};
    // The ending poll asks about the end, stops and reads, in that order, and the base class keeps
    // what was read.
    ASSERT_TRUE(poll());
    EXPECT_TRUE(finished);
    EXPECT_EQ(values, (std::array<unsigned int, 2>{500, 60}));

    // Changing live and clearing the tallies shows that the next polls serve the stored counts
    // rather than asking the hardware.
    counter.live = {9, 9};
    counter.calls = {};
    for (int i = 0; i < 3; ++i) {
        values = {};
        ASSERT_TRUE(poll());
        EXPECT_TRUE(finished);
        EXPECT_EQ(values, (std::array<unsigned int, 2>{500, 60}));
    }
    EXPECT_EQ(counter.calls, Calls{}) << "the ended run is served without the hardware";

    // A new Setup leaves the ended run behind, and the poll in ARMED reads live again.
    ASSERT_TRUE(counter.Setup());
    ASSERT_TRUE(poll());
    EXPECT_EQ(values, (std::array<unsigned int, 2>{9, 9})) << "after a new set-up the live values count";
}

TEST_F(CounterRun, FailedFinalReadNeverServesMarkersOrAnOldRunAsGood)
{
    startRun();
    counter.finishedHW = true;
    counter.live = {500, 60};
    ASSERT_TRUE(poll()); // run 1 ends with good final counts
    counter.finishedHW = false;
    // A second run starts, and its final read is made to fail.
    startRun();
    ASSERT_TRUE(poll());
    counter.finishedHW = true;
    counter.readOk = false;
    // The failed final read still ends the run: finished is reported and the state drops to IDLE.
    EXPECT_FALSE(poll());
    EXPECT_TRUE(finished);
    EXPECT_EQ(counter.getState(), Scaler::IDLE);

    // Clearing values shows that the failed poll writes neither the fake's marker nor run 1's
    // stored counts.
    values = {};
    EXPECT_FALSE(poll()) << "run 1's counts must not pass for run 2's";
    EXPECT_EQ(values, (std::array<unsigned int, 2>{0, 0}));

    // Once a read after the end succeeds, its counts are stored and the next poll needs no
    // hardware.
    counter.readOk = true;
    counter.live = {700, 60};
    ASSERT_TRUE(poll());
    EXPECT_EQ(values, (std::array<unsigned int, 2>{700, 60}));
    counter.calls = {};
    ASSERT_TRUE(poll());
    EXPECT_EQ(counter.calls, Calls{});
}

TEST_F(CounterRun, StopHandsOutTheFinalCounts)
{
    startRun();
    counter.live = {321, 4};
    // Stop hands out what the read after the stop returned.
    ASSERT_TRUE(counter.Stop(values.data()));
    EXPECT_EQ(values, (std::array<unsigned int, 2>{321, 4}));
}

TEST(Counter, ChangeCounterNo)
{
    RecordingCamac camac;
    FakeCounter counter(camac);
    // Asking for the current number of counters keeps the old dimensions, even though different
    // ones are passed.
    EXPECT_TRUE(counter.changeCounterNo(2, {7, 7}));
    EXPECT_EQ(counter.getDimensions(), std::vector<int>{2}) << "same number: nothing changes";
    EXPECT_TRUE(counter.changeCounterNo(6, {2, 3}));
    EXPECT_EQ(counter.getCounterNo(), 6);
    EXPECT_EQ(counter.getDimensions(), (std::vector<int>{2, 3}));
    // A negative number is refused and leaves the count at 6.
    EXPECT_FALSE(counter.changeCounterNo(-1, {}));
    EXPECT_EQ(counter.getCounterNo(), 6);
}

} // namespace
