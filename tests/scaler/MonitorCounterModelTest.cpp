/*
 * Drives sim::MonitorCounterModel directly through command(a, f, data) and its simulated clock,
 * with no counter class in between. The fixture's helpers load a time or count preset and start a
 * run. Each test then moves time with advance() or changes the beam rate, and checks register
 * reads, the Q of the flag tests and the model's own accessors. Counts are random, so count checks
 * allow five standard deviations around the expected total, except where a count preset fixes the
 * total exactly.
 */
#include "sim/MonitorCounterModel.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace std::chrono_literals;

// Drives the module model with bare commands, as a crate would.
class ModelTest : public testing::Test {
protected:
    // Each helper keeps one field of the model's answer; read() sends function 0 to the given
    // subaddress.
    sim::CamacAnswer cmd(unsigned a, unsigned f, std::uint32_t data = 0) { return model.command(a, f, data); }
    bool q(unsigned a, unsigned f) { return cmd(a, f).q; }
    std::uint32_t read(unsigned a) { return cmd(a, 0).data; }
    // Writes 2 to A11, the seconds to A5, sends A1 F9 and starts with A0 F26, in the same order
    // the counter class uses in its time preset setup.
    void timeRun(std::uint32_t seconds)
    {
        cmd(11, 17, 2);
        cmd(5, 16, seconds);
        cmd(1, 9);
        cmd(0, 26);
    }
    // The count preset is split as the counter class splits it: bits from 24 up go to A4 and the
    // low 24 bits to A3, so 2^24 + 5 gives A4 = 1 and A3 = 5.
    void countRun(std::uint64_t counts)
    {
        cmd(11, 17, 1);
        cmd(4, 16, static_cast<std::uint32_t>(counts >> 24));
        cmd(3, 16, static_cast<std::uint32_t>(counts & 0xFFFFFF));
        cmd(1, 9);
        cmd(0, 26);
    }

    // Seed 7 at 1000 counts a second, the rate the 3000 expected by the time preset test rests on.
    sim::MonitorCounterModel model{7, 1000.0};
};

TEST_F(ModelTest, TimePresetCountsDownOncePerSecondAndRunsOutToAllOnes)
{
    timeRun(3);
    model.advance(999ms);
    EXPECT_EQ(read(5), 3u);
    model.advance(1ms);
    EXPECT_EQ(read(5), 2u);
    EXPECT_FALSE(q(5, 27));
    model.advance(1500ms);
    EXPECT_EQ(read(5), 1u);
    EXPECT_TRUE(model.counting());
    model.advance(500ms);
    EXPECT_FALSE(model.counting());
    EXPECT_EQ(read(5), 0xFFFFFFu);
    EXPECT_TRUE(q(5, 27)) << "preset flag";
    const auto count = model.monitorCount();
    model.advance(10s);
    EXPECT_EQ(model.monitorCount(), count) << "stopped on its own";
    // At 1000 counts a second for 3 seconds the mean is 3000, and the allowed spread is five times
    // its square root.
    EXPECT_NEAR(static_cast<double>(count), 3000.0, 5 * std::sqrt(3000.0));
    cmd(5, 10);
    EXPECT_FALSE(q(5, 27)) << "cleared";
}

TEST_F(ModelTest, CountPresetEndsOnTheExactCount)
{
    const std::uint64_t preset = (std::uint64_t{1} << 24) + 5; // spans both words
    model.setRate(1e6);
    countRun(preset);
    EXPECT_EQ(read(3), 5u);
    EXPECT_EQ(read(4), 1u);
    // At one million counts a second the preset of 16777221 is reached after about 16.8 seconds,
    // between the two ten-second steps.
    model.advance(10s);
    EXPECT_TRUE(model.counting());
    model.advance(10s);
    EXPECT_FALSE(model.counting());
    EXPECT_EQ(model.monitorCount(), preset);
    EXPECT_EQ(read(1), 5u);
    EXPECT_EQ(read(2), 1u);
    // Once run out both preset words read all ones, and A4 gives only 0xFFF, so it holds twelve
    // bits.
    EXPECT_EQ(read(3), 0xFFFFFFu);
    EXPECT_EQ(read(4), 0xFFFu);
    EXPECT_TRUE(q(3, 27));
    EXPECT_FALSE(q(5, 27)) << "only the active preset runs";
}

