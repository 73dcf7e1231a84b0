/*
 * Drives CushionAPMotor, built as the DArmRotate arm on a parallel motor rig, through its air
 * cushion. It switches the air on or off and waits on the pressure line, and wraps each move's
 * preparation and end in air on and air off. The rig records every CAMAC call, so the tests
 * compare exact call sequences and the virtual seconds spent waiting. COM_air, the two limit flags
 * and the moving slot are static, so the cases reset them before or after they run.
 */
#include "positioner/CushionAPMotor.h"

#include "tests/positioner/ParallelMotorRig.h"

#include <gtest/gtest.h>

namespace {

using Positioner::CushionAPMotor;
using Positioner::Motor;
using Positioner::ParallelMotor;
using Rig = ParallelMotorRig;
using Calls = std::vector<CamacCall>;

// Joins call lists, to build expected sequences from named parts.
Calls operator+(Calls a, const Calls& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr unsigned RO = Rig::READOUT, SMC = Rig::SMC, IR = Rig::IR, OR = Rig::OR;

std::uint32_t noAir(std::uint32_t outputs)
{
    return Rig::freeLines(outputs) & 0x3;
}
std::uint32_t airStuck(std::uint32_t outputs)
{
    return Rig::freeLines(outputs) | 0x10;
}

// DArmRotate as the scan tool builds it.
class CushionAPMotorTest : public ::testing::Test {
protected:
    // Discards the calls made while the arm was built.
    CushionAPMotorTest() { rig.take(); }
    // Frees the moving slot if a test left a motor in it.
    ~CushionAPMotorTest() override { Motor::critical_deallocate(Motor::MOVING_motor.load()); }

    Rig rig;
    CushionAPMotor arm{
        rig.camac, "DArmRotate", 4, 6, 0, 4289, rig.output, rig.interrupts, rig.controller, 2.0, 228, 1590, 7074.0,
        -0.01,     Rig::READOUT, 0, 16};
};

TEST_F(CushionAPMotorTest, WatchesTheLimitLinesAndTheAirLine)
{
    EXPECT_EQ(rig.interrupts.enabledMask(), 0x13u);
    // A start position of 3000 gives (3000 − 7074) × −0.01 = 40.74 degrees.
    EXPECT_EQ(arm.getLastPosition(), 3000u);
    EXPECT_NEAR(arm.getAPosition(), 40.74, 1e-9);
}

TEST_F(CushionAPMotorTest, CushionOnOffSequences)
{
    const Calls airOn = {W(OR, 1, 16, 0x3000)}, airOff = {W(OR, 1, 16, 0)};
    // The two calls that find the pressure line set.
    const Calls seen = {C(IR, 0, 8), R(IR, 1, 0)};
    const struct {
        const char* name;
        bool airBefore; // valves open before the call, with the pressure seen or not
        std::uint32_t (*lines)(std::uint32_t);
        bool on, pulse;
        Calls head;
        int polls; // polls that find nothing, after the head
        Calls tail;
        bool result;
        double seconds;
    } cases[] = {
        {"on", false, Rig::freeLines, true, false, airOn + seen, 0, {}, true, 0.0},
        {"pulse", false, Rig::freeLines, true, true, airOn + airOff, 0, {}, true, 2.0},
        {"no pressure", false, noAir, true, false, airOn, 11, airOff, false, 2.2},
        {"off without pressure", true, noAir, false, false, airOff, 0, {}, true, 0.0},
        {"off, pressure drops", true, Rig::freeLines, false, false, airOff + seen, 0, {}, true, 0.2},
        {"off, pressure stays", true, airStuck, false, false, airOff, 15, {}, false, 3.0},
    };
    // The expected times fit 0.2 s per empty poll: eleven give the 2.2 s of a failed switch-on,
    // and fifteen the 3.0 s of a failed switch-off. A pulse holds the air for 2.0 s.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.linesFor = c.lines;
        // For switch-off cases the air bit is set and the lines polled first, so the motor starts
        // with air on.
        if (c.airBefore) {
            rig.output.Set(CushionAPMotor::AIR_WORD, false);
            rig.interrupts.poll();
        }
        rig.take();
        const double start = Rig::seconds();
        EXPECT_EQ(arm.CushionOnOff(c.on, c.pulse), c.result);
        Calls expected = c.head;
        expected.insert(expected.end(), c.polls, C(IR, 0, 8));
        expected = expected + c.tail;
        EXPECT_EQ(rig.take(), expected);
        EXPECT_NEAR(Rig::seconds() - start, c.seconds, 1e-9);
        // Only a successful plain switch-on leaves the air bit set. A pulse or a failure ends with
        // it clear.
        EXPECT_EQ(rig.outputs & CushionAPMotor::AIR_WORD, c.on && !c.pulse && c.result ? CushionAPMotor::AIR_WORD : 0);
        // Air off, for the next case.
        rig.linesFor = Rig::freeLines;
        rig.output.Reset(CushionAPMotor::AIR_WORD);
        rig.interrupts.poll();
        CushionAPMotor::COM_air = false;
    }
}

TEST_F(CushionAPMotorTest, PreparationLiftsTheArmBeforeThePower)
{
    ASSERT_TRUE(Motor::critical_check_allocate(&arm));
    ASSERT_TRUE(arm.setposHW_preparetomove());
    // The air goes on and the pressure is seen before the next output word and the controller
    // write, so the arm is lifted before power.
    EXPECT_EQ(rig.take(), (Calls{W(OR, 1, 16, 0x3000), C(IR, 0, 8), R(IR, 1, 0), W(OR, 1, 16, 0xB020), C(IR, 0, 8),
                                 R(IR, 1, 0), W(SMC, 0, 17, 0x8000E0)}));

    ASSERT_TRUE(arm.setposHW_postmove());
    // The end of move sets the air word again, ends the move on the controller, reads two
    // controller registers, then closes the valves and polls the lines once more.
    EXPECT_EQ(rig.take(), (Calls{W(OR, 1, 16, 0x3000), C(IR, 0, 8), R(IR, 1, 0), W(SMC, 0, 17, 0xCC00F0), R(SMC, 0, 1),
                                 R(SMC, 6, 1), W(OR, 1, 16, 0), C(IR, 0, 8), R(IR, 1, 0)}));
    EXPECT_FALSE(CushionAPMotor::COM_air);

    // Without pressure the motor is not powered and the valves close again.
    rig.linesFor = noAir;
    EXPECT_FALSE(arm.setposHW_preparetomove());
    // A refused preparation leaves every output cleared.
    EXPECT_EQ(rig.outputs, 0u);
}

// A preparation or an end of move that fails after the air went on still lowers the arm.
TEST_F(CushionAPMotorTest, AFailedStepAroundTheMoveStillClosesTheValves)
{
    const struct {
        const char* name;
        CamacCall failing;
        bool prepare;
    } cases[] = {
        {"controller LAM sources", W(SMC, 0, 17, 0x8000E0), true},
        {"end of move", W(SMC, 0, 17, 0xCC00F0), false},
    };
    ASSERT_TRUE(Motor::critical_check_allocate(&arm));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The end-of-move case first needs a successful preparation, which the allocation above
        // permits.
        if (!c.prepare) {
            ASSERT_TRUE(arm.setposHW_preparetomove());
        }
        // Only the controller write named in the case fails; every other call answers normally.
        rig.failing = {{c.failing.n, c.failing.a, c.failing.f}};
        EXPECT_FALSE(c.prepare ? arm.setposHW_preparetomove() : arm.setposHW_postmove());
        rig.failing.clear();
        EXPECT_EQ(rig.outputs & CushionAPMotor::AIR_WORD, 0u);
        EXPECT_FALSE(CushionAPMotor::COM_air);
        // Clears all outputs, so the next case starts from none.
        rig.output.Reset(0xFFFFFFFF);
    }
}

