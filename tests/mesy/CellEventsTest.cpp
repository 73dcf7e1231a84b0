/*
 * Checks how CellEvents assigns trigger sources and compare values to input cells 0 to 7 and how
 * periodic checks share four timers. It also checks that each tested setter refuses out-of-range
 * input with an exact message on stderr. A refusal leaves the timers, trigger sources and compare
 * values at zero.
 */
#include "mesy/CellEvents.h"

#include <gtest/gtest.h>

namespace {

using Mesy::CellEvents;
using Mesy::INPUT_TYP;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The cast is unchecked, so out-of-range cells such as 8 reach the setters.
INPUT_TYP cell(int n)
{
    return static_cast<INPUT_TYP>(n);
}

TEST(CellEvents, PeriodicCellsShareTimersOfTheSamePeriod)
{
    CellEvents events;
    ASSERT_TRUE(events.SetPeriodicalCheck(cell(0), 1.234));
    // 1.234 is kept at 0.01 resolution as 1.23.
    EXPECT_DOUBLE_EQ(events.timers[0], 1.23);
    EXPECT_EQ(events.triggerSources[0], Mesy::TRIGGER_TIMER_0);
    // 1.239 also ends up on 1.23, so cell 3 shares TIMER_0 and no second timer is taken.
    ASSERT_TRUE(events.SetPeriodicalCheck(cell(3), 1.239));
    EXPECT_EQ(events.triggerSources[3], Mesy::TRIGGER_TIMER_0);
    EXPECT_EQ(events.timers[1], 0.0);
    ASSERT_TRUE(events.SetPeriodicalCheck(cell(1), 2));
    ASSERT_TRUE(events.SetPeriodicalCheck(cell(2), 655.36));
    // Periods 2, 655.36 and 0.01 take timers 1, 2 and 3; 0.01 and 655.36 are the two ends of the
    // valid range.
    ASSERT_TRUE(events.SetPeriodicalCheck(cell(4), 0.01));
    EXPECT_EQ(events.triggerSources[4], Mesy::TRIGGER_TIMER_3);
    EXPECT_DOUBLE_EQ(events.timers[2], 655.36);
    CaptureStderr();
    // A fifth distinct period finds all four timers taken, so the call fails and cell 5 keeps
    // TRIGGER_NONE.
    EXPECT_FALSE(events.SetPeriodicalCheck(cell(5), 3));
    EXPECT_EQ(GetCapturedStderr(), "ERROR (CellEvents::SetPeriodicalCheck): The present period (3) does not conform "
                                   "any of the allocated timers! Skipping the present one!\n");
    EXPECT_EQ(events.triggerSources[5], Mesy::TRIGGER_NONE);
}

struct Refusal {
    const char* what;
    bool (*set)(CellEvents&);
    const char* message;
};

class CellEventsRefuses : public ::testing::TestWithParam<Refusal> {};

// Each refusal must print exactly its message and leave all three arrays equal to
// value-initialized ones.
TEST_P(CellEventsRefuses, WithItsMessageAndChangesNothing)
{
    CellEvents events;
    CaptureStderr();
    EXPECT_FALSE(GetParam().set(events)) << GetParam().what;
    EXPECT_EQ(GetCapturedStderr(), GetParam().message);
    EXPECT_EQ(events.timers, (std::array<double, 4>{}));
    EXPECT_EQ(events.triggerSources, (std::array<Mesy::TRIGGER_SRC, 8>{}));
    EXPECT_EQ(events.compareValues, (std::array<unsigned short, 8>{}));
}

// The last case pairs cell 8 with a valid period and gets the cell message, so the cell is checked
// before the period.
INSTANTIATE_TEST_SUITE_P(
    Setters, CellEventsRefuses,
    ::testing::Values(
        Refusal{
            "period too short", [](CellEvents& e) { return e.SetPeriodicalCheck(cell(0), 0.005); },
            "ERROR (CellEvents::SetPeriodicalCheck): The period (0.005) is out from valid range (0.01..655.36ms)!\n"},
        Refusal{"period too long", [](CellEvents& e) { return e.SetPeriodicalCheck(cell(0), 700); },
                "ERROR (CellEvents::SetPeriodicalCheck): The period (700) is out from valid range (0.01..655.36ms)!\n"},
        Refusal{"power too high", [](CellEvents& e) { return e.SetEachTwoPowerCnts(cell(2), 22); },
                "ERROR (CellEvents::SetEachTwoPowerCnts): The power of 2 (22) is out from valid range (0..21)!\n"},
        Refusal{"negative power", [](CellEvents& e) { return e.SetEachTwoPowerCnts(cell(2), -1); },
                "ERROR (CellEvents::SetEachTwoPowerCnts): The power of 2 (-1) is out from valid range (0..21)!\n"},
        Refusal{"cell 8", [](CellEvents& e) { return e.SetEachEdge(cell(8)); },
                "ERROR (CellEvents::input_cell_conformity): The input cell no (8) is out from valid range (0..7)!\n"},
        Refusal{"cell 8 before the period", [](CellEvents& e) { return e.SetPeriodicalCheck(cell(8), 1); },
                "ERROR (CellEvents::input_cell_conformity): The input cell no (8) is out from valid range (0..7)!\n"}));

TEST(CellEvents, EdgeAndCountTriggers)
{
    CellEvents events;
    // A rear digital edge with false gives source 6; with true it gives source 5 and compare value
    // 0.
    ASSERT_TRUE(events.SetEachRearDigitEdge(cell(3), false));
    ASSERT_TRUE(events.SetEachRearDigitEdge(cell(4), true));
    ASSERT_TRUE(events.SetEachEdge(cell(1)));
    ASSERT_TRUE(events.SetEachTwoPowerCnts(cell(2), 21));
    EXPECT_EQ(events.triggerSources[3], 6);
    EXPECT_EQ(events.triggerSources[4], 5);
    EXPECT_EQ(events.compareValues[4], 0);
    // SetEachEdge gives source 7 with compare value 22, while power 21 gives source 7 with 21, so
    // the two differ only in the compare value.
    EXPECT_EQ(events.triggerSources[1], 7);
    EXPECT_EQ(events.compareValues[1], 22);
    EXPECT_EQ(events.triggerSources[2], 7);
    EXPECT_EQ(events.compareValues[2], 21);
}

} // namespace
