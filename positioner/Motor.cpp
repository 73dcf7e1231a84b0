/*
 * Implements the move procedure shared by every positioner. A move claims the static moving-motor
 * slot under mut, checks the target against the limits, then prepares and writes the hardware
 * through the virtual hooks. It then hands the motor to a detached watcher thread. The watcher
 * polls once per second and classifies the move as arrived, stalled, oscillating or stopped. It
 * retries up to two more times, and when it ends it informs the observer and releases the slot.
 * Positions are converted between the encoder's machine coding and a uniform scale that grows with
 * physical position.
 */
#include "positioner/Motor.h"

#include "platform/Pause.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>

namespace Positioner {

std::atomic<Motor*> Motor::MOVING_motor{nullptr};
std::mutex Motor::mut;
std::atomic<bool> Motor::stop_indicator{false};
// Counted from before a watcher thread exists until its last statement. This covers the span after
// end has released the slot while the thread still runs.
std::atomic<int> Motor::watchers{0};
std::atomic<Motor::MoveObserver*> Motor::observer{nullptr};

namespace {

using namespace std::chrono_literals;

constexpr int HW_ATTEMPTS = 6;
constexpr auto HW_PAUSE = 1s;
// About sixteen seconds at one pass per second: both the stand-still span and the unreadable-read
// span in watch.
constexpr int STANDSTILL_PASSES = 16;
constexpr int CROSSINGS = 3;
constexpr int RETRY_POSTMOVE_ATTEMPTS = 3;
constexpr int RETRY_FAILURES = 5;
constexpr auto RETRY_PAUSE = 100ms;
// monitored_move gives up past this depth, so a move gets at most two retries after its first
// watch.
constexpr int DEEPEST_RETRY = 1;

// Calls op up to n times, a pause apart, until it succeeds.
template <class Op> bool attempt(int n, platform::Pause::Duration pause, Op op)
{
    for (int i = 0; i < n; ++i) {
        if (i > 0)
            platform::Pause::sleep(pause);
        if (op())
            return true;
    }
    return false;
}

long long distance(unsigned int a, unsigned int b)
{
    // The wrapped difference read as signed 32-bit, widened so negating INT32_MIN cannot overflow;
    // e.g. a=10, b=30 gives 0xFFFFFFEC, i.e. -20, so 20.
    const long long d = static_cast<std::int32_t>(a - b);
    return d < 0 ? -d : d;
}

} // namespace

Motor::Motor(Camac& crate, std::string name, unsigned char address, unsigned int limit1, unsigned int limit2,
             int encoderBits, ORDER order, int tolerance)
    : crate(&crate), address(address), highLimit(std::max(limit1, limit2)), lowLimit(std::min(limit1, limit2)),
      order(order), encoderBits(std::clamp(encoderBits, 1, 31)), tolerance(tolerance), name(std::move(name))
{
    // Set in the body because halfRange is declared before encoderBits and must use the clamped
    // value; e.g. 16 bits give 32768.
    halfRange = 1u << (this->encoderBits - 1);
}

unsigned int Motor::machine2uniform(unsigned int r) const
{
    // With 16 bits h=0x8000 and m=0xFFFF. Two's complement -1 (0xFFFF) becomes 0x7FFF and 0
    // becomes 0x8000. Sign-magnitude -1 (0x8001) becomes 0x7FFF, and both zeros map to 0x8000. The
    // shifted variant maps 0x8001 to 0x7FFE, one lower.
    const unsigned int h = halfRange;
    const unsigned int m = 2 * h - 1;
    switch (order) {
    case ORDER_STRAIGHT:
        return r;
    case ORDER_TWOS_COMPLEMENT:
        return (r + h) & m;
    case ORDER_SIGN_MAGNITUDE_SHIFTED:
        return (r & h) ? m ^ r : r | h;
    // Any order other than the three above, ORDER_SIGN_MAGNITUDE included, takes this branch.
    default:
        return (r & h) ? (m ^ r) + 1 : r | h;
    }
}

unsigned int Motor::uniform2machine(unsigned int u) const
{
    // Inverse of machine2uniform; e.g. 16-bit sign-magnitude uniform 0x7FFF gives 0x8001, 0x8005
    // gives 5, and 0x8000 gives the positive zero.
    const unsigned int h = halfRange;
    const unsigned int m = 2 * h - 1;
    switch (order) {
    case ORDER_STRAIGHT:
        return u;
    case ORDER_TWOS_COMPLEMENT:
        return (u + h) & m;
    case ORDER_SIGN_MAGNITUDE_SHIFTED:
        return (u & h) ? u - h : m ^ u;
    default:
        return (u & h) ? u - h : (m ^ u) + 1;
    }
}

unsigned int Motor::getposition()
{
    unsigned int raw = 0;
    // An out-of-service crate gets a single try instead of six one second apart, so its read fails
    // fast; a failed read leaves lastPosition as it was.
    if (!attempt(crate->isOutOfService() ? 1 : HW_ATTEMPTS, HW_PAUSE, [&] { return getposHW(raw); }))
        return POSITION_UNKNOWN;
    const unsigned int position = machine2uniform(raw);
    // Only successful reads update lastPosition, which AngleMotor and the watcher fall back on.
    lastPosition = position;
    return position;
}

bool Motor::setLimit(unsigned int value, bool high)
{
    // A new high limit must stay above the low one and a new low below the high one; equality is
    // refused too, e.g. low 100 rejects a high of 100.
    if (high ? value <= lowLimit : value >= highLimit)
        return false;
    (high ? highLimit : lowLimit) = value;
    return true;
}

bool Motor::critical_check_allocate(Motor* motor)
{
    std::lock_guard<std::mutex> lock(mut);
    // Test and claim happen under the one lock, so two starting motors cannot both get the slot.
    if (MOVING_motor.load() != nullptr)
        return false;
    MOVING_motor = motor;
    return true;
}

bool Motor::critical_deallocate(Motor* motor)
{
    std::lock_guard<std::mutex> lock(mut);
    // Only the holder may free the slot; a call from a motor that does not hold it returns false
    // and leaves the current mover alone.
    if (MOVING_motor.load() != motor)
        return false;
    MOVING_motor = nullptr;
    return true;
}

bool Motor::check_not_stop()
{
    if (!stop_indicator)
        return true;
    // A stop request with no move in progress has nothing to halt and counts as no stop. Otherwise
    // the emergency stop gets up to six tries, and only a successful one reports the stop;
    // stop_indicator stays set.
    Motor* moving = MOVING_motor.load();
    if (moving == nullptr)
        return true;
    return !attempt(HW_ATTEMPTS, HW_PAUSE, [moving] { return moving->emergencyStop(); });
}

void Motor::waitForIdle()
{
    while (MOVING_motor.load() != nullptr || watchers.load() > 0)
        platform::Pause::micros(1000);
}

bool Motor::admitted(unsigned int position, unsigned int target) const
{
    const unsigned int low = lowLimit;
    const unsigned int high = highLimit;
    // Admits a target within the limits, or one that moves a motor lying outside them back toward
    // the range without passing beyond it. E.g. with low 100 and high 200, from 50 the targets 80
    // and 150 pass but 30 and 250 do not; from 250 the target 220 passes.
    if (low <= target && target <= high)
        return true;
    if (position < low && position < target && target <= high)
        return true;
    return position > high && low <= target && target <= position;
}

bool Motor::refuse()
{
    stop_indicator = false;
    // Releases the slot only if this motor holds it.
    critical_deallocate(this);
    return false;
}

bool Motor::failStart(unsigned int target)
{
    moveTarget = target;
    moveState = MoveState::FAILED;
    return refuse();
}

bool Motor::moveTo(unsigned int target)
{
    // The slot is claimed first, so every later exit must release it through refuse or failStart.
    if (!critical_check_allocate(this))
        return false;
    stop_indicator = false;
    const unsigned int position = getposition();
    if (position == POSITION_UNKNOWN)
        return failStart(target);
    // Set before the limit checks and the hardware preparation, which concrete motors read through
    // isMovingUp.
    movingUp = position < target;
    // A target within tolerance is refused as already reached; like every refuse here it leaves
    // moveState and moveTarget untouched, unlike failStart.
    if (!admitted(position, target) || distance(target, position) <= tolerance)
        return refuse();
    if (!check_not_stop())
        return refuse();
    // Each hook gets six tries a second apart; a failure on either runs postmove to undo a
    // half-done preparation before reporting a failed move.
    if (!attempt(HW_ATTEMPTS, HW_PAUSE, [this] { return setposHW_preparetomove(); }) ||
        !attempt(HW_ATTEMPTS, HW_PAUSE, [&] { return setposHW(uniform2machine(target)); })) {
        setposHW_postmove();
        return failStart(target);
    }
    // A stop that arrived during the hardware setup has already run emergencyStop inside
    // check_not_stop.
    if (!check_not_stop())
        return refuse();
    // Before the watcher runs, so that its end cannot come first.
    moveTarget = target;
    moveState = MoveState::MOVING;
    if (MoveObserver* o = observer.load())
        o->moveStarted(*this, position, target);
    ++watchers;
    try {
        std::thread([target, this] {
            monitored_move(target, this, 0);
            --watchers;
        }).detach();
    } catch (const std::system_error&) {
        // Nobody would watch the motor: it must not run on.
        --watchers;
        emergencyStop();
        // moveStarted was already sent, so unlike failStart this path also reports the end to the
        // observer.
        moveState = MoveState::FAILED;
        if (MoveObserver* o = observer.load())
            o->moveEnded(*this, MoveState::FAILED, lastPosition.load());
        return refuse();
    }
    return true;
}

Motor::Exit Motor::watch(unsigned int target, Motor* m)
{
    int pass = 0;
    int lastMovingPass = 0;
    int crossings = 0;
    // A crate that stopped answering would otherwise keep the watcher, and the slot,
    // for ever: as many unreadable passes as a stand-still make it a stall.
    int unreadable = 0;
    for (;;) {
        platform::Pause::seconds(1);
        if (!check_not_stop())
            return Exit::Stopped;
        ++pass;
        // prev is the last successful read, which may be several passes old if reads failed in
        // between.
        const unsigned int prev = m->lastPosition;
        unsigned int cur = m->getposition();
        if (cur == POSITION_UNKNOWN) {
            if (++unreadable >= STANDSTILL_PASSES)
                return Exit::Stalled;
            continue;
        }
        unreadable = 0;
        // Direction follows the motor's side of the target, so after an overshoot the limit checks
        // look at the other switch.
        if (cur != target)
            m->movingUp = cur < target;
        // Finished hardware counts as arrival only when a fresh read sits exactly on target;
        // otherwise the pass goes on to the stand-still test.
        if (m->isFinished()) {
            cur = m->getposition();
            // A failed second read says nothing about this pass.
            if (cur == POSITION_UNKNOWN) {
                if (++unreadable >= STANDSTILL_PASSES)
                    return Exit::Stalled;
                continue;
            }
            if (cur == target)
                return Exit::Arrived;
        }
        if (!check_not_stop())
            return Exit::Stopped;
        // Pass 1's prev is the position from before the move, so no stand-still or crossing is
        // judged from it.
        if (pass == 1)
            continue;
        // Stand-still is decided after 16 unchanged passes since the last movement, or at once
        // when the hardware reports finished. E.g. a motor that never moves keeps lastMovingPass
        // at 0, so pass 16 decides.
        if (cur != prev) {
            lastMovingPass = pass;
        } else if (pass - lastMovingPass >= STANDSTILL_PASSES || m->isFinished()) {
            // Within tolerance counts as arrived even though the exact target was missed.
            return distance(prev, target) <= m->tolerance ? Exit::Arrived : Exit::Stalled;
        }
        // A motor standing still cannot cross, so only a moving one gets here with a crossing.
        if (((prev < target && target < cur) || (cur < target && target < prev)) && ++crossings == CROSSINGS)
            return Exit::Oscillating;
        if (!check_not_stop())
            return Exit::Stopped;
    }
}

void* Motor::monitored_move(unsigned int target, Motor* m, int depth)
{
    // Stopped ends at once without a postmove here; after Arrived, a failing postmove does not
    // change the ARRIVED result.
    const Exit exit = watch(target, m);
    if (exit == Exit::Stopped)
        return end(m, MoveState::STOPPED);
    if (exit == Exit::Arrived) {
        attempt(HW_ATTEMPTS, HW_PAUSE, [m] { return m->setposHW_postmove(); });
        return end(m, MoveState::ARRIVED);
    }
    // The watches at depths 0 and 1 may retry; the one at depth 2 stops the motor and fails.
    if (depth > DEEPEST_RETRY) {
        stopMovingMotor();
        return end(m, MoveState::FAILED);
    }
    return retry(target, m, depth, exit == Exit::Oscillating);
}

void* Motor::retry(unsigned int target, Motor* m, int depth, bool oscillating)
{
    int failures = 0;
    // An oscillating motor is halted first, and the stop request this raises is cleared again, or
    // the next watch would end at once as Stopped.
    if (oscillating) {
        stopMovingMotor();
        stop_indicator = false;
    } else {
        // Other exits try postmove up to three times; its failures count toward the five the
        // preparation loop may use, e.g. two here leave three for preparation.
        for (int i = 0; i < RETRY_POSTMOVE_ATTEMPTS; ++i) {
            if (i > 0)
                platform::Pause::sleep(RETRY_PAUSE);
            if (m->setposHW_postmove())
                break;
            ++failures;
        }
    }
    // An unreadable motor is not retried; a successful read also refreshes lastPosition, the next
    // watch's first prev.
    if (m->getposition() == POSITION_UNKNOWN)
        return end(m, MoveState::FAILED);
    while (!m->setposHW_preparetomove()) {
        if (++failures >= RETRY_FAILURES) {
            // A half-done preparation may have left the motor powered.
            m->setposHW_postmove();
            return end(m, MoveState::FAILED);
        }
        platform::Pause::sleep(RETRY_PAUSE);
    }
    attempt(HW_ATTEMPTS, HW_PAUSE, [&] { return m->setposHW(m->uniform2machine(target)); });
    // Each retry raises depth by one, which bounds the recursion.
    return monitored_move(target, m, depth + 1);
}

void Motor::stopMovingMotor()
{
    Motor* moving = MOVING_motor.load();
    if (moving == nullptr)
        return;
    // The request is raised before the emergency stop so every watcher check also halts; the
    // stop's own result is not checked.
    stop_indicator = true;
    attempt(HW_ATTEMPTS, HW_PAUSE, [moving] { return moving->emergencyStop(); });
}

void* Motor::end(Motor* m, MoveState state)
{
    // The stop request is cleared so it cannot end the next move, and the slot is released last so
    // no new move starts before the observer hears this end.
    m->moveState = state;
    if (MoveObserver* o = observer.load())
        o->moveEnded(*m, state, m->lastPosition.load());
    stop_indicator = false;
    critical_deallocate(m);
    return nullptr;
}

} // namespace Positioner
