#pragma once

#include "sim/CrateModel.h"
#include "sim/HarwellMotorModel.h"
#include "sim/OutputRegisterModel.h"
#include "sim/ParallelCardModel.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace sim {

// The controller's second crate, behind the parallel interface card in the control PC:
// a Harwell motor unit at station 6 and an output register at 14 (each write executed
// separately) whose bit 14 enables the unit. The card lives in the process that drives
// it: attach() puts it on the simulated port I/O.
class ParallelCrate {
public:
    static constexpr unsigned CRATE = 2;
    static constexpr std::uint32_t CARD_PORT = 0x300;
    static constexpr unsigned HARWELL_MOTOR_STATION = 6;
    static constexpr unsigned OUTPUT_STATION = 14;
    static constexpr std::uint32_t UNIT_ENABLE = 0x4000;
    // The unit's start, in steps from the encoder's zero.
    static constexpr int HARWELL_START = 1000;

    ParallelCrate();
    ~ParallelCrate();
    ParallelCrate(const ParallelCrate&) = delete;
    ParallelCrate& operator=(const ParallelCrate&) = delete;

    // False when the ports are taken.
    bool attach(std::uint32_t port = CARD_PORT);
    void detach();

    CrateModel& crate() { return model; }
    ParallelCardModel& card() { return interface; }
    void advance(std::chrono::nanoseconds dt) { model.advance(dt); }

    HarwellMotorModel& harwellMotor() { return *unit; }
    OutputRegisterModel& outputRegister() { return *output; }

private:
    CrateModel model;
    std::shared_ptr<HarwellMotorModel> unit;
    std::shared_ptr<OutputRegisterModel> output;
    ParallelCardModel interface;
    bool attached = false;
};

} // namespace sim
