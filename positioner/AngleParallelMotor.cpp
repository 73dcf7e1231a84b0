/*
 * Builds a parallel motor with an angle scale. The Motor settings go straight to the shared
 * virtual base, and the rest go to ParallelMotor and AngleMotor.
 */
#include "positioner/AngleParallelMotor.h"

namespace Positioner {

// Motor is initialised here directly because it is a virtual base, so when this class is the most
// derived one, this initializer is the one that takes effect, with the encoder coding fixed to
// straight.
AngleParallelMotor::AngleParallelMotor(Camac& crate, const std::string& name, unsigned char readoutSub,
                                       unsigned char unitNumber, unsigned int limit1, unsigned int limit2,
                                       IOOperation::OutputRegister& output, IOOperation::InterruptRegister& interrupts,
                                       StepMotorController& controller, double rampTime, int startSpeed, int topSpeed,
                                       double shift, double slope, unsigned char readoutStation, int tolerance,
                                       int encoderBits)
    : Motor(crate, name, readoutSub, limit1, limit2, encoderBits, ORDER_STRAIGHT, tolerance),
      ParallelMotor(crate, name, readoutSub, unitNumber, limit1, limit2, output, interrupts, controller, rampTime,
                    startSpeed, topSpeed, readoutStation, tolerance, encoderBits),
      AngleMotor(shift, slope)
{
}

// The watcher may still be using the whole object.
AngleParallelMotor::~AngleParallelMotor()
{
    // The wait must happen here: by the time ParallelMotor's destructor waits, this class's part
    // of the object is already gone.
    waitForIdle();
}

} // namespace Positioner
