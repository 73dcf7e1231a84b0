// The Harwell preset counter and RTC timer modules on their own: commands straight to
// the models, time by advance().
#include "sim/HarwellCounterModel.h"
#include "sim/RTCTimerModel.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Control word bits written with A2 F17. The tests show that A0X and A1X set the output at the
// next start, A0C and A1C set it at the carry, and LAE enables the carry LAM. Plain values 1 and 2
// set the output at once.
constexpr std::uint32_t A0X = 8, A1X = 16, A0C = 64, A1C = 128, LAE = 256;

// Counts only an answer with both X and Q as success, so a command that gets no X also reads as
// false.
bool q(sim::CamacModule& m, unsigned a, unsigned f, std::uint32_t data = 0)
{
    const sim::CamacAnswer answer = m.command(a, f, data);
    return answer.x && answer.q;
}

// Returns the data of F0 at the given subaddress and ignores X and Q.
std::uint32_t read(sim::CamacModule& m, unsigned a = 0)
{
    return m.command(a, 0, 0).data;
}

// Every pair in the first table must get X. The second table holds pairs close to real ones, with
// the wrong subaddress or function, and each must get neither X nor Q.
TEST(HarwellCounterModel, AnswersOnlyItsCommands)
{
    sim::HarwellCounterModel m;
    const struct {
        unsigned a, f;
    } known[] = {{0, 0}, {0, 8}, {0, 16}, {0, 17}, {0, 24}, {0, 26}, {0, 27}, {2, 10}, {2, 17}};
    for (const auto& c : known)
        EXPECT_TRUE(m.command(c.a, c.f, 0).x) << "A" << c.a << " F" << c.f;
    const struct {
        unsigned a, f;
    } unknown[] = {{0, 1}, {0, 9}, {0, 10}, {0, 28}, {1, 0}, {1, 16}, {2, 0}, {2, 16}, {2, 26}, {3, 17}, {15, 27}};
    for (const auto& c : unknown) {
        const auto answer = m.command(c.a, c.f, 0);
        EXPECT_FALSE(answer.x || answer.q) << "A" << c.a << " F" << c.f;
    }
}

TEST(HarwellCounterModel, CountsDownFromThePresetThroughZero)
{
    sim::HarwellCounterModel m(3, 1000.0);
    // Low from the start, high at the carry: the output tells when the count passed zero.
    ASSERT_TRUE(q(m, 2, 17, A0X | A1C));
    ASSERT_TRUE(q(m, 0, 26));
    // Loading the preset with F16 also starts the count, as the advances below show.
    ASSERT_TRUE(q(m, 0, 16, 500));
    EXPECT_EQ(read(m), 500u);
    EXPECT_FALSE(q(m, 0, 27)) << "output low from the start";

    m.advance(200ms);
    ASSERT_GT(m.pulses(), 0u);
    ASSERT_LT(m.pulses(), 500u);
    // The counter runs down by one per pulse, so it reads the preset minus the pulses counted so
    // far.
    EXPECT_EQ(read(m), 500u - m.pulses());
    EXPECT_FALSE(q(m, 0, 8));
    EXPECT_FALSE(q(m, 0, 27));

    m.advance(800ms);
    ASSERT_GT(m.pulses(), 500u);
    // The count wraps in 24 bits. For example, 1000 pulses read as (500 + 0x1000000 - 1000) &
    // 0xFFFFFF = 0xFFFE0C.
    EXPECT_EQ(read(m), (500u + 0x1000000u - m.pulses()) & 0xFFFFFF) << "went on through zero";
    EXPECT_TRUE(q(m, 0, 8)) << "carry LAM";
    EXPECT_TRUE(q(m, 0, 27)) << "A1 at the carry";
    ASSERT_TRUE(q(m, 0, 24));
    EXPECT_FALSE(q(m, 0, 8)) << "disabled";

    // A2 F10 stops the count, and the counter then holds its value however much time passes.
    ASSERT_TRUE(q(m, 2, 10));
    const std::uint32_t stopped = read(m);
    m.advance(1s);
    EXPECT_EQ(read(m), stopped);
    EXPECT_FALSE(m.counting());
}

