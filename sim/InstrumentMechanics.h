#pragma once

#include "sim/StepperAxis.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// The motors behind channel 1 of the step motor controller, their drivers' power and the
// air cushion. Positions are raw encoder values, the machine units the controller's targets
// use (the parallel motors code their encoders in order 0, so these are also their uniform
// pulses). Called under the crate lock by the module models; the accessors may be called
// from any thread.
class InstrumentMechanics : public StepperAxis {
public:
    struct MotorSetup {
        std::string name;
        unsigned unit;       // driver number 1 to 12: output bit 15 + unit powers it
        unsigned readoutSub; // subaddress of its encoder in the read-out module
        int encoderBits;
        std::uint32_t lowLimit; // soft limits; the switches sit a little outside them
        std::uint32_t highLimit;
        std::uint32_t start;
        bool needsAir; // moves only on the air cushion
    };

    static constexpr std::uint32_t COMMON_POWER = 0x80000000u;
    static constexpr std::uint32_t AIR_VALVES = 0x30000000u;
    static constexpr std::uint32_t LINE_HIGH_FREE = 0x1;
    static constexpr std::uint32_t LINE_LOW_FREE = 0x2;
    static constexpr std::uint32_t LINE_AIR = 0x10;
    static constexpr std::chrono::milliseconds AIR_DELAY{400};

    // switchMargin: how far outside its soft limits a motor's limit switches sit.
    explicit InstrumentMechanics(std::vector<MotorSetup> motors, std::uint32_t switchMargin = 20);

    // The scan tool's four motors: MTilt, MShift, MRotate, DArmRotate.
    static std::vector<MotorSetup> scanToolMotors();

    // Channel 1 of the step motor controller.
    void start(std::uint32_t target, double stepsPerSecond) override;
    Outcome stop() override;
    Outcome advance(std::chrono::nanoseconds dt) override;
    bool moving() const override;

    // Follows the output register: power bits and air valves.
    void setOutputs(std::uint32_t outputs);
    // Interrupt register inputs: bit 0 high switch free, bit 1 low switch free (of the
    // powered motor), bit 4 air pressure.
    std::uint32_t lines() const;
    // The encoder on a read-out subaddress, nothing when no motor is wired there.
    std::optional<std::uint32_t> encoder(unsigned readoutSub) const;

    std::size_t motorCount() const { return motors.size(); }
    const MotorSetup& setup(std::size_t index) const { return motors.at(index).setup; }
    // Index of a motor by name, nothing when there is none.
    std::optional<std::size_t> find(const std::string& name) const;
    std::uint32_t position(std::size_t index) const;
    void setPosition(std::size_t index, std::uint32_t raw);
    std::uint32_t lowSwitch(std::size_t index) const;
    std::uint32_t highSwitch(std::size_t index) const;
    std::uint32_t outputs() const;
    bool airPressure() const;
    // Index of the motor the channel's pulses reach, nothing when none is powered.
    std::optional<std::size_t> poweredMotor() const;

private:
    struct Motor {
        MotorSetup setup;
        double position;
        double lowSwitch;
        double highSwitch;
    };

    std::optional<std::size_t> driven() const;
    std::uint32_t encoderValue(const Motor& m) const;
    Outcome move(std::chrono::nanoseconds dt);
    void advanceAir(std::chrono::nanoseconds dt);

    std::vector<Motor> motors;
    mutable std::mutex mutex;
    std::uint32_t outputWord = 0;
    bool pressure = false;
    std::chrono::nanoseconds airPending{0}; // how long the valves have differed from the pressure
    bool running = false;
    double target = 0.0;
    double speed = 0.0;
};

} // namespace sim
