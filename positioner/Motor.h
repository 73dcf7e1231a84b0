#pragma once

#include "camac/Camac.h"

#include <atomic>
#include <mutex>
#include <string>

namespace Positioner {

// How an encoder codes its value; uniform positions grow with the physical position
// for every coding, with the encoder's zero at half range.
enum ORDER : int {
    ORDER_STRAIGHT = 0,
    ORDER_TWOS_COMPLEMENT = 1,
    ORDER_SIGN_MAGNITUDE_SHIFTED = 2,
    ORDER_SIGN_MAGNITUDE = 3,
};

// The base of every positioner: identity, limits, encoder coding and the move
// procedure. One motor of the program moves at a time; its watcher thread follows it
// once per second and frees the moving-motor slot when the move ends.
class Motor {
public:
    static constexpr unsigned int POSITION_UNKNOWN = 0xFFFFFFFF;

    // The motor whose move is in progress, null when idle. Changed only under mut.
    static std::atomic<Motor*> MOVING_motor;
    static std::mutex mut;
    // Asks the watcher to stop the current move; cleared when a move ends.
    static std::atomic<bool> stop_indicator;

    // How the motor's last move stands; NONE before its first.
    enum class MoveState : int { NONE, MOVING, ARRIVED, STOPPED, FAILED };

    // Told of every move's start (on the thread that starts it) and end (on its watcher).
    class MoveObserver {
    public:
        virtual ~MoveObserver() = default;
        virtual void moveStarted(Motor& motor, unsigned int from, unsigned int target) = 0;
        virtual void moveEnded(Motor& motor, MoveState state, unsigned int position) = 0;
    };
    // Set while no motor moves; the observer must outlive every watcher.
    static std::atomic<MoveObserver*> observer;

    // The larger limit becomes the high limit. Encoder bits are 1 to 31.
    Motor(Camac& crate, std::string name, unsigned char address, unsigned int limit1, unsigned int limit2,
          int encoderBits, ORDER order, int tolerance);
    // Concrete motors wait for the slot to be free before they go (waitForIdle).
    virtual ~Motor() = default;
    Motor(const Motor&) = delete;
    Motor& operator=(const Motor&) = delete;

    // Hardware operations of the concrete motors; raw and machine values are encoder units.
    virtual bool getposHW(unsigned int& raw) = 0;
    virtual bool setposHW_preparetomove() { return true; }
    virtual bool setposHW(unsigned int machine) = 0;
    virtual bool setposHW_postmove() { return true; }
    virtual bool isFinished() { return false; }
    virtual bool emergencyStop() = 0;

    // Starts a move to a uniform position; true when the watcher took over.
    bool moveTo(unsigned int target);
    // Uniform position, POSITION_UNKNOWN when six reads failed.
    unsigned int getposition();
    bool setLimit(unsigned int value, bool high);
    unsigned int uniform2machine(unsigned int value) const;
    unsigned int machine2uniform(unsigned int value) const;

    static bool critical_check_allocate(Motor* motor);
    static bool critical_deallocate(Motor* motor);
    // False when a requested stop took effect.
    static bool check_not_stop();
    // The watcher: follows the move to target, retries at depths 1 and 2, releases the slot.
    static void* monitored_move(unsigned int target, Motor* motor, int depth);

    // Watcher threads that have not yet returned.
    static int runningWatchers() { return watchers.load(); }
    // Waits, checking every millisecond, until no motor moves and every watcher has returned.
    static void waitForIdle();

    const std::string& getName() const { return name; }
    void setName(const std::string& newName) { name = newName; }
    Camac& getCrate() const { return *crate; }
    unsigned char getAddress() const { return address; }
    unsigned int getHighLimit() const { return highLimit.load(); }
    unsigned int getLowLimit() const { return lowLimit.load(); }
    int getTolerance() const { return tolerance; }
    int getEncoderBits() const { return encoderBits; }
    ORDER getOrder() const { return order; }
    bool isMovingUp() const { return movingUp.load(); }
    // The last position read successfully, POSITION_UNKNOWN before the first.
    unsigned int getLastPosition() const { return lastPosition.load(); }
    MoveState getMoveState() const { return moveState.load(); }
    // The target of the last move, POSITION_UNKNOWN before the first.
    unsigned int getMoveTarget() const { return moveTarget.load(); }

protected:
    Camac* crate;
    unsigned char address;
    std::atomic<bool> movingUp{true};
    std::atomic<unsigned int> highLimit;
    std::atomic<unsigned int> lowLimit;
    ORDER order;
    unsigned int halfRange;
    int encoderBits;
    int tolerance;
    std::string name;
    std::atomic<unsigned int> lastPosition{POSITION_UNKNOWN};
    std::atomic<MoveState> moveState{MoveState::NONE};
    std::atomic<unsigned int> moveTarget{POSITION_UNKNOWN};

private:
    enum class Exit { Arrived, Stalled, Oscillating, Stopped };

    bool admitted(unsigned int position, unsigned int target) const;
    // Ends a refused start: stop request cleared, slot released.
    bool refuse();
    // A start the hardware let down counts as a failed move to target.
    bool failStart(unsigned int target);
    static Exit watch(unsigned int target, Motor* motor);
    static void* retry(unsigned int target, Motor* motor, int depth, bool oscillating);
    static void stopMovingMotor();
    static void* end(Motor* motor, MoveState state);

    static std::atomic<int> watchers;
};

} // namespace Positioner
