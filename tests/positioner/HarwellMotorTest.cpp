/*
 * Tests HarwellMotor in two settings. Against a RecordingCamac, which scripts each reply and
 * records each call, it checks the position word and its switch nibble, the switch checks and the
 * unit commands. Against a simulated crate holding a Harwell unit and an output register on
 * virtual time, it runs whole moves. In the crate, every pause advances the models by the same
 * duration and output bit 0x4000 enables the unit, so moves finish without real waiting.
 */
#include "positioner/HarwellMotor.h"

#include "io/OutputRegister.h"
#include "platform/Pause.h"
#include "sim/CrateModel.h"
#include "sim/DirectCamac.h"
#include "sim/HarwellMotorModel.h"
#include "sim/OutputRegisterModel.h"
#include "tests/support/RecordingCamac.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using Positioner::HarwellMotor;
using Positioner::Motor;
using Calls = std::vector<CamacCall>;

constexpr unsigned N = 7, OR = 14;
constexpr std::uint32_t ZERO = 32768; // uniform position of the encoder's zero

// A Harwell motor whose direction a test can set.
class SteeredHarwell : public HarwellMotor {
public:
    // Motor is not a direct base here, so it must be a virtual base of HarwellMotor, and this
    // most-derived class constructs it itself, with the same name, station and limits.
    SteeredHarwell(Camac& crate, IOOperation::OutputRegister& output)
        : Motor(crate, "H", N, ZERO - 3000, ZERO + 3000, ENCODER_BITS, ENCODER_ORDER, 0),
          HarwellMotor(crate, "H", N, ZERO - 3000, ZERO + 3000, output, 0)
    {
    }
    // movingUp decides which switch counts as ahead in isFinished and in setposHW_preparetomove.
    void steer(bool up) { movingUp = up; }
};

class HarwellMotorTest : public ::testing::Test {
protected:
    HarwellMotorTest()
    {
        // Reply status 3 with the word 0x301000 carries switch nibble 3 and position 0x1000.
        camac.answer(N, 0, 0, {3, 0x301000}); // both switch bits: ignored at construction
        // The motor is an optional so that it is built only after its first position reply is
        // scripted.
        motor.emplace(camac, output);
        camac.clearCalls();
    }

    // The status of the motor after reading a position word.
    void read(std::uint32_t word)
    {
        // Leaves the motor's status set from the word's switch nibble, and discards the read's
        // call.
        camac.answer(N, 0, 0, {3, word});
        unsigned int raw = 0;
        motor->getposHW(raw);
        camac.clearCalls();
    }

    platform::VirtualTimeScope time;
    RecordingCamac camac;
    IOOperation::OutputRegister output{camac, OR, true};
    std::optional<SteeredHarwell> motor;
};

TEST_F(HarwellMotorTest, ConstructionReadsThePositionAndStartsWithoutStatus)
{
    // 0x1000 above the zero gives ZERO + 4096, which is 40.96 degrees at 0.01 a step.
    EXPECT_EQ(motor->getLastPosition(), ZERO + 0x1000);
    EXPECT_EQ(motor->getStatus(), 0);
    EXPECT_NEAR(motor->getAPosition(), 40.96, 1e-9);
}

TEST_F(HarwellMotorTest, PositionWordCarriesTheSwitchNibble)
{
    // Reply status 1 is X alone and 2 is Q alone. In 0x8083E8 the nibble is 8 and the position
    // 0x83E8: bit 15 puts its magnitude 1000 below the zero, at 32768 − 1000, so (−1000) × 0.01 =
    // −10.
    const struct {
        RecordingCamac::Reply reply;
        bool ok;
        unsigned int raw;
        unsigned char status;
        double degrees; // of the uniform position
    } cases[] = {
        {{3, 0x312345}, true, 0x12345, 3, 0.0},  {{1, 0x0003E8}, true, 1000, 0, 10.0}, // X is enough
        {{3, 0x8083E8}, true, 0x83E8, 8, -10.0},                                       // bit 15: below the zero
        {{2, 0x0003E8}, false, 0, 16, 0.0},                                            // no X
        {{0, 0, true}, false, 0, 16, 0.0},                                             // the line is lost
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.data);
        camac.answer(N, 0, 0, c.reply);
        // raw starts nonzero, so a failed read must be seen to set it to 0.
        unsigned int raw = 12345;
        EXPECT_EQ(motor->getposHW(raw), c.ok);
        EXPECT_EQ(raw, c.raw);
        EXPECT_EQ(motor->getStatus(), c.status);
        if (c.ok && c.status != 3) {
            EXPECT_NEAR((motor->machine2uniform(raw) - 32768.0) * 0.01, c.degrees, 1e-9);
        }
        // Every read is a single F0 read at subaddress 0, whatever the reply.
        EXPECT_EQ(camac.snapshot(), (Calls{R(N, 0, 0)}));
        camac.clearCalls();
    }
}

