#pragma once

#include "positioner/Motor.h"

namespace Positioner {

// A motor whose position also reads as an angle: degree = slope * (position - shift).
class AngleMotor : public virtual Motor {
public:
    // While any motor moves, the angle of the last known position (the read-out module is
    // busy); otherwise of a fresh read. A failed read converts like any other value.
    double getAPosition();

    double getShift() const { return shift; }
    double getSlope() const { return slope; }
    // Moves the angle scale's zero; the position itself is untouched.
    void setShift(double newShift) { shift = newShift; }

protected:
    AngleMotor(double shift, double slope) : shift(shift), slope(slope) {}

    double shift; // uniform position of angle 0
    double slope; // degrees per uniform pulse
};

} // namespace Positioner
