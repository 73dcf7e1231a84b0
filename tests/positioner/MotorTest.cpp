/*
 * Tests Motor's conversion between encoder readings and uniform positions, its limit handling and
 * its retried position read, all through ReadOnlyMotor. ReadOnlyMotor answers position reads from
 * a preset list, and its other hardware calls just fail. The coding tests check spot values,
 * agreement with a reference coder over every signed reading, and full or sampled round trips
 * through machine2uniform and uniform2machine. The read test runs on virtual time, so the pauses
 * between retries are measured exactly.
 */
#include "positioner/Motor.h"

#include "platform/Pause.h"
#include "tests/support/RecordingCamac.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using Positioner::Motor;
using Positioner::ORDER;

// Only the position read matters here: it answers from a list, 0 meaning a failed read.
class ReadOnlyMotor : public Motor {
public:
    // The limits are passed on in the order given, so a test can hand them over reversed.
    ReadOnlyMotor(Camac& camac, int bits, ORDER order, unsigned int limit1 = 1000, unsigned int limit2 = 5000)
        : Motor(camac, "probe", 2, limit1, limit2, bits, order, 0)
    {
    }
    // Readings returned by successive reads, one per call.
    std::vector<unsigned int> raws;
    // Counts every call, including those past the end of raws, so a test can check how many tries
    // were made.
    std::size_t reads = 0;

    bool getposHW(unsigned int& raw) override
    {
        // Past the end of the list the read answers 0, a failure: with raws {1234} the second read
        // fails.
        const unsigned int value = reads < raws.size() ? raws[reads] : 0;
        ++reads;
        raw = value;
        return value != 0;
    }
    bool setposHW(unsigned int) override { return false; }
    bool emergencyStop() override { return false; }
};

TEST(MotorCoding, SpotValues)
{
    // With 13 bits the half range H is 4096. Under order 1, raw 8191 is −1 and gives 4095. Under
    // order 2, raw 4097 is −2 and gives 4094. Under order 3, raw 4097 is −1 and gives 4095, and
    // order 7 is expected to code the same way.
    const struct {
        int bits;
        int order;
        unsigned int raw, uniform;
    } cases[] = {
        {13, 0, 0, 0},
        {13, 0, 8191, 8191},
        {13, 1, 0, 4096},
        {13, 1, 8191, 4095},
        {13, 1, 4096, 0},
        {13, 2, 4097, 4094},
        {13, 2, 4096, 4095},
        {13, 2, 0, 4096},
        {13, 2, 8191, 0},
        {13, 3, 4097, 4095},
        {13, 3, 5, 4101},
        {13, 3, 4096, 4096},
        {13, 3, 0, 4096},
        {13, 3, 8191, 1},
        {13, 7, 4097, 4095},
        {16, 1, 0xFFFF, 0x7FFF},
        {16, 2, 0x8000, 0x7FFF},
        {16, 3, 0x8000 + 1000, 0x8000 - 1000},
        {16, 3, 1000, 0x8000 + 1000},
        {31, 1, 0, 0x40000000},
        {31, 1, 0x7FFFFFFF, 0x3FFFFFFF},
        {31, 2, 0x40000000, 0x3FFFFFFF},
        {31, 3, 0x7FFFFFFF, 1},
        {31, 3, 0x3FFFFFFF, 0x7FFFFFFF},
    };
    RecordingCamac camac;
    for (const auto& c : cases) {
        ReadOnlyMotor motor(camac, c.bits, ORDER(c.order));
        EXPECT_EQ(motor.machine2uniform(c.raw), c.uniform) << c.bits << " bits, order " << c.order << ", raw " << c.raw;
    }
}

// What each coding does with a signed encoder reading s: the uniform value is H + s.
unsigned int coded(int order, long long s, unsigned int h)
{
    // Keeps the encoder's width: H 4096 gives the mask 8191.
    const unsigned int mask = 2 * h - 1;
    switch (order) {
    case 1:
        // Two's complement: −1 becomes 8191 for H 4096.
        return static_cast<unsigned int>(s) & mask;
    case 2:
        // Ones' complement: −2 becomes H|1, which is 4097.
        return s < 0 ? h | static_cast<unsigned int>(-s - 1) : static_cast<unsigned int>(s);
    default:
        // Sign-magnitude, order 3: −1 becomes H|1, so no code is left for −H.
        return s < 0 ? h | static_cast<unsigned int>(-s) : static_cast<unsigned int>(s);
    }
}

TEST(MotorCoding, UniformGrowsWithTheSignedReadingForEveryOrder)
{
    RecordingCamac camac;
    const unsigned int h = 4096;
    for (int order = 1; order <= 3; ++order) {
        ReadOnlyMotor motor(camac, 13, ORDER(order));
        // Order 3 starts at 1−H, since it cannot show −H. The comparison s < h is done in long
        // long, so negative readings stay negative.
        for (long long s = order == 3 ? 1 - static_cast<long long>(h) : -static_cast<long long>(h); s < h; ++s)
            ASSERT_EQ(motor.machine2uniform(coded(order, s, h)), h + s) << "order " << order << ", reading " << s;
    }
}

TEST(MotorCoding, MachineInvertsUniformOverAThirteenBitEncoder)
{
    RecordingCamac camac;
    for (int order = 0; order <= 3; ++order) {
        ReadOnlyMotor motor(camac, 13, ORDER(order));
        for (unsigned int raw = 0; raw < 8192; ++raw) {
            const unsigned int uniform = motor.machine2uniform(raw);
            // Each of the 8192 readings must land inside the 13-bit range.
            ASSERT_LT(uniform, 8192u) << "order " << order << ", raw " << raw;
            // Sign-magnitude has two zeros; both read as half range, which loads as +0.
            const unsigned int back = order == 3 && raw == 4096 ? 0 : raw;
            ASSERT_EQ(motor.uniform2machine(uniform), back) << "order " << order << ", raw " << raw;
        }
        // Every uniform position an encoder can show loads as the reading that shows it.
        for (unsigned int uniform = order == 3 ? 1 : 0; uniform < 8192; ++uniform)
            ASSERT_EQ(motor.machine2uniform(motor.uniform2machine(uniform)), uniform)
                << "order " << order << ", uniform " << uniform;
    }
}

