/*
 * Tests the KD48P regulator model through its 16-bit register map. The set point is written at
 * 256, while 128 gives the process value, 144 the status, 257 the output and 258 the running
 * program, and 767 switches the regulator off and on. The process value follows the set point with
 * a first-order lag, and a stored program ramps and soaks the set point over time. Refused
 * accesses return the Modbus exception codes 2 for an address and 3 for a value.
 */
#include "sim/KD48PModel.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace std::chrono_literals;
using sim::KD48PModel;

class Regulator : public ::testing::Test {
protected:
    int reg(std::uint16_t address)
    {
        std::uint16_t value = 0;
        EXPECT_EQ(model.read(address, 1, &value), 0) << address;
        // Registers are read as signed 16-bit values, so a negative setting reads back negative.
        return static_cast<std::int16_t>(value);
    }
    void set(std::uint16_t address, int value)
    {
        ASSERT_EQ(model.write(address, static_cast<std::uint16_t>(value)), 0) << address;
    }
    void minutes(double m) { model.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(m * 60s)); }
    // Masks the sign-extended value back to its 16 status bits.
    int status() { return reg(144) & 0xFFFF; }

    KD48PModel model;
};

TEST_F(Regulator, ProcessValueFollowsTheSetPointWithAFirstOrderLag)
{
    model.setTimeConstant(10s);
    set(256, 122);
    model.advance(10s);
    // The process value starts from ambient 22. One time constant later it is 122 - 100 e^-1,
    // about 85.21.
    EXPECT_NEAR(model.processValue(), 122 - 100 * std::exp(-1.0), 1e-6);
    model.advance(60s);
    EXPECT_EQ(reg(128), 122);
    // Status bit 2 is set once the process value reaches the set point.
    EXPECT_NE(status() & 4, 0) << "at the set point";

    set(767, 1); // stopped: back to ambient, no output
    model.advance(100s);
    EXPECT_EQ(reg(128), 22);
    EXPECT_EQ(reg(257), 0);
    EXPECT_EQ(status() & 1, 0);
}

// A read must be 1 to 125 registers long and lie wholly inside one mapped block. Registers that
// can only be read refuse a write with code 2, and a value out of range gets code 3.
TEST_F(Regulator, RefusesWhatTheRegulatorHasNot)
{
    std::uint16_t values[130];
    struct Case {
        std::uint16_t address, count;
        unsigned char code;
    };
    const Case reads[] = {
        {16, 1, 0},  {256, 3, 0}, {279, 23, 0}, {513, 13, 0},  {512, 1, 2}, {270, 1, 2},    {302, 1, 2},
        {542, 1, 2}, {768, 1, 2}, {256, 0, 3},  {256, 126, 3}, {766, 2, 2}, {0xFFFF, 2, 2},
    };
    for (const auto& c : reads)
        EXPECT_EQ(model.read(c.address, c.count, values), c.code) << c.address << " x" << c.count;

    struct Write {
        std::uint16_t address;
        int value;
        unsigned char code;
    };
    const Write writes[] = {
        {16, 0, 2},   {128, 5, 2}, {144, 0, 2}, {257, 0, 2},   {258, 0, 2},      {270, 0, 2},    {256, 1001, 3},
        {256, -1, 3}, {767, 2, 3}, {300, 0, 3}, {300, 248, 3}, {520, 0xFFFF, 0}, {256, 1000, 0}, {273, -7, 0},
    };
    for (const auto& w : writes)
        EXPECT_EQ(model.write(w.address, static_cast<std::uint16_t>(w.value)), w.code) << w.address << "=" << w.value;
    EXPECT_EQ(reg(256), 1000);
}

TEST_F(Regulator, ProgramRampsSoaksAndEndsAtItsMark)
{
    set(256, 20);
    // Program 2: 5 minutes pre-time; to 100 at 10/min, soak 3; to 50 at once, soak 2;
    // then the end mark.
    const int base = 529;
    set(base, 5);
    set(base + 1, 10);
    set(base + 2, 100);
    set(base + 3, 3);
    set(base + 4, 0);
    set(base + 5, 50);
    set(base + 6, 2);
    set(base + 7, 0xFFFF);
    set(301, 2);
    set(767, 1);
    set(767, 0); // switching on starts it
    // Register 258 shows program 2 running. Status bit 1 shows a program running, and bits 8 to 11
    // show segment 1.
    EXPECT_EQ(reg(258), 2);
    EXPECT_EQ(status() & 0xF02, 0x102);

    minutes(5); // pre-time over
    EXPECT_EQ(reg(256), 20);
    minutes(4);
    // The ramp starts at minute 5 and climbs 10 per minute, so at minute 9 the set point is 20 +
    // 40 = 60. It reaches 100 at minute 13.
    EXPECT_EQ(reg(256), 60);
    minutes(4);
    EXPECT_EQ(reg(256), 100);
    EXPECT_EQ(status() >> 8 & 0xF, 1);
    minutes(2); // soaking until minute 16
    EXPECT_EQ(reg(256), 100);
    minutes(1.5);
    // A rate of 0 steps straight to 50 when the soak ends at minute 16.
    EXPECT_EQ(reg(256), 50);
    EXPECT_EQ(status() >> 8 & 0xF, 2);
    minutes(2);
    EXPECT_EQ(reg(258), 0);
    // At minute 18.5 the two-minute soak has ended. Bit 5 marks the program finished, and the set
    // point keeps its last value.
    EXPECT_EQ(status() & 0x0FF2, 0x20) << "program 2 ended";
    EXPECT_EQ(reg(256), 50);
}

// Program 1 with no pre-time ramps at 1 per minute towards 500. From the default set point of 25,
// ten minutes gives 35.
TEST_F(Regulator, StoppingEndsTheProgramAndInputBreakIsReported)
{
    set(301, 1);
    set(514, 1);
    set(515, 500);
    set(767, 1);
    set(767, 0);
    minutes(10);
    EXPECT_EQ(reg(256), 35);
    set(767, 1);
    EXPECT_EQ(reg(258), 0);
    // Switching off stops the program without setting the finished bit.
    EXPECT_EQ(status() & 0xFF2, 0) << "stopped, not finished";

    model.setInputBreak(true);
    // An input break sets status bits 3 and 12.
    EXPECT_EQ(status() & 0xF008, 0x1008);
}

} // namespace
