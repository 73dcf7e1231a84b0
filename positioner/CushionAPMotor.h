#pragma once

#include "positioner/AngleParallelMotor.h"

#include <atomic>
#include <cstdint>

namespace Positioner {

// An angle parallel motor that floats on an air cushion while it moves: the air goes on
// through two output bits before each move, its pressure indicator arrives on interrupt
// line 4, and the air goes off after the move or on an emergency stop.
class CushionAPMotor : public AngleParallelMotor {
public:
    static constexpr std::uint32_t AIR_WORD = 0x30000000;
    static constexpr std::uint32_t AIR_LINE = 0x10;

    // Interrupt line 4: true while the air-cushion pressure is present.
    static std::atomic<bool> COM_air;

    CushionAPMotor(Camac& crate, const std::string& name, unsigned char readoutSub, unsigned char unitNumber,
                   unsigned int limit1, unsigned int limit2, IOOperation::OutputRegister& output,
                   IOOperation::InterruptRegister& interrupts, StepMotorController& controller, double rampTime,
                   int startSpeed, int topSpeed, double shift, double slope, unsigned char readoutStation,
                   int tolerance, int encoderBits);
    ~CushionAPMotor() override;

    // On: air on and wait for the pressure (pulse: lift once for 2 s, then off).
    // Off: air off and wait for the pressure to drop, at most a few seconds.
    bool CushionOnOff(bool on, bool pulse);

    void Action(IOOperation::InterruptHandle* handle, unsigned int state) override;
    bool setposHW_preparetomove() override;
    bool setposHW_postmove() override;
    bool emergencyStop() override;
};

} // namespace Positioner