TEST_F(ModelTest, ModuleLamNeedsModuleAndPartEnabled)
{
    struct Case {
        bool module, part, q;
    } cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "module " << c.module << " part " << c.part);
        sim::MonitorCounterModel m{1, 100.0};
        m.command(11, 17, 2);
        m.command(5, 16, 1);
        m.command(11, c.module ? 26 : 24, 0);
        m.command(5, c.part ? 26 : 24, 0);
        m.command(0, 26, 0);
        // Before the preset runs out there is no LAM, whatever is enabled.
        EXPECT_FALSE(m.command(0, 8, 0).q);
        m.advance(1s);
        EXPECT_EQ(m.command(0, 8, 0).q, c.q);
        EXPECT_EQ(m.lam(), c.q);
        // The part's own LAM test follows only the part enable, not the module enable.
        EXPECT_EQ(m.command(5, 8, 0).q, c.part);
        // The preset flag is set in every case, whatever the enables.
        EXPECT_TRUE(m.command(5, 27, 0).q);
    }
}

TEST_F(ModelTest, IntensityFlagAfterRepeatCountLowSeconds)
{
    // Level 5 in the low bits and repeat count 7 from bit 16: the word 0x70005 the counter class
    // writes.
    cmd(6, 16, 5 | (7 << 16));
    timeRun(100);
    model.advance(2s);
    model.setRate(0.0);
    // With the rate at zero every following second stays below the level of 5 counts.
    model.advance(6s);
    EXPECT_FALSE(q(6, 27));
    model.advance(1s);
    EXPECT_TRUE(q(6, 27)) << "seventh low second";
    EXPECT_TRUE(model.counting()) << "low intensity only flags";
    cmd(6, 10);
    EXPECT_FALSE(q(6, 27));
    model.setRate(1000.0);
    model.advance(10s);
    // At 1000 counts a second every second is above level 5, so the flag stays clear.
    EXPECT_FALSE(q(6, 27));
}

TEST_F(ModelTest, StopHoldsCountsAndRemainingTime)
{
    timeRun(10);
    model.advance(3500ms);
    cmd(0, 24);
    const auto count = model.monitorCount();
    model.advance(5s);
    EXPECT_EQ(model.monitorCount(), count);
    // 3.5 seconds into a 10 second preset only three whole seconds have been taken off, so 7
    // remains, and it holds while stopped.
    EXPECT_EQ(read(5), 7u);
    EXPECT_FALSE(q(5, 27));
}

TEST_F(ModelTest, SameSeedSameCountsAndRateProviderFollowed)
{
    // Two models with the same seed must draw the same counts; 5000 a second for 2 seconds gives a
    // mean of 10000.
    sim::MonitorCounterModel a{42, 5000.0}, b{42, 5000.0};
    for (auto* m : {&a, &b}) {
        m->command(11, 17, 0); // no preset: counts until stopped
        m->command(0, 26, 0);
        m->advance(2s);
    }
    EXPECT_EQ(a.monitorCount(), b.monitorCount());
    EXPECT_NEAR(static_cast<double>(a.monitorCount()), 10000.0, 5 * std::sqrt(10000.0));

    double rate = 0.0;
    // From here the provider's value replaces the fixed rate; both zero and NaN must add no
    // counts.
    a.setRateProvider([&rate] { return rate; });
    const auto before = a.monitorCount();
    a.advance(1s);
    EXPECT_EQ(a.monitorCount(), before);
    rate = std::nan("");
    a.advance(1s);
    EXPECT_EQ(a.monitorCount(), before) << "a rate that is not a number is no beam";
}

TEST_F(ModelTest, UnknownCommandsGetNoX)
{
    // Pairs of subaddress and function the model does not know; each must answer without X.
    const unsigned commands[][2] = {{0, 0}, {7, 0}, {1, 16}, {2, 9}, {4, 26}, {11, 0}, {12, 26}, {5, 1}};
    for (auto [a, f] : commands)
        EXPECT_FALSE(cmd(a, f).x) << "A" << a << " F" << f;
}

TEST_F(ModelTest, InitialiseResetsTheModule)
{
    timeRun(5);
    // Enables the module LAM before the reset, so the control register holds something for
    // initialise() to clear.
    cmd(11, 26);
    model.advance(1s);
    model.initialise();
    EXPECT_FALSE(model.counting());
    EXPECT_EQ(model.monitorCount(), 0u);
    EXPECT_EQ(read(5), 0u);
    EXPECT_EQ(model.controlRegister(), 0u);
}

} // namespace
