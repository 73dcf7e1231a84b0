/*
 * Runs the step motor controller driver against the simulated module in a crate model, on virtual
 * time, so each pause the driver or a test takes advances the crate clock instead of waiting.
 * Bench wires the crate, the module at station N and a direct CAMAC line to it, and each test then
 * builds a driver on that line. The tests check what the driver writes into the module's
 * registers, how moves end and raise the LAM, and how status flags are read and cleared. They also
 * check that a dead line fails every call until it is live again.
 */
#include "sim/StepMotorControllerModel.h"
#include "positioner/StepMotorController.h"
#include "sim/CrateModel.h"
#include "sim/DirectCamac.h"

#include "platform/Pause.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace {

using Positioner::StepMotorController;
using namespace std::chrono_literals;

// Crate station of the module: Bench inserts the model here and every driver is built on the same
// station.
constexpr unsigned char N = 4;

// Runs into its limit switch on the first tick of a move.
class SwitchAxis : public sim::StepperAxis {
public:
    void start(std::uint32_t, double) override { running = true; }
    // A stop reports Stopped only while a move runs, and None on an axis already at rest.
    Outcome stop() override { return running ? (running = false, Outcome::Stopped) : Outcome::None; }
    // The first tick of a running move ends it at the limit switch, so any move on this axis ends
    // at once.
    Outcome advance(std::chrono::nanoseconds) override
    {
        return running ? (running = false, Outcome::LimitSwitch) : Outcome::None;
    }
    bool moving() const override { return running; }

private:
    bool running = false;
};

// The driver against the module model, on virtual time that moves the crate clock.
struct Bench {
    sim::CrateModel crate;
    std::shared_ptr<sim::StepMotorControllerModel> model = std::make_shared<sim::StepMotorControllerModel>();
    // Members are built in declaration order, so the crate exists before this callback can run;
    // each virtual pause advances the crate by the paused duration.
    platform::VirtualTimeScope time{[this](platform::Pause::Duration d) { crate.advance(d); }};
    sim::DirectCamac camac{crate};

    // The module sits in the crate before any driver exists, because the driver's constructor
    // already reads its registers.
    Bench() { crate.insert(N, model); }
    double seconds() const { return std::chrono::duration<double>(platform::Pause::now()).count(); }
    // Waits in 10 ms steps for the module LAM; the seconds it took, or -1.
    double untilLAM(StepMotorController& smc, double limit)
    {
        const double begin = seconds();
        // Polls in 10 ms virtual steps, so the time returned can run past the true end of the move
        // by up to one step.
        while (!smc.TestLAM()) {
            if (seconds() - begin > limit)
                return -1;
            platform::Pause::sleep(10ms);
        }
        return seconds() - begin;
    }
};

TEST(StepMotorControllerModel, MoveEndsAtTheCodedTopSpeedAndRaisesTheLAMUntilCleared)
{
    Bench b;
    StepMotorController smc(b.camac, N);
    EXPECT_EQ(smc.controlWord(1), 0u);
    ASSERT_TRUE(smc.SetRunningParameters(1, 2.0, 228, 1590, true, false));
    ASSERT_TRUE(smc.EnableDisableLAM(1, 0xC0010, false));
    EXPECT_EQ(b.model->runningParameters(1), 0x5788u);
    EXPECT_EQ(b.model->control(1), 0xC0010u);
    // The module runs at the speed its code decodes to, which may lie a little above the requested
    // 1590 but never below it.
    const double speed = b.model->topSpeed(1);
    EXPECT_GE(speed, 1590);
    EXPECT_LT(speed, 1590 + 190 / 16.0);

    EXPECT_FALSE(smc.TestLAM());
    ASSERT_TRUE(smc.WriteTarget(1, 8000));
    const double took = b.untilLAM(smc, 10);
    // At that speed 8000 pulses take 8000 / speed seconds, about 5.03 s at exactly 1590; the 20 ms
    // tolerance covers the 10 ms polling step.
    EXPECT_NEAR(took, 8000 / speed, 0.02);
    EXPECT_EQ(b.model->idealPosition(1), 8000u);

    const unsigned int status = smc.ReadStatusRegister(1);
    EXPECT_EQ(status, 0x1u);
    // Handing the status just read back to ClearFlags clears the flags it showed, and the LAM
    // drops with them.
    ASSERT_TRUE(smc.ClearFlags(status));
    EXPECT_FALSE(smc.TestLAM());
    EXPECT_EQ(smc.ReadStatusRegister(1), 0u);

    // Back down; a new target clears an end flag left standing.
    ASSERT_TRUE(smc.WriteTarget(1, 7000));
    EXPECT_GT(b.untilLAM(smc, 10), 0);
    ASSERT_TRUE(smc.WriteTarget(1, 100));
    EXPECT_FALSE(smc.TestLAM());
    // The second move raises the LAM again when it ends, and the position reached is the new
    // target.
    EXPECT_GT(b.untilLAM(smc, 10), 0);
    EXPECT_EQ(b.model->idealPosition(1), 100u);
}

