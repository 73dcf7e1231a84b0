#pragma once

#include <chrono>
#include <cstdint>

namespace sim {

// The mechanics behind one channel of the step motor controller model: whatever the
// channel's pulses reach. The controller model owns the register map and the status
// bits; an axis only moves. The virtual instrument plugs its motor physics in here.
class StepperAxis {
public:
    enum class Outcome { None, Arrived, LimitSwitch, Stopped };

    virtual ~StepperAxis() = default;
    // A new target (24-bit machine units, as written to the channel) at the top speed
    // coded in the channel's running parameters, in steps per second.
    virtual void start(std::uint32_t target, double stepsPerSecond) = 0;
    // The stop command: Stopped when a move was running, else None.
    virtual Outcome stop() = 0;
    // Time passes; returns how a running move ended within dt, else None.
    virtual Outcome advance(std::chrono::nanoseconds dt) = 0;
    virtual bool moving() const = 0;
};

} // namespace sim