TEST(MotorCoding, WideEncodersRoundTrip)
{
    RecordingCamac camac;
    for (int bits : {16, 31}) {
        // For 31 bits, H is 0x40000000 and m is 0x7FFFFFFF.
        const unsigned int h = 1u << (bits - 1);
        const unsigned int m = 2 * h - 1;
        for (int order = 0; order <= 3; ++order) {
            ReadOnlyMotor motor(camac, bits, ORDER(order));
            // The samples skip H itself, which under order 3 is the negative zero and would load
            // back as 0, not H.
            for (unsigned int raw : {0u, 1u, 1000u, h - 1, h + 1, h + 1000, m - 1, m}) {
                const unsigned int uniform = motor.machine2uniform(raw);
                EXPECT_LE(uniform, m);
                EXPECT_EQ(motor.uniform2machine(uniform), raw) << bits << " bits, order " << order << ", raw " << raw;
            }
        }
    }
}

TEST(MotorCoding, EncoderWidthOutsideItsRangeIsClamped)
{
    RecordingCamac camac;
    const struct {
        int bits, kept;
    } cases[] = {{0, 1}, {-5, 1}, {32, 31}, {64, 31}};
    // Widths below 1 are kept as 1, and widths above 31 as 31. Raw 0 must still round-trip at the
    // clamped width.
    for (const auto& c : cases) {
        ReadOnlyMotor motor(camac, c.bits, Positioner::ORDER_SIGN_MAGNITUDE);
        EXPECT_EQ(motor.getEncoderBits(), c.kept);
        EXPECT_EQ(motor.uniform2machine(motor.machine2uniform(0)), 0u);
    }
}

TEST(Motor, LargerLimitBecomesTheHighLimit)
{
    RecordingCamac camac;
    // Limits given as 5000, 1000 are sorted, and a new motor starts with no known position and
    // moving up.
    ReadOnlyMotor motor(camac, 16, Positioner::ORDER_STRAIGHT, 5000, 1000);
    EXPECT_EQ(motor.getHighLimit(), 5000u);
    EXPECT_EQ(motor.getLowLimit(), 1000u);
    EXPECT_EQ(motor.getLastPosition(), Motor::POSITION_UNKNOWN);
    EXPECT_TRUE(motor.isMovingUp());
}

TEST(Motor, SetLimitKeepsLowBelowHigh)
{
    // setLimit returns true whenever the new value keeps low strictly below high, even when it
    // equals the current one (low 1000 again). On false, both limits stay as they were: high 1000
    // equals low 1000 and is refused, and so is high 0 over low 0.
    const struct {
        unsigned int value;
        bool high;
        bool changed;
        unsigned int low, highAfter;
    } steps[] = {
        {6000, true, true, 1000, 6000},   {1000, true, false, 1000, 6000}, {1001, true, true, 1000, 1001},
        {1001, false, false, 1000, 1001}, {1000, false, true, 1000, 1001}, {0, false, true, 0, 1001},
        {0, true, false, 0, 1001},
    };
    RecordingCamac camac;
    ReadOnlyMotor motor(camac, 16, Positioner::ORDER_STRAIGHT);
    for (const auto& s : steps) {
        EXPECT_EQ(motor.setLimit(s.value, s.high), s.changed) << s.value << (s.high ? " high" : " low");
        EXPECT_EQ(motor.getLowLimit(), s.low);
        EXPECT_EQ(motor.getHighLimit(), s.highAfter);
    }
}

TEST(Motor, GetPositionTriesSixTimesOneSecondApart)
{
    platform::VirtualTimeScope time;
    RecordingCamac camac;
    const struct {
        std::vector<unsigned int> raws;
        unsigned int result, last;
        std::size_t reads;
        double seconds;
    } cases[] = {
        {{5}, 32773, 32773, 1, 0},
        {{0, 0, 0, 0, 0, 7}, 32775, 32775, 6, 5},
        {{0, 0, 0, 0, 0, 0, 7}, Motor::POSITION_UNKNOWN, Motor::POSITION_UNKNOWN, 6, 5},
    };
    // The pause falls only between tries. Five failures then a good read take 5 s, and six
    // failures also take 5 s, with the seventh value never read.
    for (const auto& c : cases) {
        ReadOnlyMotor motor(camac, 16, Positioner::ORDER_SIGN_MAGNITUDE);
        motor.raws = c.raws;
        const auto start = platform::Pause::now();
        EXPECT_EQ(motor.getposition(), c.result);
        EXPECT_EQ(motor.getLastPosition(), c.last);
        EXPECT_EQ(motor.reads, c.reads);
        EXPECT_DOUBLE_EQ(std::chrono::duration<double>(platform::Pause::now() - start).count(), c.seconds);
    }

    ReadOnlyMotor motor(camac, 16, Positioner::ORDER_STRAIGHT);
    // Straight coding passes 1234 through unchanged. The second call runs past the list, so all
    // six of its tries fail.
    motor.raws = {1234};
    ASSERT_EQ(motor.getposition(), 1234u);
    EXPECT_EQ(motor.getposition(), Motor::POSITION_UNKNOWN);
    EXPECT_EQ(motor.getLastPosition(), 1234u) << "a failed read keeps the last position";
}

} // namespace
