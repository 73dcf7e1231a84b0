/*
 * Checks AngleMotor's angle readout on a parallel motor rig: the conversion of positions to
 * degrees, the reuse of the last position while any motor holds the moving slot, and how a failed
 * read converts.
 */
#include "positioner/AngleMotor.h"

#include "tests/positioner/ParallelMotorRig.h"

#include <gtest/gtest.h>

namespace {

using Positioner::Motor;
using Rig = ParallelMotorRig;

TEST(AngleMotor, DegreesFromUniformPositions)
{
    Rig rig;
    SteeredMotor rotate(rig, "MRotate", 3, 5, 23568, 39051, 2.0, 228, 1590, 36445.0, -1.0 / 180, 16);
    SteeredMotor arm(rig, "DArmRotate", 4, 6, 0, 4289, 2.0, 228, 1590, 7074.0, -0.01, 16);
    // The degrees follow (position − 10th constructor argument) × 11th: (38245 − 36445) × (−1/180)
    // = −10, and (4289 − 7074) × (−0.01) = 27.85.
    const struct {
        Positioner::AngleMotor* motor;
        unsigned sub;
        std::uint32_t position;
        double degrees;
    } cases[] = {
        {&rotate, 3, 36445, 0.0}, {&rotate, 3, 38245, -10.0}, {&rotate, 3, 23568, 71.538888888888891},
        {&arm, 4, 7074, 0.0},     {&arm, 4, 0, 70.74},        {&arm, 4, 4289, 27.85},
    };
    for (const auto& c : cases) {
        rig.encoders[c.sub] = c.position;
        EXPECT_NEAR(c.motor->getAPosition(), c.degrees, 1e-9) << c.position;
    }
}

TEST(AngleMotor, UsesTheLastPositionWhileAnyMotorMoves)
{
    Rig rig;
    SteeredMotor rotate(rig, "MRotate", 3, 5, 23568, 39051, 2.0, 228, 1590, 36445.0, -1.0 / 180, 16);
    SteeredMotor tilt(rig, "MTilt", 1, 1, 1000, 4150, 1.0, 144, 2445, 0.0, 1.0, 13);
    rig.encoders[3] = 38245;
    ASSERT_NEAR(rotate.getAPosition(), -10.0, 1e-9);
    rig.encoders[3] = 36445;
    ASSERT_TRUE(Motor::critical_check_allocate(&tilt));
    // While tilt holds the slot, rotate returns −10 from its last read instead of the encoder's
    // 36445, and makes no CAMAC call.
    rig.take();
    EXPECT_NEAR(rotate.getAPosition(), -10.0, 1e-9);
    EXPECT_TRUE(rig.take().empty());
    Motor::critical_deallocate(&tilt);
    EXPECT_NEAR(rotate.getAPosition(), 0.0, 1e-9);
}

TEST(AngleMotor, FailedReadConvertsLikeAnyValue)
{
    Rig rig;
    SteeredMotor rotate(rig, "MRotate", 3, 5, 23568, 39051, 2.0, 228, 1590, 36445.0, -1.0 / 180, 16);
    rig.failing = {{Rig::READOUT, 3, 0}};
    // The failed read converts as if the encoder read all ones.
    EXPECT_NEAR(rotate.getAPosition(), (4294967295.0 - 36445.0) * (-1.0 / 180), 1e-6);
}

} // namespace
