/*
 * Simulates channel 1 of the step motor controller driving whichever motor the output register
 * powers, plus the air cushion some motors need. setOutputs records the output word; advance first
 * lets the air pressure follow the valves after AIR_DELAY, then moves the powered motor toward the
 * target at the set speed, stopping at the target or a switch. lines and encoder report switch
 * freedom, pressure and the rounded encoder reading to the other module models. All state sits
 * behind one mutex, and the private helpers expect it to be held.
 */
#include "sim/InstrumentMechanics.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

std::uint32_t powerBit(unsigned unit)
{
    // Unit 1 maps to bit 16 and unit 12 to bit 27; any other unit gets no bit and can never be
    // powered.
    return unit >= 1 && unit <= 12 ? 0x8000u << unit : 0;
}

} // namespace

InstrumentMechanics::InstrumentMechanics(std::vector<MotorSetup> setups, std::uint32_t switchMargin)
{
    for (auto& setup : setups) {
        // Switches sit switchMargin outside the soft limits but inside the encoder range; for
        // MTilt with margin 20 they are 980 and 4170 within 0 to 8191, and the start is clamped
        // between them.
        const double top = std::ldexp(1.0, setup.encoderBits) - 1.0;
        const double low = std::max(0.0, double(setup.lowLimit) - switchMargin);
        const double high = std::min(top, double(setup.highLimit) + switchMargin);
        const double start = std::clamp(double(setup.start), low, high);
        motors.push_back({std::move(setup), start, low, high});
    }
}

std::vector<InstrumentMechanics::MotorSetup> InstrumentMechanics::scanToolMotors()
{
    return {
        {"MTilt", 1, 1, 13, 1000, 4150, 2500, false},
        {"MShift", 3, 2, 13, 200, 7000, 3000, false},
        {"MRotate", 5, 3, 16, 23568, 39051, 38000, false},
        {"DArmRotate", 6, 4, 16, 0, 4289, 3000, true},
    };
}

void InstrumentMechanics::start(std::uint32_t newTarget, double stepsPerSecond)
{
    std::lock_guard<std::mutex> guard(mutex);
    target = newTarget;
    // start does not check power; a move started with no motor powered stays running and waits in
    // move until one is powered.
    speed = std::max(0.0, stepsPerSecond);
    running = true;
}

StepperAxis::Outcome InstrumentMechanics::stop()
{
    std::lock_guard<std::mutex> guard(mutex);
    if (!running)
        return Outcome::None;
    running = false;
    return Outcome::Stopped;
}

StepperAxis::Outcome InstrumentMechanics::advance(std::chrono::nanoseconds dt)
{
    std::lock_guard<std::mutex> guard(mutex);
    // Air is updated first, so pressure reached in this step already lets an air-cushion motor
    // move in the same step.
    advanceAir(dt);
    return move(dt);
}

bool InstrumentMechanics::moving() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return running;
}

void InstrumentMechanics::advanceAir(std::chrono::nanoseconds dt)
{
    const bool valves = (outputWord & AIR_VALVES) == AIR_VALVES;
    // The valves count as open only when both valve bits are set; any step where they agree with
    // the pressure resets the delay.
    if (valves == pressure) {
        airPending = {};
        return;
    }
    airPending += dt;
    if (airPending >= AIR_DELAY) {
        pressure = valves;
        airPending = {};
    }
}

