/*
 * Tests ParallelMotor through SteeredMotor on the recording crate, command by command: each test
 * compares the exact calls logged since the last take() with an expected list. The fixture builds
 * two motors on one rig. The moving-motor slot and the display pointer decide which motor may
 * reach the read-out module. claim() takes the slot as a move would, and the fixture's destructor
 * frees whoever holds it. Pauses between polls run on the rig's virtual time. The limit flags are
 * statics that the rig clears at construction and some tests set directly.
 */
#include "positioner/ParallelMotor.h"

#include "tests/positioner/ParallelMotorRig.h"

#include <gtest/gtest.h>

namespace {

using Positioner::Motor;
using Positioner::ParallelMotor;
using Rig = ParallelMotorRig;

using Calls = std::vector<CamacCall>;

// Station numbers of the modules, shortened for the expected call lists.
constexpr unsigned RO = Rig::READOUT, SMC = Rig::SMC, IR = Rig::IR, OR = Rig::OR;

// Concatenates two call lists. a is taken by value, so neither operand changes.
Calls operator+(Calls a, const Calls& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// MRotate and MTilt as the scan tool builds them; MRotate holds the display at the start.
class ParallelMotorTest : public ::testing::Test {
protected:
    ParallelMotorTest()
    {
        // rotate is sub 3, unit 5 with 16 bits, and tilt is sub 1, unit 1 with 13 bits. After
        // rotate is shown, take() drops the construction and display commands, so each test starts
        // with an empty log and rotate on the display.
        rotate.emplace(rig, "MRotate", 3, 5, 23568, 39051, 2.0, 228, 1590, 36445.0, -1.0 / 180, 16);
        tilt.emplace(rig, "MTilt", 1, 1, 1000, 4150, 1.0, 144, 2445, 0.0, 1.0, 13);
        rotate->change_display();
        rig.take();
    }
    // Frees whichever motor holds the slot, so a test may end with a motor still claimed.
    ~ParallelMotorTest() override { Motor::critical_deallocate(Motor::MOVING_motor.load()); }

    // The motor takes the moving-motor slot as moveTo would.
    void claim(ParallelMotor& m) { ASSERT_TRUE(Motor::critical_check_allocate(&m)); }

    // Declared before the motors, the rig is destroyed after them, since they are built on its
    // registers and controller.
    Rig rig;
    std::optional<SteeredMotor> rotate;
    std::optional<SteeredMotor> tilt;
};

// Power-on writes the upper output word: 0x8010 is the high half of rotate's power word
// 0x80100000. The lit lines toggle, so the LAM test gets Q and the latched toggles are read.
const Calls powerOn = {W(OR, 1, 16, 0x8010), C(IR, 0, 8), R(IR, 1, 0)};
// Power-off zeroes that word; the lines drop, so a toggle is latched and read again.
const Calls powerOff = {W(OR, 1, 16, 0x0000), C(IR, 0, 8), R(IR, 1, 0)};

TEST(ParallelMotorConstruction, ArmsTheLimitLinesOnceAndReadsThePosition)
{
    Rig fresh;
    fresh.take();
    SteeredMotor first(fresh, "MRotate", 3, 5, 23568, 39051, 2.0, 228, 1590, 36445.0, -1.0 / 180, 16);
    // The first motor arms the register: it reads the lines, writes both mask halves, clears
    // pending toggles, then enables and tests the LAM. It then switches the display to sub 3 and
    // reads encoder 3, which gives 38000.
    const Calls arm = {R(IR, 0, 0),  W(IR, 1, 16, 0), W(IR, 0, 16, 0xFFFC), R(IR, 1, 0),
                       C(IR, 0, 10), C(IR, 0, 8),     C(IR, 0, 26),         C(IR, 0, 27)};
    EXPECT_EQ(fresh.take(), (arm + Calls{C(RO, 0, 24), C(RO, 3, 26), R(RO, 3, 0)}));
    EXPECT_EQ(first.getLastPosition(), 38000u);
    EXPECT_EQ(ParallelMotor::ACTUAL_display.load(), &first);

    // The lines are armed already: the second motor only switches the display to read.
    SteeredMotor second(fresh, "MTilt", 1, 1, 1000, 4150, 1.0, 144, 2445, 0.0, 1.0, 13);
    EXPECT_EQ(fresh.take(), (Calls{C(RO, 0, 24), C(RO, 1, 26), R(RO, 1, 0)}));
    EXPECT_EQ(second.getLastPosition(), 2500u);
}

TEST_F(ParallelMotorTest, PowerWordIsTheUnitBitWithTheCommonBit)
{
    // Unit u sets bit 15+u next to the common bit 31. Unit 5 gives 0x80100000, unit 1 gives
    // 0x80010000 and unit 12 gives 0x88000000, while units 0 and 13 give 0.
    EXPECT_EQ(rotate->powerWord(), 0x80100000u);
    EXPECT_EQ(tilt->powerWord(), 0x80010000u);
    const struct {
        unsigned char unit;
        std::uint32_t word;
    } cases[] = {{12, 0x88000000}, {13, 0}, {0, 0}};
    for (const auto& c : cases) {
        SteeredMotor m(rig, "M", 3, c.unit, 0, 100, 1.0, 144, 2445, 0.0, 1.0, 16);
        EXPECT_EQ(m.powerWord(), c.word) << int(c.unit);
        if (c.word == 0) {
            // A unit the register has no bit for cannot be powered.
            ASSERT_TRUE(Motor::critical_check_allocate(&m));
            rig.take();
            // With a zero word, power-on fails before writing anything.
            EXPECT_FALSE(m.powerOnOff(true));
            EXPECT_TRUE(rig.take().empty());
            Motor::critical_deallocate(&m);
        }
    }
}

TEST_F(ParallelMotorTest, PositionReadsSwitchTheDisplayOnlyWhenNeeded)
{
    unsigned int raw = 0;
    ASSERT_TRUE(tilt->getposHW(raw));
    EXPECT_EQ(raw, 2500u);
    // tilt's first read disconnects the display, connects sub 1 and reads 2500. Later reads skip
    // the switch while tilt stays shown.
    EXPECT_EQ(rig.take(), (Calls{C(RO, 0, 24), C(RO, 1, 26), R(RO, 1, 0)}));
    ASSERT_TRUE(tilt->getposHW(raw));
    EXPECT_EQ(rig.take(), (Calls{R(RO, 1, 0)}));
    EXPECT_TRUE(tilt->change_display());
    EXPECT_TRUE(rig.take().empty());

    // A failed connect leaves the display where it was.
    rig.failing = {{RO, 3, 26}};
    EXPECT_FALSE(rotate->getposHW(raw));
    // The disconnect is still issued before the connect fails.
    EXPECT_EQ(rig.take(), (Calls{C(RO, 0, 24), C(RO, 3, 26)}));
    EXPECT_EQ(ParallelMotor::ACTUAL_display.load(), &*tilt);
}

TEST_F(ParallelMotorTest, IdleMotorKeepsOffTheReadoutWhileAnotherMoves)
{
    claim(*tilt);
    unsigned int raw = 0;
    // While tilt holds the slot, every rotate call fails without touching the crate.
    EXPECT_FALSE(rotate->getposHW(raw));
    EXPECT_FALSE(rotate->change_display());
    EXPECT_FALSE(rotate->powerOnOff(true));
    EXPECT_FALSE(rotate->setposHW_preparetomove());
    EXPECT_FALSE(rotate->setposHW(36445));
    EXPECT_FALSE(rotate->moveTo(36445));
    EXPECT_TRUE(rig.take().empty());
}

TEST_F(ParallelMotorTest, MovingMotorPollsTheLimitLinesOnEveryRead)
{
    claim(*rotate);
    unsigned int raw = 0;
    ASSERT_TRUE(rotate->getposHW(raw));
    // Each read by the moving motor first tests the interrupt LAM, so limit toggles are seen
    // during the move. The display is already on sub 3, so it needs no switch.
    EXPECT_EQ(rig.take(), (Calls{C(IR, 0, 8), R(RO, 3, 0)}));
}

TEST_F(ParallelMotorTest, PowerOnWaitsForTheLimitLineOfTheDirection)
{
    const struct {
        const char* name;
        std::uint32_t lines; // lines while powered
        bool up;
        bool result;
        int polls; // the waiting polls after the first one
    } cases[] = {
        {"free at once", 0x3, true, true, 0},
        {"high free, moving up", 0x1, true, true, 0},
        {"high free, moving down", 0x1, false, false, 3},
        {"never free", 0x0, true, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lines follow the case only while the motor is powered; unpowered, both are down.
        rig.linesFor = [&](std::uint32_t outputs) { return Rig::freeLines(outputs) ? c.lines : 0; };
        rotate->steer(c.up);
        claim(*rotate);
        const double start = Rig::seconds();
        EXPECT_EQ(rotate->powerOnOff(true), c.result);
        // When the lines stay at 0, nothing toggles: the LAM test gets no Q and the toggle read is
        // skipped.
        auto expected = c.lines ? powerOn : Calls{W(OR, 1, 16, 0x8010), C(IR, 0, 8)};
        for (int i = 0; i < c.polls; ++i)
            expected.push_back(C(IR, 0, 8));
        EXPECT_EQ(rig.take(), expected);
        EXPECT_NEAR(Rig::seconds() - start, 0.2 * c.polls, 1e-9);
        // Off again, for the next case.
        rig.linesFor = Rig::freeLines;
        // rotate is powered off by hand and its slot freed, so each case starts from the same
        // state.
        rig.output.Reset(0x80100000);
        rig.interrupts.poll();
        Motor::critical_deallocate(&*rotate);
        rig.take();
    }
}

TEST_F(ParallelMotorTest, PowerOffWaitsForBothLinesToDrop)
{
    claim(*rotate);
    ASSERT_TRUE(rotate->powerOnOff(true));
    rig.take();
    EXPECT_TRUE(rotate->powerOnOff(false));
    EXPECT_EQ(rig.take(), powerOff);
    // After a clean power-off, both limit flags read false.
    EXPECT_FALSE(ParallelMotor::HILIM_off || ParallelMotor::LOLIM_off);

    // Lines that stay up: six more polls, 0.2 s apart, then false.
    rig.linesFor = [](std::uint32_t) { return 0x3u; };
    ASSERT_TRUE(rotate->powerOnOff(true));
    rig.take();
    const double start = Rig::seconds();
    EXPECT_FALSE(rotate->powerOnOff(false));
    // The lines never change, so no toggle is latched and each poll is a bare LAM test with no
    // read: seven in all.
    EXPECT_EQ(rig.take(), (Calls{W(OR, 1, 16, 0), C(IR, 0, 8), C(IR, 0, 8), C(IR, 0, 8), C(IR, 0, 8), C(IR, 0, 8),
                                 C(IR, 0, 8), C(IR, 0, 8)}));
    EXPECT_NEAR(Rig::seconds() - start, 1.2, 1e-9);

    // A failed register write ends it at once.
    rig.failing = {{OR, 1, 16}};
    EXPECT_FALSE(rotate->powerOnOff(true));
    EXPECT_EQ(rig.take(), (Calls{W(OR, 1, 16, 0x8010), C(IR, 0, 8)}));
    rig.failing.clear();
}

TEST_F(ParallelMotorTest, MoveStepsAgainstTheController)
{
    claim(*rotate);
    ASSERT_TRUE(rotate->setposHW_preparetomove());
    // Preparing powers the motor on, then writes the controller's control word.
    EXPECT_EQ(rig.take(), powerOn + Calls{W(SMC, 0, 17, 0x8000E0)});

    // Tolerance 0: pair flag true, so the pair bit written is 0; the pair register only once.
    ASSERT_TRUE(rotate->setposHW(36445));
    // The target goes last, to subaddress 0. The rig then copies it into the shown encoder and
    // raises the end flag and LAM.
    EXPECT_EQ(rig.take(), (Calls{W(SMC, 6, 16, 0x5788), W(SMC, 12, 16, 0), W(SMC, 0, 16, 36445)}));
    ASSERT_TRUE(rotate->setposHW(36000));
    EXPECT_EQ(rig.take(), (Calls{W(SMC, 6, 16, 0x5788), W(SMC, 0, 16, 36000)}));

    // The end flags of the move are cleared: stop, end, limit.
    rig.smcStatus |= 0x30001;
    ASSERT_TRUE(rotate->setposHW_postmove());
    // Post-move powers off, restores the control word 0xCC00F0 and reads both status words. It
    // then clears subaddresses 6, 1 and 5, which in the rig drop 0x20000, 0x1 and 0x10000 and
    // leave ALL_SOURCES.
    EXPECT_EQ(rig.take(), (powerOff + Calls{W(SMC, 0, 17, 0xCC00F0), R(SMC, 0, 1), R(SMC, 6, 1), C(SMC, 6, 10),
                                            C(SMC, 1, 10), C(SMC, 5, 10)}));
    EXPECT_EQ(rig.smcStatus, Rig::ALL_SOURCES);
}

TEST_F(ParallelMotorTest, PostMoveStopsAtTheFirstFailure)
{
    const struct {
        std::tuple<unsigned, unsigned, unsigned> failing;
        // The failing command is counted: a failed first status read (A0 F1) leaves 2 calls, the
        // control word and that read.
        std::size_t calls; // commands issued after power-off
    } cases[] = {
        {{SMC, 0, 17}, 1},
        {{SMC, 0, 1}, 2},
        {{SMC, 6, 10}, 4},
        {{SMC, 1, 10}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::get<1>(c.failing));
        claim(*rotate);
        rig.failing.clear();
        ASSERT_TRUE(rotate->setposHW_preparetomove());
        // With all three flags set, every clear is issued unless an earlier call fails.
        rig.smcStatus = Rig::ALL_SOURCES | 0x30001;
        rig.take();
        rig.failing = {c.failing};
        EXPECT_FALSE(rotate->setposHW_postmove());
        EXPECT_EQ(rig.take().size(), powerOff.size() + c.calls);
        rig.failing.clear();
        Motor::critical_deallocate(&*rotate);
    }
}

TEST_F(ParallelMotorTest, EmergencyStopStopsTheControllerFirst)
{
    claim(*rotate);
    ASSERT_TRUE(rotate->setposHW_preparetomove());
    rig.take();
    ASSERT_TRUE(rotate->emergencyStop());
    // The controller reports the stop and the end of the move; both flags are cleared.
    EXPECT_EQ(rig.take(), (Calls{C(SMC, 0, 24)} + powerOff +
                           Calls{W(SMC, 0, 17, 0xCC00F0), R(SMC, 0, 1), R(SMC, 6, 1), C(SMC, 6, 10), C(SMC, 1, 10)}));

    rig.failing = {{SMC, 0, 24}};
    EXPECT_FALSE(rotate->emergencyStop());
    // A refused stop ends the call before power-off.
    EXPECT_EQ(rig.take(), (Calls{C(SMC, 0, 24)}));
}

TEST_F(ParallelMotorTest, FinishedOnTheLamOrOnTheSwitchAhead)
{
    const struct {
        bool lam, up, highFree, lowFree, finished;
    } cases[] = {
        {true, true, true, true, true},    {false, true, true, false, false},  {false, true, false, true, true},
        {false, false, true, false, true}, {false, false, false, true, false},
    };
    for (const auto& c : cases) {
        rig.smcLam = c.lam;
        rotate->steer(c.up);
        ParallelMotor::HILIM_off = c.highFree;
        ParallelMotor::LOLIM_off = c.lowFree;
        // Each case costs exactly one LAM test. Without the LAM, the flag for the travel direction
        // decides: moving up, HILIM_off false means finished and true means not; moving down, the
        // same holds for LOLIM_off.
        EXPECT_EQ(rotate->isFinished(), c.finished) << c.lam << c.up << c.highFree << c.lowFree;
        EXPECT_EQ(rig.take(), (Calls{C(SMC, 0, 8)}));
    }
}

TEST_F(ParallelMotorTest, LimitFlagsComeOnlyFromItsRegisterAndTheMovingMotor)
{
    // A second register at station 12 serves as a source of interrupts that is not the motor's
    // own.
    IOOperation::InterruptRegister other(rig.camac, 12);
    const struct {
        const char* name;
        IOOperation::InterruptHandle* handle;
        Motor* moving;
        bool taken;
    } cases[] = {
        {"idle", &rig.interrupts, nullptr, true},
        {"other register", &other, nullptr, false},
        {"this one moves", &rig.interrupts, &*rotate, true},
        {"another moves", &rig.interrupts, &*tilt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ParallelMotor::HILIM_off = false;
        ParallelMotor::LOLIM_off = false;
        if (c.moving) {
            ASSERT_TRUE(Motor::critical_check_allocate(c.moving));
        }
        // 0x3 toggles both limit lines. The flags are set only when the handle is rotate's own
        // register and no other motor holds the slot.
        rotate->Action(c.handle, 0x3);
        EXPECT_EQ(ParallelMotor::HILIM_off.load(), c.taken);
        EXPECT_EQ(ParallelMotor::LOLIM_off.load(), c.taken);
        if (c.moving)
            Motor::critical_deallocate(c.moving);
    }
}

} // namespace