TEST(HarwellCounterModel, ControlWordSetsTheOutputNowNextAndAtCarry)
{
    sim::HarwellCounterModel m(5, 1000.0);
    ASSERT_TRUE(q(m, 2, 17, 2)); // A1 now
    EXPECT_TRUE(q(m, 0, 27));
    ASSERT_TRUE(q(m, 2, 17, 1)); // A0 now
    EXPECT_FALSE(q(m, 0, 27));
    // A1X waits for the next start, and A0C takes the output back down at the carry.
    ASSERT_TRUE(q(m, 2, 17, A1X | A0C));
    EXPECT_FALSE(q(m, 0, 27)) << "next waits for the start";
    ASSERT_TRUE(q(m, 0, 16, 10));
    EXPECT_TRUE(q(m, 0, 27));
    m.advance(1s);
    EXPECT_FALSE(q(m, 0, 27)) << "A0 at the carry";
    EXPECT_TRUE(m.carried());
    EXPECT_FALSE(q(m, 0, 8)) << "LAM not enabled";
    // Writing the control word with LAE set shows the LAM that the earlier carry left pending.
    ASSERT_TRUE(q(m, 2, 17, LAE));
    EXPECT_TRUE(q(m, 0, 8)) << "the LAM enable bit";
}

// Without a preset the counter starts from zero and has the whole range to go.
TEST(HarwellCounterModel, StartWithoutPresetCountsFromZero)
{
    sim::HarwellCounterModel m(7, 1000.0);
    m.setCounter(1234);
    // A0 F17 writes the control word and starts the count from zero. The value left by setCounter
    // is not kept.
    ASSERT_TRUE(q(m, 0, 17, A1C));
    EXPECT_EQ(read(m), 0u);
    EXPECT_EQ(m.controlWord(), A1C);
    m.advance(1s);
    // Counting down from zero wraps at once, so the reading is 2^24 minus the pulses. One second
    // at this rate never reaches the carry.
    EXPECT_EQ(read(m), 0x1000000u - m.pulses());
    EXPECT_FALSE(m.carried());
    // With the rate at zero no pulses arrive, and the reading stays where it was.
    m.setRate(0.0);
    m.advance(1s);
    EXPECT_EQ(read(m), 0x1000000u - m.pulses());
}

TEST(HarwellCounterModel, RefusesANamedCommandOnRequest)
{
    sim::HarwellCounterModel m;
    // Refuses the next two A0 F0 commands only. The third one is answered again.
    m.faults().refuse(0, 0, 2);
    const auto refused = m.command(0, 0, 0);
    EXPECT_FALSE(refused.x || refused.q);
    EXPECT_TRUE(m.command(0, 27, 0).x) << "other commands unaffected";
    EXPECT_FALSE(m.command(0, 0, 0).x);
    EXPECT_TRUE(m.command(0, 0, 0).x);
    // ALWAYS keeps refusing until the command is refused again with a count of zero.
    m.faults().refuse(0, 16, sim::CommandFaults::ALWAYS);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(m.command(0, 16, 5).x);
    EXPECT_FALSE(m.counting()) << "a refused load starts nothing";
    m.faults().refuse(0, 16, 0);
    EXPECT_TRUE(q(m, 0, 16, 5));
}

TEST(RTCTimerModel, AnswersOnlyItsCommands)
{
    sim::RTCTimerModel m;
    const struct {
        unsigned a, f;
    } known[] = {{0, 0}, {0, 8}, {0, 10}, {0, 16}, {0, 24}, {0, 26}, {0, 27}, {0, 28}, {1, 16}};
    for (const auto& c : known)
        EXPECT_TRUE(m.command(c.a, c.f, 0).x) << "A" << c.a << " F" << c.f;
    const struct {
        unsigned a, f;
    } unknown[] = {{0, 1}, {0, 9}, {0, 17}, {1, 0}, {1, 17}, {2, 10}, {2, 17}, {0, 25}};
    for (const auto& c : unknown) {
        const auto answer = m.command(c.a, c.f, 0);
        EXPECT_FALSE(answer.x || answer.q) << "A" << c.a << " F" << c.f;
    }
}

