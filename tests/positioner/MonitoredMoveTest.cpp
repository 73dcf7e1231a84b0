/*
 * Exercises Motor::moveTo and its detached watcher with a ScriptedMotor, whose hardware calls
 * answer from scripts and count what the move asked for. Read 0 is moveTo's own position read, and
 * every later read belongs to the watcher. Most tests run on virtual time, so the expected
 * durations are exact virtual seconds. idle waits on real time until the moving slot is free and
 * every watcher has returned, and the fixture checks afterwards that the slot and the stop
 * indicator are clear. The cases cover admission, each way the watcher ends, start failures, stop
 * requests and retries.
 */
#include "positioner/Motor.h"

#include "platform/Pause.h"
#include "tests/support/RecordingCamac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Positioner::Motor;
using namespace std::chrono_literals;

// Positions by read number (0 is moveTo's own read); nullopt is a failed read.
using Positions = std::function<std::optional<unsigned>(int read)>;

Positions sequence(std::vector<std::optional<unsigned>> values)
{
    // Read n answers the nth value, and every read past the end repeats the last: with
    // sequence({1000, 1100}) the motor stands at 1100 from read 1 on.
    return [values](int read) { return values[std::min<std::size_t>(read, values.size() - 1)]; };
}

// A motor whose hardware is a script; it counts what the move procedure asked of it.
class ScriptedMotor : public Motor {
public:
    ScriptedMotor(Camac& camac, unsigned int low, unsigned int high, int tolerance,
                  Positioner::ORDER order = Positioner::ORDER_STRAIGHT, int bits = 16)
        : Motor(camac, "scripted", 1, low, high, bits, order, tolerance)
    {
    }

    // By default the motor stands at 1000, never finishes, and every hardware step succeeds.
    Positions positions = sequence({1000});
    std::function<bool(unsigned int lastRead)> finished = [](unsigned) { return false; };
    std::function<bool(int call)> prepareOk = [](int) { return true; };
    std::function<bool(int call)> startOk = [](int) { return true; };
    std::function<bool(int call)> postmoveOk = [](int) { return true; };
    std::function<bool(int call)> stopOk = [](int) { return true; };

    // Written from the watcher thread and read by the test once idle returns.
    std::atomic<int> reads{0}, prepares{0}, starts{0}, postmoves{0}, stops{0}, unrequestedStops{0};
    std::atomic<unsigned int> lastMachine{0};
    // Pause::now() count at the first emergency stop, or −1 before any.
    std::atomic<long long> firstStopAt{-1};

    bool getposHW(unsigned int& raw) override
    {
        const auto p = positions(reads++);
        // A failed read leaves lastRead as it was, so isFinished keeps judging the last position
        // read.
        if (!p)
            return false;
        lastRead = *p;
        raw = uniform2machine(*p);
        return true;
    }
    bool setposHW_preparetomove() override { return prepareOk(prepares++); }
    bool setposHW(unsigned int machine) override
    {
        lastMachine = machine;
        return startOk(starts++);
    }
    bool setposHW_postmove() override { return postmoveOk(postmoves++); }
    bool isFinished() override { return finished(lastRead); }
    bool emergencyStop() override
    {
        // Counts stops made without the stop indicator set; the tests expect none.
        if (!stop_indicator)
            ++unrequestedStops;
        long long unset = -1;
        // The exchange succeeds only while the value is still −1, so only the first stop's time is
        // kept.
        firstStopAt.compare_exchange_strong(unset, platform::Pause::now().count());
        return stopOk(stops++);
    }

private:
    unsigned int lastRead = 0;
};