TEST(HarwellMotor, NewMotorReportsItsAngle)
{
    platform::VirtualTimeScope time;
    RecordingCamac camac;
    IOOperation::OutputRegister output(camac, OR, true);
    camac.answer(N, 0, 0, {3, 1000});
    HarwellMotor motor(camac, "H", N, 0, 65535, output, 0);
    // A word of 1000 is 1000 above the zero: 32768 + 1000 = 33768, or 10 degrees.
    EXPECT_EQ(motor.getLastPosition(), 33768u);
    EXPECT_NEAR(motor.getAPosition(), 10.0, 1e-9);
}

TEST_F(HarwellMotorTest, SwitchAheadWarnsAndEndsOrRefusesTheMove)
{
    enum Op { FINISHED, PREPARE };
    const std::string high = "WARNING: HIGH LIMIT SWITCH touched!\n", low = "WARNING: LOW LIMIT SWITCH touched!\n";
    const Calls prepare = {W(OR, 0, 16, 0x4000), C(N, 2, 10), C(N, 0, 10)};
    // Nibble 1 is the high switch, 2 the low one, 3 both. With the switch ahead, isFinished warns
    // and returns true without testing the LAM; otherwise it tests the LAM and succeeds only on
    // status 3. Toward a touched switch, setposHW_preparetomove warns and refuses with no call;
    // away from it, it runs the normal preparation.
    const struct {
        Op op;
        std::uint32_t nibble;
        bool up;
        unsigned char lam; // status of the LAM test
        std::string warning;
        bool result;
        Calls calls;
    } cases[] = {
        {FINISHED, 1, true, 1, high, true, {}},
        {FINISHED, 1, false, 3, "", true, {C(N, 0, 8)}},
        {FINISHED, 1, false, 1, "", false, {C(N, 0, 8)}},
        {FINISHED, 2, false, 1, low, true, {}},
        {FINISHED, 0, true, 3, "", true, {C(N, 0, 8)}},
        {FINISHED, 0, true, 2, "", false, {C(N, 0, 8)}}, // Q without X
        {PREPARE, 1, true, 3, high, false, {}},
        {PREPARE, 2, false, 3, low, false, {}},
        {PREPARE, 1, false, 3, "", true, prepare},
        {PREPARE, 3, true, 3, high, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.op << " " << c.nibble << " " << c.up);
        // The nibble goes to bits 20–23 of the position word.
        read(c.nibble << 20);
        motor->steer(c.up);
        camac.answer(N, 0, 8, {c.lam, 0});
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.op == FINISHED ? motor->isFinished() : motor->setposHW_preparetomove(), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.warning);
        EXPECT_EQ(camac.snapshot(), c.calls);
        // Clears the enable bit that a preparation may have set.
        output.Reset(HarwellMotor::UNIT_ENABLE);
        camac.clearCalls();
    }
}

TEST_F(HarwellMotorTest, UnitCommandsStopAtTheFirstFailure)
{
    enum Op { PREPARE, POSTMOVE, STOP };
    // Each sequence stops at the failing call. A failed enable write leaves the unit disabled,
    // while later failures leave it enabled. Only the final output write clears the enable, and
    // when that write fails the register still reads enabled.
    const struct {
        Op op;
        std::tuple<unsigned, unsigned, unsigned> failing; // (N, A, F); station 0: none
        Calls calls;
        bool result;
        bool enabledAfter;
    } cases[] = {
        {PREPARE, {0, 0, 0}, {W(OR, 0, 16, 0x4000), C(N, 2, 10), C(N, 0, 10)}, true, true},
        {PREPARE, {OR, 0, 16}, {W(OR, 0, 16, 0x4000)}, false, false},
        {PREPARE, {N, 2, 10}, {W(OR, 0, 16, 0x4000), C(N, 2, 10)}, false, true},
        {POSTMOVE, {0, 0, 0}, {C(N, 0, 10), C(N, 1, 10), W(OR, 0, 16, 0)}, true, false},
        {POSTMOVE, {N, 0, 10}, {C(N, 0, 10)}, false, true},
        {POSTMOVE, {N, 1, 10}, {C(N, 0, 10), C(N, 1, 10)}, false, true},
        {POSTMOVE, {OR, 0, 16}, {C(N, 0, 10), C(N, 1, 10), W(OR, 0, 16, 0)}, false, true},
        {STOP, {0, 0, 0}, {W(N, 0, 18, 0), C(N, 0, 10), C(N, 1, 10), W(OR, 0, 16, 0)}, true, false},
        {STOP, {N, 0, 18}, {W(N, 0, 18, 0)}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.op << " " << std::get<0>(c.failing) << " " << std::get<1>(c.failing));
        if (c.op != PREPARE)
            output.Set(HarwellMotor::UNIT_ENABLE, false);
        camac.clearCalls();
        camac.setResponder([&](const CamacCall& call) {
            const bool fails = std::make_tuple(call.n, call.a, call.f) == c.failing;
            // Any call but the failing one answers with Q and X.
            return RecordingCamac::Reply{static_cast<unsigned char>(fails ? 0 : 3), 0};
        });
        const bool result = c.op == PREPARE    ? motor->setposHW_preparetomove()
                            : c.op == POSTMOVE ? motor->setposHW_postmove()
                                               : motor->emergencyStop();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(camac.snapshot(), c.calls);
        std::uint32_t outputs = 0;
        output.Read(&outputs, true);
        // The read-back must equal the enable bit exactly.
        EXPECT_EQ(outputs == HarwellMotor::UNIT_ENABLE, c.enabledAfter);
        camac.setResponder({});
        output.Reset(HarwellMotor::UNIT_ENABLE);
    }
}

