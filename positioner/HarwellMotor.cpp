/*
 * Drives a Harwell unit over CAMAC. Each read splits one word into a 20-bit position and a 4-bit
 * switch status. Moves are bracketed by the output-register enable bit and unit controls. A
 * touched limit switch in the direction of motion refuses a start or ends the watch.
 */
#include "positioner/HarwellMotor.h"

#include <iostream>

namespace Positioner {

namespace {

constexpr unsigned char MASK_X = 1;
constexpr unsigned char MASK_XQ = 3;
constexpr unsigned int POSITION_BITS = 0xFFFFF;

} // namespace

HarwellMotor::HarwellMotor(Camac& crate, const std::string& name, unsigned char station, unsigned int limit1,
                           unsigned int limit2, IOOperation::OutputRegister& output, int tolerance)
    : Motor(crate, name, station, limit1, limit2, ENCODER_BITS, ENCODER_ORDER, tolerance),
      AngleMotor(ANGLE_SHIFT, ANGLE_SLOPE), output(&output)
{
    // Primes lastPosition with a read unless a move is running; the status is then cleared, so no
    // switch state from this read survives.
    if (!MOVING_motor.load())
        getposition();
    status = 0;
}

// The watcher may still be using the whole object.
HarwellMotor::~HarwellMotor()
{
    waitForIdle();
}

bool HarwellMotor::getposHW(unsigned int& raw)
{
    if (!crate->getData(0, 0, address, raw, MASK_X)) {
        raw = 0;
        status = READ_FAILED;
        return false;
    }
    // Bits 20 to 23 carry the switch status and the low 20 bits the position; e.g. 0x108000 gives
    // status 1 (HIGH_SWITCH) and position 0x8000. READ_FAILED, 16, lies outside that 4-bit field.
    status = static_cast<unsigned char>((raw >> 20) & 0xF);
    raw &= POSITION_BITS;
    return true;
}

bool HarwellMotor::setposHW(unsigned int machine)
{
    return crate->setData(0, 22, address, machine, MASK_X);
}

bool HarwellMotor::limitTouched() const
{
    const bool up = isMovingUp();
    if (!(status.load() & (up ? HIGH_SWITCH : LOW_SWITCH)))
        return false;
    std::cout << "WARNING: " << (up ? "HIGH" : "LOW") << " LIMIT SWITCH touched!" << std::endl;
    return true;
}

bool HarwellMotor::setposHW_preparetomove()
{
    if (limitTouched())
        return false;
    return output->Set(UNIT_ENABLE, false) && crate->Control(2, 10, address, MASK_X) &&
           crate->Control(0, 10, address, MASK_X);
}

bool HarwellMotor::isFinished()
{
    // A touched switch counts as finished, so the watcher stops waiting on the unit.
    if (limitTouched())
        return true;
    return crate->Control(0, 8, address, MASK_XQ);
}

bool HarwellMotor::setposHW_postmove()
{
    return crate->Control(0, 10, address, MASK_X) && crate->Control(1, 10, address, MASK_X) &&
           output->Reset(UNIT_ENABLE);
}

bool HarwellMotor::emergencyStop()
{
    if (!crate->setData(0, 18, address, 0, MASK_X))
        return false;
    return setposHW_postmove();
}

} // namespace Positioner
