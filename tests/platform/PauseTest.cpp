/*
 * Checks that a VirtualTimeScope makes Pause calls advance one virtual clock and calendar together
 * and hand each duration to its hook at once, that real time comes back when the scope ends, and
 * that outside a scope a pause really sleeps.
 */
#include "platform/Pause.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;
using platform::Pause;

TEST(Pause, VirtualTimeAdvancesClockAndRunsHookWithoutWaiting)
{
    std::chrono::nanoseconds hooked{0};
    const auto wallStart = std::chrono::steady_clock::now();
    {
        platform::VirtualTimeScope scope([&](std::chrono::nanoseconds d) { hooked += d; });
        const auto start = Pause::now();
        const auto date = Pause::calendarTime();
        for (int i = 0; i < 100; ++i)
            Pause::seconds(1);
        EXPECT_EQ(Pause::now() - start, 100s);
        EXPECT_EQ(Pause::calendarTime(), date + 100);
        EXPECT_EQ(hooked, 100s);
        Pause::advance(5s);
        EXPECT_EQ(Pause::now() - start, 105s);
    }
    // A hundred virtual seconds took less than one real second, and the scope's end restored real
    // time.
    EXPECT_LT(std::chrono::steady_clock::now() - wallStart, 1s);
    EXPECT_FALSE(Pause::isVirtual());
}

TEST(Pause, RealTimeSleeps)
{
    const auto start = Pause::now();
    Pause::micros(20000);
    EXPECT_GE(Pause::now() - start, 20ms);
}