// Each one-hot division word in turn selects a tick eight times longer than the last one. Word 0
// is accepted and stops the clock. A word with no bit or more than one bit set gets X without Q.
// The cases run in order on one module, so each refused word follows a stopped clock.
TEST(RTCTimerModel, DivisionWordIsOneHot)
{
    sim::RTCTimerModel m;
    const struct {
        std::uint32_t word;
        bool accepted;
        std::chrono::nanoseconds tick;
    } cases[] = {
        {1, true, 1us},     {2, true, 8us},      {4, true, 64us},      {8, true, 512us},
        {16, true, 4096us}, {32, true, 32768us}, {64, true, 262144us}, {0, true, 0ns},
        {3, false, 0ns},    {128, false, 0ns},   {0x41, false, 0ns},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        const auto answer = m.command(1, 16, c.word);
        EXPECT_TRUE(answer.x);
        EXPECT_EQ(answer.q, c.accepted);
        EXPECT_EQ(m.tick(), c.tick) << "a refused word keeps the stopped clock";
    }
}

// The timer is loaded with 65535 minus the preset and counts up. It ends with a borrow one tick
// after the reading reaches 65535.
TEST(RTCTimerModel, PresetRunEndsAtTheBorrow)
{
    sim::RTCTimerModel m;
    ASSERT_TRUE(q(m, 1, 16, 1)); // 1 us ticks
    ASSERT_TRUE(q(m, 0, 26));
    ASSERT_TRUE(q(m, 0, 16, 1000));
    EXPECT_EQ(read(m), 65535u - 1000);
    EXPECT_TRUE(q(m, 0, 27));

    m.advance(400us);
    // Fractions of a tick add up: 400 us plus two halves of a microsecond make 401 ticks.
    m.advance(500ns);
    m.advance(500ns);
    EXPECT_EQ(m.ticks(), 401u);
    EXPECT_EQ(read(m), 65535u - 1000 + 401);
    m.advance(599us);
    EXPECT_EQ(read(m), 65535u) << "counter at zero";
    EXPECT_TRUE(q(m, 0, 27));
    EXPECT_FALSE(q(m, 0, 8));

    // Only the borrow tick counts here, so the total is 1001 and the run stops. The output falls
    // and the LAM rises.
    m.advance(5us);
    EXPECT_EQ(read(m), 0u);
    EXPECT_EQ(m.ticks(), 1001u);
    EXPECT_FALSE(q(m, 0, 27));
    EXPECT_TRUE(q(m, 0, 8));
    m.advance(1s);
    EXPECT_EQ(read(m), 0u) << "stopped at the end";
    // F10 clears the LAM.
    ASSERT_TRUE(q(m, 0, 10));
    EXPECT_FALSE(q(m, 0, 8));
}

TEST(RTCTimerModel, RunWithoutPresetCoversTheWholeRange)
{
    sim::RTCTimerModel m;
    ASSERT_TRUE(q(m, 1, 16, 1));
    ASSERT_TRUE(q(m, 0, 16, 10));
    m.advance(5us);
    // F28 starts a run over the whole range. The reading begins at 0 and the tick count starts
    // again from zero, as the total of 65536 ticks below shows.
    ASSERT_TRUE(q(m, 0, 28));
    EXPECT_EQ(read(m), 0u);
    m.advance(65535us);
    EXPECT_EQ(read(m), 65535u);
    EXPECT_TRUE(m.running());
    m.advance(1us);
    EXPECT_EQ(read(m), 0u);
    EXPECT_EQ(m.ticks(), 65536u);
    EXPECT_FALSE(m.running());
}

TEST(RTCTimerModel, StoppedClockHoldsTheTimer)
{
    sim::RTCTimerModel m;
    // Word 2 selects 8 us ticks, so 80 us gives 10 ticks before word 0 stops the clock.
    ASSERT_TRUE(q(m, 1, 16, 2)); // 8 us ticks
    ASSERT_TRUE(q(m, 0, 16, 100));
    m.advance(80us);
    ASSERT_TRUE(q(m, 1, 16, 0));
    m.advance(1s);
    EXPECT_EQ(m.ticks(), 10u);
    EXPECT_TRUE(q(m, 0, 27)) << "the run is not over";
    // With no count given, this refuses the next division write, so the clock stays stopped.
    m.faults().refuse(1, 16);
    EXPECT_FALSE(m.command(1, 16, 2).x);
    m.advance(1s);
    EXPECT_EQ(m.ticks(), 10u);
}

} // namespace
