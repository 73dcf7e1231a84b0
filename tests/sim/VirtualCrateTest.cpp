#include "sim/VirtualCrate.h"

#include "io/InterruptRegister.h"
#include "io/OutputRegister.h"
#include "platform/Pause.h"
#include "positioner/AngleParallelMotor.h"
#include "positioner/CushionAPMotor.h"
#include "positioner/ParallelMotor.h"
#include "positioner/StepMotorController.h"
#include "sim/DirectCamac.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(VirtualCrate, BeamRateIsARockingCurveInRotateAndTilt)
{
    const struct {
        std::uint32_t rotate, tilt;
        double rate;
    } cases[] = {
        {38245, 2500, 50200.0},
        {38245 + 150, 2500, 200.0 + 50000.0 * std::exp(-0.5)},
        {38245, 2500 - 900, 200.0 + 50000.0 * std::exp(-0.5)},
        {30000, 2500, 200.0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(sim::VirtualCrate::beamRateAt(c.rotate, c.tilt), c.rate, 1e-6) << c.rotate << " " << c.tilt;

    sim::VirtualCrate crate;
    ASSERT_TRUE(crate.setPosition("MRotate", 38245));
    EXPECT_NEAR(crate.beamRate(), 50200.0, 1e-6);
    crate.setBeam(false);
    EXPECT_EQ(crate.beamRate(), 0.0);
    EXPECT_FALSE(crate.setPosition("Nothing", 1));
    EXPECT_EQ(crate.position("Nothing"), 0xFFFFFFFFu);
}

// The modules see each other through the mechanics: output bits power a motor and open
// the valves, the interrupt register sees the lines, the read-out module the encoders,
// and channel 1 of the controller moves the powered motor.
TEST(VirtualCrate, ModulesAreWiredToTheMechanics)
{
    sim::VirtualCrate crate;
    sim::DirectCamac camac(crate.crate());
    unsigned int data = 0;

    ASSERT_TRUE(camac.setData(1, 16, 14, 0xB010, 3)); // MRotate (unit 5), common power, air
    EXPECT_EQ(crate.outputs(), 0xB0100000u);
    ASSERT_TRUE(camac.getData(0, 0, 13, data, 3));
    EXPECT_EQ(data & 0x3, 0x3u);

    crate.advance(500ms);
    EXPECT_TRUE(crate.airPressure());
    ASSERT_TRUE(camac.getData(0, 0, 13, data, 3));
    EXPECT_EQ(data & 0x13, 0x13u);

    ASSERT_TRUE(camac.Control(3, 26, 2, 2));
    ASSERT_TRUE(camac.getData(3, 0, 2, data, 2));
    EXPECT_EQ(data, 38000u);

    ASSERT_TRUE(camac.setData(6, 16, 4, 0x5788, 3)); // 1590 steps per second
    ASSERT_TRUE(camac.setData(0, 16, 4, 36000, 3));
    crate.advance(1s);
    EXPECT_FALSE(camac.Control(0, 8, 4, 3));
    crate.advance(1s);
    EXPECT_TRUE(camac.Control(0, 8, 4, 3));
    EXPECT_EQ(crate.position("MRotate"), 36000u);
    ASSERT_TRUE(camac.getData(3, 0, 2, data, 2));
    EXPECT_EQ(data, 36000u);
}

TEST(VirtualCrate, MonitorCountsTheBeamAtTheMotorPositions)
{
    sim::VirtualCrate crate(7);
    sim::DirectCamac camac(crate.crate());
    crate.setPosition("MRotate", 38245);
    ASSERT_TRUE(camac.Control(0, 26, 8, 3)); // start counting
    crate.advance(1s);
    unsigned int peak = 0;
    ASSERT_TRUE(camac.getData(1, 0, 8, peak, 3));
    EXPECT_NEAR(peak, 50200.0, 1200.0);

    crate.setBeam(false);
    crate.advance(1s);
    unsigned int after = 0;
    ASSERT_TRUE(camac.getData(1, 0, 8, after, 3));
    EXPECT_EQ(after, peak);
}

using Positioner::Motor;

// The scan tool's crate and motors, built as the scan tool builds them, on virtual time:
// every pause of the motor code moves the crate clock.
class ScanToolCrate : public ::testing::Test {
protected:
    ~ScanToolCrate() override
    {
        holdWatcher = false;
        EXPECT_TRUE(idle());
    }

    // Waits in real time for the watcher, so that only the motor code moves the clock.
    static bool idle(std::chrono::seconds limit = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (Motor::MOVING_motor.load() || Motor::runningWatchers() > 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Runs on the thread that pauses: the crate moves on, and a test may act on the crate
    // from the watcher's own thread.
    void tick(platform::Pause::Duration d)
    {
        while (holdWatcher && std::this_thread::get_id() != testThread)
            std::this_thread::sleep_for(1ms);
        instrument.advance(d);
        if (onTick)
            onTick();
    }

    // While set, a watcher waits at its pauses and its move stands still on the clock,
    // however long the test's own thread waits for the processor.
    std::atomic<bool> holdWatcher{false};
    const std::thread::id testThread = std::this_thread::get_id();
    sim::VirtualCrate instrument;
    sim::DirectCamac camac{instrument.crate()};
    std::function<void()> onTick;
    platform::VirtualTimeScope time{[this](platform::Pause::Duration d) { tick(d); }};
    IOOperation::OutputRegister output{camac, 14, true};
    IOOperation::InterruptRegister interrupts{camac, 13};
    Positioner::StepMotorController controller{camac, 4};
    Positioner::ParallelMotor tilt{camac,      "MTilt", 1,   1,    1000, 4150, output, interrupts,
                                   controller, 1.0,     144, 2445, 2,    0,    13};
    Positioner::ParallelMotor shift{camac,      "MShift", 2,   3,    200, 7000, output, interrupts,
                                    controller, 1.0,      144, 2445, 2,   0,    13};
    Positioner::AngleParallelMotor rotate{camac,   "MRotate",  3,          5,   23568, 39051,
                                          output,  interrupts, controller, 2.0, 228,   1590,
                                          36445.0, -1.0 / 180, 2,          0,   16};
    Positioner::CushionAPMotor arm{camac, "DArmRotate", 4,    6,      0,     4289, output, interrupts, controller,
                                   2.0,   228,          1590, 7074.0, -0.01, 2,    0,      16};
};

TEST_F(ScanToolCrate, EveryMotorMovesToATargetAndBack)
{
    const struct {
        Motor* motor;
        std::uint32_t target;
    } cases[] = {{&tilt, 3100}, {&shift, 250}, {&rotate, 36445}, {&arm, 1200}};
    for (const auto& c : cases) {
        const std::uint32_t start = c.motor->getposition();
        for (const std::uint32_t target : {c.target, start}) {
            SCOPED_TRACE(testing::Message() << c.motor->getName() << " to " << target);
            ASSERT_TRUE(c.motor->moveTo(target));
            ASSERT_TRUE(idle());
            EXPECT_EQ(instrument.position(c.motor->getName()), target);
            EXPECT_EQ(c.motor->getposition(), target);
            EXPECT_EQ(instrument.outputs(), 0u); // power and air off
            EXPECT_FALSE(instrument.airPressure());
            EXPECT_FALSE(camac.Control(0, 8, 4, 3)); // end flags cleared
        }
    }
    EXPECT_NEAR(rotate.getAPosition(), -(38000.0 - 36445.0) / 180, 1e-9);
}

TEST_F(ScanToolCrate, DetectorArmMovesOnlyOnTheAirCushion)
{
    // The arm's driver without the cushion: the controller pulses, the arm stays.
    Positioner::ParallelMotor grounded{camac,      "Grounded", 4,   6,    0, 4289, output, interrupts,
                                       controller, 2.0,        228, 1590, 2, 0,    16};
    bool airSeen = false;
    onTick = [&] { airSeen = airSeen || instrument.airPressure(); };
    EXPECT_TRUE(grounded.moveTo(2000));
    ASSERT_TRUE(idle());
    EXPECT_EQ(instrument.position("DArmRotate"), 3000u);
    EXPECT_FALSE(airSeen);
    EXPECT_EQ(instrument.outputs(), 0u);

    ASSERT_TRUE(arm.moveTo(2000));
    ASSERT_TRUE(idle());
    EXPECT_TRUE(airSeen);
    EXPECT_EQ(instrument.position("DArmRotate"), 2000u);
    EXPECT_FALSE(instrument.airPressure());
}

TEST_F(ScanToolCrate, MoveIntoTheLimitSwitchEndsThere)
{
    ASSERT_TRUE(tilt.setLimit(5000, true)); // beyond the switch
    ASSERT_TRUE(tilt.moveTo(4600));
    ASSERT_TRUE(idle());
    const std::uint32_t stop = instrument.mechanics().highSwitch(0);
    EXPECT_EQ(instrument.position("MTilt"), stop);
    EXPECT_EQ(tilt.getposition(), stop);
    EXPECT_EQ(instrument.outputs(), 0u);
    // Back into the range.
    ASSERT_TRUE(tilt.moveTo(4000));
    ASSERT_TRUE(idle());
    EXPECT_EQ(instrument.position("MTilt"), 4000u);
}

TEST_F(ScanToolCrate, StopRequestEndsTheMoveEarly)
{
    holdWatcher = true;
    ASSERT_TRUE(rotate.moveTo(24000));
    Motor::stop_indicator = true;
    holdWatcher = false;
    ASSERT_TRUE(idle());
    const std::uint32_t stop = instrument.position("MRotate");
    EXPECT_GT(stop, 24000u);
    EXPECT_LT(stop, 38000u);
    EXPECT_FALSE(instrument.mechanics().moving());
    EXPECT_EQ(instrument.outputs(), 0u);
    EXPECT_FALSE(Motor::stop_indicator);
    EXPECT_EQ(rotate.getposition(), stop);
}

TEST_F(ScanToolCrate, RefusedMoves)
{
    const struct {
        Motor* motor;
        std::uint32_t target;
    } outside[] = {{&tilt, 999}, {&tilt, 4151}, {&shift, 7001}, {&rotate, 23567}, {&arm, 4290}, {&arm, 0xFFFFFFFF}};
    for (const auto& c : outside) {
        EXPECT_FALSE(c.motor->moveTo(c.target)) << c.motor->getName() << " " << c.target;
        EXPECT_EQ(Motor::MOVING_motor.load(), nullptr);
    }
    EXPECT_FALSE(tilt.moveTo(2500)); // already there

    // One motor at a time: while MRotate moves, no other move starts and nothing else
    // touches the crate.
    holdWatcher = true;
    ASSERT_TRUE(rotate.moveTo(30000));
    for (Motor* m : std::initializer_list<Motor*>{&tilt, &shift, &arm, &rotate})
        EXPECT_FALSE(m->moveTo(3000)) << m->getName();
    unsigned int raw = 0;
    EXPECT_FALSE(tilt.getposHW(raw));
    EXPECT_EQ(tilt.getLastPosition(), 2500u);
    holdWatcher = false;
    ASSERT_TRUE(idle());
    EXPECT_EQ(instrument.position("MRotate"), 30000u);
    EXPECT_EQ(instrument.outputs(), 0u);
}

TEST_F(ScanToolCrate, DeadCrateMidMoveFreesTheSlot)
{
    // The crate dies 3 s into the move. The watcher's stall passes and retries take
    // less than two minutes on the clock: one that still holds the slot after ten has
    // kept it for good, and the crate comes back so that it ends.
    const auto dieAt = platform::Pause::now() + 3s;
    const auto giveUpAt = dieAt + 10min;
    bool dead = false;
    std::atomic<bool> keptTheSlot{false};
    onTick = [&] {
        const auto now = platform::Pause::now();
        if (now >= giveUpAt && Motor::MOVING_motor.load())
            keptTheSlot = true;
        const bool shouldBeDead = now >= dieAt && now < giveUpAt;
        if (shouldBeDead != dead)
            camac.setDead(dead = shouldBeDead);
    };
    ASSERT_TRUE(rotate.moveTo(24000));
    ASSERT_TRUE(idle());
    EXPECT_FALSE(keptTheSlot) << "the watcher kept the slot while the crate was dead";
    onTick = nullptr;
    camac.setDead(false);
    EXPECT_TRUE(rotate.moveTo(rotate.getposition() == 30000 ? 31000 : 30000));
    ASSERT_TRUE(idle());
}

} // namespace
