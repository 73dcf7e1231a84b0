/*
 * Tests a Harwell stepper unit that holds a signed position. F22 loads a target, and the motor
 * drives to it at a fixed speed only while it is enabled. The F0 word carries the position as sign
 * and magnitude, with a status nibble in bits 20 to 23 for the switches and for why a move ended.
 * The LAM is raised at the end of a move and cleared by F10.
 */
#include "sim/HarwellMotorModel.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using sim::HarwellMotorModel;

namespace {

HarwellMotorModel::Config config()
{
    // From the tests below: the start position is 100, the switches sit at -2000 and 2000, and the
    // speed is 1000 steps per second.
    return {100, -2000, 2000, 1000.0};
}

std::uint32_t word(HarwellMotorModel& unit)
{
    return unit.command(0, 0, 0).data;
}
bool lam(HarwellMotorModel& unit)
{
    return unit.command(0, 8, 0).q;
}

// Bit 15 holds the sign and the low 15 bits the magnitude: -1000 is 0x8000 | 0x3E8 = 0x83E8.
TEST(HarwellMotorModel, PositionsAreSignAndMagnitude)
{
    const struct {
        int steps;
        std::uint32_t coded;
    } cases[] = {{0, 0}, {1000, 1000}, {-1, 0x8001}, {-1000, 0x83E8}, {32767, 0x7FFF}};
    for (const auto& c : cases) {
        EXPECT_EQ(HarwellMotorModel::encode(c.steps), c.coded) << c.steps;
        EXPECT_EQ(HarwellMotorModel::decode(c.coded), c.steps) << c.steps;
    }
}

TEST(HarwellMotorModel, DrivesToTheTargetOnlyWhileEnabledAndRaisesItsLam)
{
    HarwellMotorModel unit(config());
    // The target is accepted while the unit is disabled, but nothing moves until setEnabled.
    EXPECT_TRUE(unit.command(0, 22, HarwellMotorModel::encode(-400)).q);
    unit.advance(1s);
    EXPECT_EQ(unit.position(), 100); // not enabled
    unit.setEnabled(true);
    // 300 ms at 1000 steps per second is 300 steps: 100 becomes -200.
    unit.advance(300ms);
    EXPECT_EQ(unit.position(), -200);
    EXPECT_FALSE(lam(unit));
    unit.advance(300ms);
    EXPECT_EQ(unit.position(), -400);
    EXPECT_TRUE(lam(unit));
    // 0x8190 is -400 in sign and magnitude, and the status nibble is clear because the target was
    // reached.
    EXPECT_EQ(word(unit), 0x8190u);
    EXPECT_TRUE(unit.command(0, 10, 0).q);
    EXPECT_FALSE(lam(unit));
}

TEST(HarwellMotorModel, StatusNibbleShowsTouchedSwitchesAndWhyAMoveEnded)
{
    HarwellMotorModel unit(config());
    unit.setEnabled(true);
    unit.command(0, 22, HarwellMotorModel::encode(3000));
    unit.advance(5s);
    EXPECT_EQ(unit.position(), 2000);
    EXPECT_TRUE(lam(unit));
    const std::uint32_t high = (HarwellMotorModel::STATUS_HIGH | HarwellMotorModel::STATUS_AT_SWITCH) << 20;
    EXPECT_EQ(word(unit), high | 2000);
    // A2 F10 clears the at-switch flag only. STATUS_HIGH stays set while the motor rests on the
    // switch.
    EXPECT_TRUE(unit.command(2, 10, 0).q); // clears the switch flag, not the switch
    EXPECT_EQ(word(unit), (HarwellMotorModel::STATUS_HIGH << 20) | 2000);

    // Away from the switch, then stopped on the way down.
    unit.command(0, 22, HarwellMotorModel::encode(-3000));
    EXPECT_FALSE(lam(unit));
    unit.advance(1s);
    EXPECT_EQ(word(unit), 1000u);
    // A0 F18 stops the move where it is and raises the LAM, and the status then shows
    // STATUS_STOPPED.
    EXPECT_TRUE(unit.command(0, 18, 0).q);
    EXPECT_TRUE(lam(unit));
    EXPECT_EQ(word(unit), (HarwellMotorModel::STATUS_STOPPED << 20) | 1000);
    unit.advance(1s);
    EXPECT_EQ(unit.position(), 1000);
    // A1 F10 clears the stopped status.
    unit.command(1, 10, 0);
    EXPECT_EQ(word(unit), 1000u);

    unit.command(0, 22, HarwellMotorModel::encode(-3000));
    unit.advance(5s);
    EXPECT_EQ(unit.position(), -2000);
    EXPECT_EQ(word(unit) >> 20, HarwellMotorModel::STATUS_LOW | HarwellMotorModel::STATUS_AT_SWITCH);
}

// Each pair is a function or subaddress that the unit does not have. Even with data 5 none of them
// may answer or start a move.
TEST(HarwellMotorModel, CommandsTheUnitDoesNotHaveGiveNoX)
{
    HarwellMotorModel unit(config());
    const struct {
        unsigned a, f;
    } cases[] = {{1, 0}, {3, 10}, {1, 22}, {0, 16}, {1, 18}, {1, 8}, {10, 0}, {0, 1}};
    for (const auto& c : cases) {
        const auto answer = unit.command(c.a, c.f, 5);
        EXPECT_FALSE(answer.x) << "A" << c.a << " F" << c.f;
        EXPECT_FALSE(answer.q) << "A" << c.a << " F" << c.f;
    }
    EXPECT_FALSE(unit.moving());
}

} // namespace