// Waits on real time until the slot is free and every watcher has returned.
bool idle()
{
    // Gives up after 30 real seconds, checking every millisecond.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (Motor::MOVING_motor.load() != nullptr || Motor::runningWatchers() > 0) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

double seconds(platform::Pause::Duration d)
{
    return std::chrono::duration<double>(d).count();
}

class MonitoredMove : public ::testing::Test {
protected:
    void TearDown() override
    {
        ASSERT_TRUE(idle()) << "a watcher never ended";
        EXPECT_EQ(Motor::MOVING_motor.load(), nullptr);
        EXPECT_FALSE(Motor::stop_indicator.load());
    }
    // Seconds of virtual time from now until the watcher is done.
    double run(ScriptedMotor& motor, unsigned int target)
    {
        const auto start = platform::Pause::now();
        EXPECT_TRUE(motor.moveTo(target));
        EXPECT_TRUE(idle());
        return seconds(platform::Pause::now() - start);
    }

    platform::VirtualTimeScope time;
    RecordingCamac camac;
};

struct Outcome {
    int prepares, starts, postmoves, stops;
};

struct WatchCase {
    const char* name;
    int tolerance;
    Positions positions;
    std::function<bool(unsigned)> finished;
    Outcome expected;
    double seconds;
};

bool never(unsigned)
{
    return false;
}
std::function<bool(unsigned)> at(std::vector<unsigned> where)
{
    // Finished exactly at the listed positions.
    return [where](unsigned p) { return std::find(where.begin(), where.end(), p) != where.end(); };
}

// 1090 and 1110 in turn around the target 1100.
std::optional<unsigned> swinging(int read)
{
    return read == 0 ? 1000u : read % 2 ? 1090u : 1110u;
}

// Four passes whose position is 1090 with the end of move seen and the second read
// failing, then the target.
std::optional<unsigned> failingSecondReads(int read)
{
    if (read == 0)
        return 1000u;
    if (read >= 29)
        return 1100u;
    // Reads 1, 8, 15 and 22 give 1090, and the six reads after each fail. From read 29 on, the
    // motor is at the target 1100.
    return (read - 1) % 7 == 0 ? std::optional<unsigned>(1090u) : std::nullopt;
}

// A long move from 100 up 15 a pass, every third pass unreadable (six failed reads):
// far more unreadable passes in all than a stand-still takes, never two in a row.
Positions everyThirdPassUnreadable()
{
    struct State {
        int pass = 0;
        int failuresLeft = 0;
    };
    // The state is shared, so every copy of the returned function, in the case table and in the
    // motor, advances one pass count.
    auto state = std::make_shared<State>();
    return [state](int read) -> std::optional<unsigned> {
        if (read == 0)
            return 100u;
        if (state->failuresLeft > 0) {
            --state->failuresLeft;
            return std::nullopt;
        }
        if (++state->pass % 3 == 0) {
            state->failuresLeft = 5;
            return std::nullopt;
        }
        // After pass p the position is 100 + 15p, capped at 1100, so pass 67 (1105) is the first
        // to reach the target.
        return std::min(100u + 15u * static_cast<unsigned>(state->pass), 1100u);
    };
}

TEST_F(MonitoredMove, EveryExitOfTheWatcher)
{
    const std::optional<unsigned> fail;
    const auto sixFailures = sequence({1000, fail, fail, fail, fail, fail, fail, 1100});
    // An Outcome is prepares, starts, post-moves and stops; seconds are virtual. Standing out of
    // tolerance or never moving expects three preparations and starts, two post-moves and one
    // stop. In the scattered case, 67 passes include 22 unreadable ones (3, 6, …, 66), each
    // expected to take five seconds longer than a readable pass.
    const WatchCase cases[] = {
        {"arrives on the first pass", 0, sequence({1000, 1100}), at({1100}), {1, 1, 1, 0}, 1},
        {"stands 3 below with tolerance 5", 5, sequence({1000, 1050, 1097}), at({1097}), {1, 1, 1, 0}, 3},
        {"stands 3 above with tolerance 5", 5, sequence({1000, 1050, 1103}), at({1103}), {1, 1, 1, 0}, 3},
        {"stands 3 below with tolerance 2", 2, sequence({1000, 1050, 1097}), at({1097}), {3, 3, 2, 1}, 7},
        {"stands 3 above with tolerance 3", 3, sequence({1000, 1050, 1103}), at({1103}), {1, 1, 1, 0}, 3},
        {"stands on the target without an end of move, tolerance 0", 0, sequence({1000, 1100}), never,
         {1, 1, 1, 0}, 16},
        {"never moves", 0, sequence({1000}), never, {3, 3, 2, 1}, 48},
        {"standing unfinished 16 passes, within tolerance", 5, sequence({1000, 1098}), never, {1, 1, 1, 0}, 16},
        {"oscillates", 0, swinging, never, {3, 3, 0, 3}, 12},
        {"six failed reads make a pass inconclusive", 0, sixFailures, at({1100}), {1, 1, 1, 0}, 7},
        {"a failed second read is not a crossing", 0, failingSecondReads, at({1090, 1100}), {1, 1, 1, 0}, 25},
        {"scattered unreadable passes", 0, everyThirdPassUnreadable(), at({1100}), {1, 1, 1, 0}, 67 + 22 * 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedMotor motor(camac, 0, 5000, c.tolerance);
        motor.positions = c.positions;
        motor.finished = c.finished;
        const double took = run(motor, 1100);
        EXPECT_EQ(motor.prepares, c.expected.prepares);
        EXPECT_EQ(motor.starts, c.expected.starts);
        EXPECT_EQ(motor.postmoves, c.expected.postmoves);
        EXPECT_EQ(motor.stops, c.expected.stops);
        EXPECT_EQ(motor.unrequestedStops, 0) << "every emergency stop comes with the stop indicator set";
        EXPECT_EQ(motor.lastMachine, 1100u);
        EXPECT_NEAR(took, c.seconds, 1e-6);
    }
}

TEST_F(MonitoredMove, StopRequestIsHonouredWithinOnePass)
{
    ScriptedMotor motor(camac, 0, 5000, 0);
    std::atomic<long long> requestedAt{-1};
    motor.positions = [&](int read) -> std::optional<unsigned> {
        // At read 3 the script requests the stop and records the time, so the delay to the first
        // emergency stop can be bounded.
        if (read == 3) {
            requestedAt = platform::Pause::now().count();
            Motor::stop_indicator = true;
        }
        return 1000u + 10u * read;
    };
    run(motor, 4000);
    EXPECT_EQ(motor.stops, 1);
    EXPECT_EQ(motor.postmoves, 0);
    ASSERT_GE(requestedAt, 0);
    // The first emergency stop must come within one virtual second of the request.
    EXPECT_LE(seconds(platform::Pause::Duration(motor.firstStopAt - requestedAt)), 1.0);
}

TEST_F(MonitoredMove, StopThatCannotBePerformedLetsTheMoveGoOn)
{
    ScriptedMotor motor(camac, 0, 5000, 0);
    motor.positions = [&](int read) -> std::optional<unsigned> {
        if (read == 2)
            Motor::stop_indicator = true;
        // The stop is requested at read 2, and the motor stands at the target from read 4.
        return read < 4 ? 1000u + 10u * read : 1100u;
    };
    motor.finished = at({1100});
    // Every stop attempt fails, so the watcher carries on and the move arrives.
    motor.stopOk = [](int) { return false; };
    run(motor, 1100);
    EXPECT_EQ(motor.postmoves, 1) << "arrived";
    EXPECT_GT(motor.stops, 0);
    EXPECT_EQ(motor.stops % 6, 0) << "six attempts at each stop check";
}

TEST_F(MonitoredMove, RetryGivesUpWhenPostMoveAndPreparationFailFiveTimes)
{
    ScriptedMotor motor(camac, 0, 5000, 0);
    // Only the first preparation succeeds, and no post-move ever does.
    motor.prepareOk = [](int call) { return call == 0; };
    motor.postmoveOk = [](int) { return false; };
    const double took = run(motor, 1100);
    EXPECT_EQ(motor.starts, 1);
    EXPECT_EQ(motor.prepares, 3) << "three failed post-moves leave room for two preparations";
    EXPECT_EQ(motor.postmoves, 4) << "and a last post-move undoes a half-done preparation";
    EXPECT_EQ(motor.stops, 0);
    EXPECT_NEAR(took, 16.3, 0.01);
}

TEST_F(MonitoredMove, StartFailures)
{
    const std::optional<unsigned> fail;
    struct Case {
        const char* name;
        Positions positions;
        std::function<bool(int)> prepareOk, startOk;
        Outcome expected;
        double seconds;
    };
    const auto yes = [](int) { return true; };
    const auto no = [](int) { return false; };
    // Sets the stop indicator and returns true, the value of the assignment.
    const auto requestStop = [](int) { return Motor::stop_indicator = true; };
    // Each failure comes before any watcher starts: moveTo returns false and leaves the slot, the
    // stop indicator and the watcher count clear. Retried preparations or starts take 5 virtual
    // seconds, while a requested stop takes none.
    const Case cases[] = {
        {"position unreadable", sequence({fail}), yes, yes, {0, 0, 0, 0}, 5},
        {"preparation fails six times", sequence({1000}), no, yes, {6, 0, 1, 0}, 5},
        {"start fails six times", sequence({1000}), yes, no, {1, 6, 1, 0}, 5},
        {"stop requested while preparing", sequence({1000}), requestStop, yes, {1, 1, 0, 1}, 0},
        {"stop requested while starting", sequence({1000}), yes, requestStop, {1, 1, 0, 1}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedMotor motor(camac, 0, 5000, 0);
        motor.positions = c.positions;
        motor.prepareOk = c.prepareOk;
        motor.startOk = c.startOk;
        const auto start = platform::Pause::now();
        EXPECT_FALSE(motor.moveTo(1100));
        EXPECT_DOUBLE_EQ(seconds(platform::Pause::now() - start), c.seconds);
        EXPECT_EQ(Motor::MOVING_motor.load(), nullptr);
        EXPECT_FALSE(Motor::stop_indicator.load());
        EXPECT_EQ(Motor::runningWatchers(), 0);
        EXPECT_EQ(motor.prepares, c.expected.prepares);
        EXPECT_EQ(motor.starts, c.expected.starts);
        EXPECT_EQ(motor.postmoves, c.expected.postmoves);
        EXPECT_EQ(motor.stops, c.expected.stops);
    }
}

TEST_F(MonitoredMove, Admission)
{
    const struct {
        unsigned int position, target;
        int tolerance;
        bool started;
    } cases[] = {
        {3000, 6000, 0, false},  {500, 800, 0, true},    {6000, 5500, 0, true},   {500, 6000, 0, false},
        {500, 400, 0, false},    {6000, 7000, 0, false}, {6000, 500, 0, false},   {500, 5000, 0, true},
        {6000, 1000, 0, true},   {1000, 5000, 0, true},  {5000, 1000, 0, true},   {3000, 3000, 0, false},
        {3000, 3010, 10, false}, {3000, 3011, 10, true}, {3000, 2990, 10, false}, {3000, 2989, 10, true},
        {3000, 3001, -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.position << " -> " << c.target << " tolerance " << c.tolerance);
        ScriptedMotor motor(camac, 5000, 1000, c.tolerance);
        motor.positions = sequence({c.position, c.target});
        motor.finished = at({c.target});
        EXPECT_EQ(motor.moveTo(c.target), c.started);
        // The direction is set even when the move is refused.
        EXPECT_EQ(motor.isMovingUp(), c.position < c.target);
        ASSERT_TRUE(idle());
        EXPECT_EQ(motor.prepares, c.started ? 1 : 0);
        EXPECT_EQ(motor.postmoves, c.started ? 1 : 0);
    }
}

TEST_F(MonitoredMove, SecondMoveIsRefusedWithoutTouchingTheHardware)
{
    ScriptedMotor first(camac, 0, 5000, 0);
    ScriptedMotor second(camac, 0, 5000, 0);
    bool refused = false;
    // The second motor asks while the first one's watcher runs.
    first.positions = [&](int read) -> std::optional<unsigned> {
        // Read 1 happens on the first motor's watcher, so the second moveTo is made while the slot
        // is held.
        if (read == 1)
            refused = !second.moveTo(2000);
        return read == 0 ? 1000u : 1100u;
    };
    first.finished = at({1100});
    run(first, 1100);
    EXPECT_TRUE(refused);
    // The refused move made no read and no preparation.
    EXPECT_EQ(second.reads, 0);
    EXPECT_EQ(second.prepares, 0);
    EXPECT_EQ(first.postmoves, 1);
}

TEST_F(MonitoredMove, TargetIsLoadedInTheEncodersCoding)
{
    // In sign-magnitude 16-bit coding with 32768 as the zero, the uniform target 33768 loads as
    // machine word 1000.
    ScriptedMotor motor(camac, 30000, 40000, 0, Positioner::ORDER_SIGN_MAGNITUDE, 16);
    motor.positions = sequence({32768, 33768});
    motor.finished = at({33768});
    run(motor, 33768);
    EXPECT_EQ(motor.lastMachine, 1000u);
    EXPECT_EQ(motor.getLastPosition(), 33768u);
}

TEST(MonitoredMoveRealTime, ArrivalEndsTheDetachedWatcher)
{
    RecordingCamac camac;
    ScriptedMotor motor(camac, 0, 5000, 0);
    motor.positions = sequence({1000, 1100});
    motor.finished = at({1100});
    ASSERT_TRUE(motor.moveTo(1100));
    // On real time, moveTo returns while this motor still holds the slot. The watcher's one pass
    // to arrival takes between 0.9 and 3 real seconds.
    EXPECT_EQ(Motor::MOVING_motor.load(), &motor);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(idle());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(took, 0.9);
    EXPECT_LT(took, 3.0);
    EXPECT_EQ(motor.postmoves, 1);
    EXPECT_EQ(motor.getLastPosition(), 1100u);
}

} // namespace