// Air on and wait for pressure, power on, target, watch, power off, air off.
TEST_F(CushionAPMotorTest, MoveOrder)
{
    ASSERT_TRUE(arm.moveTo(2000));
    ASSERT_TRUE(Rig::waitIdle());
    Calls order;
    // Keeps the output-register writes, the controller's A=0 calls with F16 or F8, and the readout
    // reads: the calls that show the order of a move.
    for (const auto& call : rig.take())
        if (call.n == OR || (call.n == SMC && (call.f == 16 || call.f == 8) && call.a == 0) ||
            (call.n == RO && call.f == 0))
            order.push_back(call);
    EXPECT_EQ(order, (Calls{R(RO, 4, 0), W(OR, 1, 16, 0x3000), W(OR, 1, 16, 0xB020), W(SMC, 0, 16, 2000), R(RO, 4, 0),
                            C(SMC, 0, 8), R(RO, 4, 0), W(OR, 1, 16, 0x3000), W(OR, 1, 16, 0)}));
    // Once the watcher has ended, the last position is the target 2000.
    EXPECT_EQ(arm.getLastPosition(), 2000u);
}

TEST_F(CushionAPMotorTest, EmergencyStopLowersTheArmLast)
{
    ASSERT_TRUE(Motor::critical_check_allocate(&arm));
    ASSERT_TRUE(arm.setposHW_preparetomove());
    rig.take();
    ASSERT_TRUE(arm.emergencyStop());
    const auto calls = rig.take();
    ASSERT_FALSE(calls.empty());
    // The stop reaches the controller before any output changes. The air word is written once
    // more, and the air goes off last.
    EXPECT_EQ(calls.front(), C(SMC, 0, 24));
    Calls outputs;
    for (const auto& call : calls)
        if (call.n == OR)
            outputs.push_back(call);
    EXPECT_EQ(outputs, (Calls{W(OR, 1, 16, 0x3000), W(OR, 1, 16, 0)}));

    // A stop the controller refuses changes nothing else.
    ASSERT_TRUE(arm.setposHW_preparetomove());
    rig.take();
    // With the stop refused, no output is written and they stay as the preparation left them.
    rig.failing = {{SMC, 0, 24}};
    EXPECT_FALSE(arm.emergencyStop());
    EXPECT_EQ(rig.take(), (Calls{C(SMC, 0, 24)}));
    EXPECT_EQ(rig.outputs, 0xB0200000u);
    rig.failing.clear();
}