// Runs the channel's move on the powered motor: toward the target at the top speed, ending
// at the target or at the switch in the direction of motion.
StepperAxis::Outcome InstrumentMechanics::move(std::chrono::nanoseconds dt)
{
    if (!running)
        return Outcome::None;
    const auto index = driven();
    if (!index)
        return Outcome::None;
    Motor& m = motors[*index];
    if (m.setup.needsAir && !pressure)
        return Outcome::None;
    const double step = speed * std::chrono::duration<double>(dt).count();
    const bool up = m.position < target;
    const double next = up ? std::min(m.position + step, target) : std::max(m.position - step, target);
    if (up && next >= m.highSwitch) {
        // Example: at 4160 toward 5000 at 1000 steps per second, 20 ms gives next 4180, past the
        // switch at 4170, so the motor stops at 4170.
        m.position = std::max(m.position, m.highSwitch);
        running = false;
        return Outcome::LimitSwitch;
    }
    if (!up && next <= m.lowSwitch && m.position != target) {
        m.position = std::min(m.position, m.lowSwitch);
        running = false;
        return Outcome::LimitSwitch;
    }
    m.position = next;
    if (next == target) {
        running = false;
        return Outcome::Arrived;
    }
    return Outcome::None;
}

void InstrumentMechanics::setOutputs(std::uint32_t outputs)
{
    std::lock_guard<std::mutex> guard(mutex);
    // Changing the valve bits restarts the air delay.
    if ((outputs & AIR_VALVES) != (outputWord & AIR_VALVES))
        airPending = {};
    outputWord = outputs;
}

// The pulses reach the powered driver; with several powered, the lowest unit.
std::optional<std::size_t> InstrumentMechanics::driven() const
{
    if (!(outputWord & COMMON_POWER))
        return std::nullopt;
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < motors.size(); ++i) {
        if (!(outputWord & powerBit(motors[i].setup.unit)))
            continue;
        if (!found || motors[i].setup.unit < motors[*found].setup.unit)
            found = i;
    }
    return found;
}

std::uint32_t InstrumentMechanics::lines() const
{
    std::lock_guard<std::mutex> guard(mutex);
    std::uint32_t word = pressure ? LINE_AIR : 0;
    if (const auto index = driven()) {
        const Motor& m = motors[*index];
        // Each line is free only strictly inside its switch, so a motor resting on a switch clears
        // that bit.
        if (m.position < m.highSwitch)
            word |= LINE_HIGH_FREE;
        if (m.position > m.lowSwitch)
            word |= LINE_LOW_FREE;
    }
    return word;
}

std::uint32_t InstrumentMechanics::encoderValue(const Motor& m) const
{
    const auto raw = static_cast<std::uint32_t>(std::llround(m.position));
    // Masking to encoderBits keeps the reading inside the encoder's range.
    return m.setup.encoderBits >= 32 ? raw : raw & ((1u << m.setup.encoderBits) - 1);
}

std::optional<std::uint32_t> InstrumentMechanics::encoder(unsigned readoutSub) const
{
    std::lock_guard<std::mutex> guard(mutex);
    for (const Motor& m : motors)
        if (m.setup.readoutSub == readoutSub)
            return encoderValue(m);
    return std::nullopt;
}

std::optional<std::size_t> InstrumentMechanics::find(const std::string& name) const
{
    for (std::size_t i = 0; i < motors.size(); ++i)
        if (motors[i].setup.name == name)
            return i;
    return std::nullopt;
}

std::uint32_t InstrumentMechanics::position(std::size_t index) const
{
    std::lock_guard<std::mutex> guard(mutex);
    return encoderValue(motors.at(index));
}

void InstrumentMechanics::setPosition(std::size_t index, std::uint32_t raw)
{
    std::lock_guard<std::mutex> guard(mutex);
    motors.at(index).position = raw;
}

std::uint32_t InstrumentMechanics::lowSwitch(std::size_t index) const
{
    return static_cast<std::uint32_t>(motors.at(index).lowSwitch);
}

std::uint32_t InstrumentMechanics::highSwitch(std::size_t index) const
{
    return static_cast<std::uint32_t>(motors.at(index).highSwitch);
}

std::uint32_t InstrumentMechanics::outputs() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return outputWord;
}

bool InstrumentMechanics::airPressure() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return pressure;
}

std::optional<std::size_t> InstrumentMechanics::poweredMotor() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return driven();
}

} // namespace sim
