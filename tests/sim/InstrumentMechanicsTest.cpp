/*
 * Tests the instrument mechanics for the scan tool's four motors. An output word sets the common
 * power, one unit bit and the air valves. Only the powered motor follows start(), at the given
 * speed, until it reaches its target, meets a limit switch or is stopped. The limit lines and the
 * air pressure are worked out from the same output word, and the detector arm moves only once the
 * air pressure has built up.
 */
#include "sim/InstrumentMechanics.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using Outcome = sim::StepperAxis::Outcome;

namespace {

// Bit 31 is the common power. Each motor also needs its own unit bit.
constexpr std::uint32_t POWER_MTILT = 0x80010000;   // unit 1
constexpr std::uint32_t POWER_MROTATE = 0x80100000; // unit 5
constexpr std::uint32_t POWER_DARM = 0x80200000;    // unit 6
// Two valve bits. The air test shows that one of them alone builds no pressure.
constexpr std::uint32_t AIR = 0x30000000;

// Indices for position(), in the order scanToolMotors() sets the motors up.
enum Motor { MTILT, MSHIFT, MROTATE, DARM };

class InstrumentMechanicsTest : public ::testing::Test {
protected:
    sim::InstrumentMechanics mechanics{sim::InstrumentMechanics::scanToolMotors()};

