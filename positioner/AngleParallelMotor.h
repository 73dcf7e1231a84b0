/*
 * Declares a parallel motor that also reports its position as an angle, joining ParallelMotor and
 * AngleMotor over one shared Motor base.
 */
#pragma once

#include "positioner/AngleMotor.h"
#include "positioner/ParallelMotor.h"

namespace Positioner {

// A parallel motor that also reads as an angle.
class AngleParallelMotor : public ParallelMotor, public AngleMotor {
public:
    // shift and slope feed the angle conversion; every other argument goes to the parallel motor.
    AngleParallelMotor(Camac& crate, const std::string& name, unsigned char readoutSub, unsigned char unitNumber,
                       unsigned int limit1, unsigned int limit2, IOOperation::OutputRegister& output,
                       IOOperation::InterruptRegister& interrupts, StepMotorController& controller, double rampTime,
                       int startSpeed, int topSpeed, double shift, double slope, unsigned char readoutStation,
                       int tolerance, int encoderBits);
    ~AngleParallelMotor() override;
};

} // namespace Positioner