TEST(StepMotorControllerModel, StopAndLimitSwitchFlagsReachTheRightHalfOfThePairWord)
{
    Bench b;
    // Channel 4 gets the axis that hits its limit switch at once, and channel 3 keeps the model's
    // default axis.
    b.model->attach(4, std::make_shared<SwitchAxis>());
    StepMotorController smc(b.camac, N);
    ASSERT_TRUE(smc.SetRunningParameters(3, 1.0, 144, 500, false, false));
    ASSERT_TRUE(smc.SetRunningParameters(4, 1.0, 144, 500, false, false));
    // Channels 3 and 4 share the pair word with index 1, so the settings of both land in it.
    EXPECT_EQ(b.model->pairRegister(1), 0x1010u);

    ASSERT_TRUE(smc.WriteTarget(3, 100000));
    ASSERT_TRUE(smc.WriteTarget(4, 100000));
    // After one virtual second, channel 4 has ended on its switch while channel 3 still runs
    // towards its far target.
    platform::Pause::seconds(1);
    EXPECT_TRUE(smc.TestLAM()) << "the limit switch ended channel 4";
    // The limit switch shows in channel 4's half of the pair word, read back at bit 16, beside the
    // channel's own end flag in bit 0.
    EXPECT_EQ(smc.ReadStatusRegister(4), 0x10001u);
    EXPECT_EQ(smc.ReadStatusRegister(3), 0u);
    EXPECT_TRUE(b.model->moving(3));

    ASSERT_TRUE(smc.Stop());
    EXPECT_FALSE(b.model->moving(3));
    EXPECT_EQ(smc.ReadStatusRegister(3), 0x20001u);
    EXPECT_NEAR(b.model->idealPosition(3), 500, 8);
    EXPECT_EQ(smc.ReadStatusRegister(4), 0x10001u) << "a stop does not touch a channel at rest";

    ASSERT_TRUE(smc.ClearFlags(smc.ReadStatusRegister(3)));
    EXPECT_EQ(smc.ReadStatusRegister(3), 0u);
    // Clearing channel 3's 0x20001 also cleared channel 4's low end flag, which leaves only its
    // limit switch bit, and that bit needs a clear of its own.
    EXPECT_EQ(smc.ReadStatusRegister(4), 0x10000u);
    ASSERT_TRUE(smc.ClearFlags(0x10000));
    EXPECT_EQ(smc.ReadStatusRegister(4), 0u);
    EXPECT_FALSE(smc.TestLAM());
}

TEST(StepMotorControllerModel, DeadCrateFailsEveryOperation)
{
    Bench b;
    // A dead line fails every command, the constructor's reads included, so the cached control
    // word stays unknown.
    b.camac.setDead(true);
    StepMotorController smc(b.camac, N);
    EXPECT_EQ(smc.controlWord(1), StepMotorController::CONTROL_UNKNOWN);
    EXPECT_EQ(smc.ReadStatusRegister(1), StepMotorController::STATUS_READ_FAILED);
    EXPECT_FALSE(smc.SetRunningParameters(1, 1.0, 144, 500, false, false));
    EXPECT_FALSE(smc.EnableDisableLAM(1, 0xC0010, true));
    EXPECT_FALSE(smc.WriteTarget(1, 5));
    EXPECT_FALSE(smc.Stop());
    EXPECT_FALSE(smc.TestLAM());
    EXPECT_FALSE(smc.ClearFlags(1));

    b.camac.setDead(false);
    EXPECT_TRUE(smc.SetRunningParameters(1, 1.0, 144, 500, false, false));
    // The write that failed while the line was dead cached no pair value, so the first call on a
    // live line writes the pair register.
    EXPECT_EQ(b.model->pairRegister(0), 0x1000u) << "the pair register is written once the line is back";
}

TEST(StepMotorControllerModel, UnknownCommandsAnswerNoX)
{
    // Used without a crate: command takes a subaddress, a function and data, and answers with X
    // and Q.
    sim::StepMotorControllerModel model;
    const struct {
        unsigned a, f;
    } unknown[] = {{9, 1}, {6, 17}, {15, 16}, {1, 8}, {2, 10}, {1, 24}, {0, 0}};
    for (const auto& c : unknown) {
        const auto answer = model.command(c.a, c.f, 0);
        EXPECT_FALSE(answer.x) << c.a << " " << c.f;
        EXPECT_FALSE(answer.q);
    }
}

} // namespace