    // Advances in small steps until the move ends or the time is up.
    Outcome run(std::chrono::milliseconds limit)
    {
        // The 10 ms steps also check that a move ends exactly at its target within a step.
        for (auto t = 0ms; t < limit; t += 10ms)
            if (const Outcome o = mechanics.advance(10ms); o != Outcome::None)
                return o;
        return Outcome::None;
    }
};

TEST_F(InstrumentMechanicsTest, ScanToolMotorsStartWhereTheInstrumentStands)
{
    const struct {
        const char* name;
        unsigned sub;
        std::uint32_t start;
    } cases[] = {{"MTilt", 1, 2500}, {"MShift", 2, 3000}, {"MRotate", 3, 38000}, {"DArmRotate", 4, 3000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto index = mechanics.find(c.name);
        ASSERT_TRUE(index);
        EXPECT_EQ(mechanics.position(*index), c.start);
        EXPECT_EQ(mechanics.encoder(c.sub), c.start);
    }
    // Only subaddresses 1 to 4 have an encoder, and no motor has the name "Nothing".
    EXPECT_FALSE(mechanics.encoder(5));
    EXPECT_FALSE(mechanics.find("Nothing"));
}

TEST_F(InstrumentMechanicsTest, OnlyThePoweredMotorMovesAtTheTopSpeed)
{
    const struct {
        std::uint32_t outputs;
        int moved; // index of the motor that moves, -1 for none
    } cases[] = {
        {0, -1},
        {0x00100000, -1}, // unit bit without the common power
        {0x80000000, -1}, // common power alone
        {POWER_MROTATE, MROTATE},
        {POWER_MTILT, MTILT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outputs);
        sim::InstrumentMechanics m{sim::InstrumentMechanics::scanToolMotors()};
        m.setOutputs(c.outputs);
        const std::uint32_t before[] = {m.position(0), m.position(1), m.position(2), m.position(3)};
        // The target is 500 below the moving motor's start. At 1000 steps per second, 200 ms moves
        // it 200 steps and leaves the move unfinished.
        m.start(before[c.moved < 0 ? 0 : c.moved] - 500, 1000.0);
        EXPECT_EQ(m.advance(200ms), Outcome::None);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(m.position(i), before[i] - (i == c.moved ? 200u : 0u)) << "motor " << i;
    }
}

TEST_F(InstrumentMechanicsTest, MoveEndsExactlyAtTheTarget)
{
    mechanics.setOutputs(POWER_MROTATE);
    // 38000 - 36445 = 1555 steps at 1590 per second takes about 0.98 s, well within 2 s.
    mechanics.start(36445, 1590.0);
    EXPECT_TRUE(mechanics.moving());
    EXPECT_EQ(run(2s), Outcome::Arrived);
    EXPECT_EQ(mechanics.position(MROTATE), 36445u);
    EXPECT_FALSE(mechanics.moving());
}

TEST_F(InstrumentMechanicsTest, SwitchesSitJustOutsideTheSoftLimitsAndEndTheMove)
{
    const struct {
        Motor motor;
        std::uint32_t power;
        std::uint32_t target;
        std::uint32_t stopsAt;
    } cases[] = {
        {MTILT, POWER_MTILT, 5000, 4170}, // 4150 + margin
        {MTILT, POWER_MTILT, 100, 980},   // 1000 - margin
        {DARM, POWER_DARM | AIR, 0, 0},   // the switch cannot lie below the encoder's zero
        {MROTATE, POWER_MROTATE, 65000, 39071},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        sim::InstrumentMechanics m{sim::InstrumentMechanics::scanToolMotors()};
        m.setOutputs(c.power);
        // Half a second lets the air pressure build up, which the detector arm needs in order to
        // move.
        m.advance(500ms); // air pressure
        m.start(c.target, 3000.0);
        Outcome o = Outcome::None;
        for (int i = 0; i < 100 && o == Outcome::None; ++i)
            o = m.advance(100ms);
        EXPECT_EQ(o, Outcome::LimitSwitch);
        EXPECT_EQ(m.position(c.motor), c.stopsAt);
    }
}

TEST_F(InstrumentMechanicsTest, StopEndsARunningMoveOnly)
{
    EXPECT_EQ(mechanics.stop(), Outcome::None);
    mechanics.setOutputs(POWER_MTILT);
    mechanics.start(4000, 1000.0);
    mechanics.advance(100ms);
    // Stopping after 100 ms at 1000 steps per second leaves MTilt at 2500 + 100.
    EXPECT_EQ(mechanics.stop(), Outcome::Stopped);
    EXPECT_EQ(mechanics.advance(1s), Outcome::None);
    EXPECT_EQ(mechanics.position(MTILT), 2600u);
}

TEST_F(InstrumentMechanicsTest, LimitLinesFollowThePoweredMotor)
{
    const struct {
        std::uint32_t outputs;
        std::uint32_t tilt;
        std::uint32_t lines;
    } cases[] = {
        {0, 2500, 0},               // no power: both lines low
        {POWER_MTILT, 2500, 0x3},   // both switches free
        {POWER_MTILT, 4170, 0x2},   // high switch hit
        {POWER_MTILT, 980, 0x1},    // low switch hit
        {POWER_MROTATE, 4170, 0x3}, // MTilt's switch does not matter to MRotate
        {POWER_MTILT & ~0x80000000u, 2500, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.outputs << " " << std::dec << c.tilt);
        mechanics.setPosition(MTILT, c.tilt);
        mechanics.setOutputs(c.outputs);
        EXPECT_EQ(mechanics.lines(), c.lines);
    }
}

TEST_F(InstrumentMechanicsTest, AirPressureFollowsTheValvesAfterADelay)
{
    mechanics.setOutputs(0x10000000); // one valve is not enough
    mechanics.advance(1s);
    EXPECT_FALSE(mechanics.airPressure());
    mechanics.setOutputs(AIR);
    // The pressure builds between 300 and 400 ms after both valves open, and falls the same time
    // after they close.
    mechanics.advance(300ms);
    EXPECT_FALSE(mechanics.airPressure());
    mechanics.advance(100ms);
    EXPECT_TRUE(mechanics.airPressure());
    EXPECT_EQ(mechanics.lines() & sim::InstrumentMechanics::LINE_AIR, sim::InstrumentMechanics::LINE_AIR);
    mechanics.setOutputs(0);
    mechanics.advance(300ms);
    EXPECT_TRUE(mechanics.airPressure());
    mechanics.advance(100ms);
    EXPECT_FALSE(mechanics.airPressure());
    // A valve opened and closed again before the pressure built up leaves no pressure.
    mechanics.setOutputs(AIR);
    mechanics.advance(300ms);
    mechanics.setOutputs(0);
    mechanics.advance(300ms);
    EXPECT_FALSE(mechanics.airPressure());
}

TEST_F(InstrumentMechanicsTest, DetectorArmMovesOnlyOnTheAirCushion)
{
    // Without air the arm stays at 3000 for the whole 2 s, and the move is still pending. Once the
    // air arrives the same move completes.
    mechanics.setOutputs(POWER_DARM);
    mechanics.start(2000, 1000.0);
    EXPECT_EQ(run(2s), Outcome::None);
    EXPECT_EQ(mechanics.position(DARM), 3000u);
    mechanics.setOutputs(POWER_DARM | AIR);
    EXPECT_EQ(run(2s), Outcome::Arrived);
    EXPECT_EQ(mechanics.position(DARM), 2000u);
}

} // namespace
