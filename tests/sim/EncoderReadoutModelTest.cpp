/*
 * Tests a readout module that reads one motor's encoder at a time through a callback keyed by
 * subaddress. F26 connects a subaddress that the callback can read, F0 gets Q only for the
 * connected one, and only A0 F24 disconnects. A subaddress with no encoder behind it gets no X and
 * leaves the connection unchanged, and initialise clears it.
 */
#include "sim/EncoderReadoutModel.h"

#include <gtest/gtest.h>

namespace {

TEST(EncoderReadoutModel, ReadsGiveQOnlyForTheConnectedMotor)
{
    // Only subaddresses 1 and 3 have an encoder behind them, reading 1000 times the subaddress.
    sim::EncoderReadoutModel module([](unsigned sub) -> std::optional<std::uint32_t> {
        if (sub == 1 || sub == 3)
            return 1000 * sub;
        return std::nullopt;
    });
    // Each step runs on the same module, so every row depends on the connection left by the rows
    // before it.
    const struct {
        unsigned a, f;
        bool x, q;
        std::uint32_t data;
        std::optional<unsigned> shown; // display after the command
    } steps[] = {
        {1, 0, true, false, 0, std::nullopt}, // nothing connected at power-up
        {1, 26, true, true, 0, 1},
        {1, 0, true, true, 1000, 1},
        {3, 0, true, false, 0, 1},  // not the connected one
        {2, 26, false, false, 0, 1}, // nothing wired there: the display stays
        {3, 26, true, true, 0, 3},
        {3, 0, true, true, 3000, 3},
        {1, 0, true, false, 0, 3},
        {3, 24, false, false, 0, 3}, // only A0 disconnects
        {0, 24, true, true, 0, std::nullopt},
        {3, 0, true, false, 0, std::nullopt},
        {0, 9, false, false, 0, std::nullopt}, // no such function
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "A" << s.a << " F" << s.f);
        const auto answer = module.command(s.a, s.f, 0);
        EXPECT_EQ(answer.x, s.x);
        EXPECT_EQ(answer.q, s.q);
        EXPECT_EQ(answer.data, s.data);
        EXPECT_EQ(module.connected(), s.shown);
    }
}

TEST(EncoderReadoutModel, InitialiseDisconnects)
{
    // Every subaddress reads 7, so the missing Q after initialise comes from the lost connection
    // and not from the callback.
    sim::EncoderReadoutModel module([](unsigned) { return std::optional<std::uint32_t>(7); });
    module.command(2, 26, 0);
    module.initialise();
    EXPECT_FALSE(module.connected());
    EXPECT_FALSE(module.command(2, 0, 0).q);
}

} // namespace
