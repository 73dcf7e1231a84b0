/*
 * Converts the motor's uniform position into degrees using its shift and slope.
 */
#include "positioner/AngleMotor.h"

namespace Positioner {

double AngleMotor::getAPosition()
{
    const unsigned int position = MOVING_motor.load() ? getLastPosition() : getposition();
    return (static_cast<double>(position) - shift) * slope;
}

} // namespace Positioner