TEST_F(CushionAPMotorTest, AirLineIsTakenWhoeverMoves)
{
    ParallelMotor tilt(rig.camac, "MTilt", 1, 1, 1000, 4150, rig.output, rig.interrupts, rig.controller, 1.0, 144, 2445,
                       Rig::READOUT, 0, 13);
    const struct {
        const char* name;
        Motor* moving;
        bool limitsTaken;
    } cases[] = {{"idle", nullptr, true}, {"this one moves", &arm, true}, {"another moves", &tilt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ParallelMotor::HILIM_off = false;
        ParallelMotor::LOLIM_off = false;
        CushionAPMotor::COM_air = false;
        if (c.moving) {
            ASSERT_TRUE(Motor::critical_check_allocate(c.moving));
        }
        arm.Action(&rig.interrupts, 0x13);
        EXPECT_TRUE(CushionAPMotor::COM_air);
        EXPECT_EQ(ParallelMotor::HILIM_off.load(), c.limitsTaken);
        EXPECT_EQ(ParallelMotor::LOLIM_off.load(), c.limitsTaken);
        arm.Action(&rig.interrupts, 0x3);
        EXPECT_FALSE(CushionAPMotor::COM_air);
        if (c.moving)
            Motor::critical_deallocate(c.moving);
    }
}

} // namespace