TEST_F(HarwellMotorTest, TargetLoadsAndStarts)
{
    // The machine word 0x83E8 goes out unchanged in one F22 write.
    EXPECT_TRUE(motor->setposHW(0x83E8));
    EXPECT_EQ(camac.snapshot(), (Calls{W(N, 0, 22, 0x83E8)}));
}

// A Harwell unit and an output register on their own crate, on virtual time.
class HarwellMotorMoveTest : public ::testing::Test {
protected:
    // Every move test must end with the slot free and no watcher running.
    ~HarwellMotorMoveTest() override { EXPECT_TRUE(idle()); }

    bool wire()
    {
        // Runs as a member initialiser, after crate, unit and registerModel are built and before
        // camac. It ties register bit 0x4000 to the unit's enable and puts both models in the
        // crate.
        registerModel->setOnChange([u = unit](std::uint32_t outputs) { u->setEnabled(outputs & 0x4000); });
        crate.insert(N, unit);
        crate.insert(OR, registerModel);
        return true;
    }

    static bool idle()
    {
        // Waits up to about ten real seconds, 1 ms at a time.
        for (int i = 0; i < 10000 && (Motor::MOVING_motor.load() || Motor::runningWatchers() > 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return !Motor::MOVING_motor.load() && Motor::runningWatchers() == 0;
    }

    sim::CrateModel crate;
    std::shared_ptr<sim::HarwellMotorModel> unit =
        std::make_shared<sim::HarwellMotorModel>(sim::HarwellMotorModel::Config{0, -2000, 2000, 500.0});
    std::shared_ptr<sim::OutputRegisterModel> registerModel = std::make_shared<sim::OutputRegisterModel>();
    bool wired = wire();
    sim::DirectCamac camac{crate};
    // Each pause the motor code takes advances the crate models by the same duration, so the unit
    // moves while the watcher waits.
    platform::VirtualTimeScope time{[this](platform::Pause::Duration d) { crate.advance(d); }};
    IOOperation::OutputRegister output{camac, OR, true};
    HarwellMotor motor{camac, "H", N, ZERO - 2500, ZERO + 2500, output, 0};
};

TEST_F(HarwellMotorMoveTest, MovesToTheTargetAndBack)
{
    for (const std::uint32_t target : {ZERO + 1000, ZERO - 1500, ZERO}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(motor.moveTo(target));
        ASSERT_TRUE(idle());
        EXPECT_EQ(motor.getposition(), target);
        // The unit counts from the zero: ZERO + 1000 leaves it at 1000.
        EXPECT_EQ(unit->position(), int(target) - int(ZERO));
        EXPECT_FALSE(unit->enabled());
        EXPECT_FALSE(unit->lam());
    }
}

TEST_F(HarwellMotorMoveTest, SwitchEndsTheMoveAndRefusesTheNextOneTowardIt)
{
    testing::internal::CaptureStdout();
    // 2400 is inside the motor's limits, but the unit stops at 2000 on its high switch.
    ASSERT_TRUE(motor.moveTo(ZERO + 2400));
    ASSERT_TRUE(idle());
    EXPECT_EQ(unit->position(), 2000);
    EXPECT_FALSE(unit->enabled());
    // Upward, toward the touched switch, the move is refused with the high warning and nothing
    // moves.
    EXPECT_FALSE(motor.moveTo(ZERO + 2300));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("WARNING: HIGH LIMIT SWITCH touched!\n"), std::string::npos);
    EXPECT_EQ(out.find("LOW"), std::string::npos);
    EXPECT_EQ(unit->position(), 2000);

    // Away from the switch is fine.
    ASSERT_TRUE(motor.moveTo(ZERO));
    ASSERT_TRUE(idle());
    EXPECT_EQ(unit->position(), 0);
}

TEST_F(HarwellMotorMoveTest, TargetsOutsideTheLimitsAreRefused)
{
    // ZERO ± 2501 lie one step outside the limits and 0 far below them. Each refusal must leave
    // the slot empty and the unit idle.
    for (const std::uint32_t target : {ZERO + 2501, ZERO - 2501, 0u}) {
        EXPECT_FALSE(motor.moveTo(target)) << target;
        EXPECT_EQ(Motor::MOVING_motor.load(), nullptr);
        EXPECT_FALSE(unit->moving());
    }
}

} // namespace
