/*
 * Unit tests of KAVELRawData's in-memory rules. They cover how addMotor combines standing and
 * scanning positions and angles, that lookups of unknown names leave the caller's outputs
 * untouched, and that addCounts accepts only rows matching the counter's head. They also check
 * that re-declaring a head clears only that counter's rows, and what the clear functions keep. The
 * motor helper reads a motor back through getMotor with a sentinel angle vector, so a case can
 * tell whether getMotor wrote the angles at all.
 */
#include "rawdata/KAVELRawData.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Positions = std::vector<int>;
using Angles = std::vector<double>;

struct MotorState {
    bool found;
    Positions positions;
    bool standing;
    bool noAngles;
    Angles angles;
};

MotorState motor(const KAVELRawData& model, const std::string& name)
{
    // angles starts as {-1}, so a result still holding {-1} shows getMotor left it untouched.
    MotorState state{false, {}, false, false, {-1}};
    state.found = model.getMotor(name, state.positions, state.standing, state.noAngles, state.angles);
    return state;
}

TEST(RawDataModel, MotorAdditions)
{
    const double a = 1.5, b = 2.5, c = 9.0;
    struct Case {
        const char* what;
        std::function<void(KAVELRawData&)> adds;
        Positions positions;
        bool standing;
        bool noAngles;
        Angles angles; // {-1}: the caller's vector stays untouched
    };
    const Case cases[] = {
        {"scanning without angle twice",
         [](KAVELRawData& m) { m.addMotor("m", 5, false, nullptr), m.addMotor("m", 5, false, nullptr); },
         {5, 5},
         false,
         true,
         {-1}},
        {"scanning with angles",
         [&](KAVELRawData& m) { m.addMotor("m", 1, false, &a), m.addMotor("m", 2, false, &b); },
         {1, 2},
         false,
         false,
         {a, b}},
        {"standing replaces everything",
         [&](KAVELRawData& m) {
             // The calls are joined by the comma operator and run left to right; the final
             // standing add discards the two scanning positions.
             m.addMotor("m", 1, false, nullptr), m.addMotor("m", 2, false, nullptr), m.addMotor("m", 7, true, &c);
         },
         {7},
         true,
         false,
         {c}},
        {"scanning keeps standing flag",
         [&](KAVELRawData& m) { m.addMotor("m", 7, true, &c), m.addMotor("m", 8, false, &a); },
         {7, 8},
         true,
         false,
         {c, a}},
        {"angle for a motor without angles is dropped",
         [&](KAVELRawData& m) { m.addMotor("m", 1, false, nullptr), m.addMotor("m", 2, false, &a); },
         {1, 2},
         false,
         true,
         {-1}},
        {"missing angle for a motor with angles is refused",
         [&](KAVELRawData& m) { m.addMotor("m", 1, false, &a), m.addMotor("m", 2, false, nullptr); },
         {1},
         false,
         false,
         {a}},
        {"names are exact",
         [](KAVELRawData& m) {
             // Only the exact name "m" is read back: "M" and "m " are separate motors.
             m.addMotor("m", 1, false, nullptr), m.addMotor("M", 3, false, nullptr),
                 m.addMotor("m ", 4, false, nullptr);
         },
         {1},
         false,
         true,
         {-1}},
    };
    // Each case starts from a fresh model, so no case sees another's motors.
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        KAVELRawData model;
        t.adds(model);
        const MotorState state = motor(model, "m");
        ASSERT_TRUE(state.found);
        EXPECT_EQ(state.positions, t.positions);
        EXPECT_EQ(state.standing, t.standing);
        EXPECT_EQ(state.noAngles, t.noAngles);
        EXPECT_EQ(state.angles, t.angles);
    }
}

TEST(RawDataModel, UnknownNamesLeaveOutputsAlone)
{
    KAVELRawData model;
    model.addMotor("m", 1, false, nullptr);
    model.addCounterHead("c", 1, 0, {"x"});
    Positions positions{42};
    bool standing = true, noAngles = false;
    Angles angles{3};
    // Each failed lookup and refused add below must leave every output exactly as it was given.
    EXPECT_FALSE(model.getMotor("n", positions, standing, noAngles, angles));
    int channels = 7, additionals = 8;
    std::vector<std::string> captions{"keep"};
    EXPECT_FALSE(model.getCounterHead("C", channels, additionals, captions));
    std::vector<long> counts{4};
    EXPECT_FALSE(model.getCounts("C", counts, angles));
    EXPECT_FALSE(model.addCounts("C", {1}, nullptr));
    EXPECT_EQ(positions, Positions{42});
    EXPECT_TRUE(standing && !noAngles);
    EXPECT_EQ(angles, Angles{3});
    // Both values are checked at once: 7 + 8 = 15 when neither was changed.
    EXPECT_EQ(channels + additionals, 15);
    EXPECT_EQ(captions, std::vector<std::string>{"keep"});
    EXPECT_EQ(counts, std::vector<long>{4});
}

TEST(RawDataModel, CountRowsMustMatchTheHead)
{
    const std::vector<double> one{0.5}, two{0.5, 1.5};
    struct Case {
        std::vector<long> counts;
        const std::vector<double>* additional;
        bool accepted;
    };
    // The head has 2 channels and 1 additional value. A row is accepted only with exactly 2 counts
    // and either no extras or exactly one; an empty row is refused.
    const Case cases[] = {
        {{1, 2}, &one, true}, {{1, 2}, nullptr, true}, {{1, 2, 3}, &one, false},
        {{1}, &one, false},   {{1, 2}, &two, false},   {{}, nullptr, false},
    };
    for (const Case& c : cases) {
        KAVELRawData model;
        model.addCounterHead("Mon", 2, 1, {"Counts", "Time", "Rate"});
        EXPECT_EQ(model.addCounts("Mon", c.counts, c.additional), c.accepted) << c.counts.size();
        // Sentinels: after a refused row, getCounts still succeeds and overwrites them with empty
        // vectors. An accepted row without extras also gives an empty additional vector.
        std::vector<long> counts{-1};
        std::vector<double> additional{-1};
        ASSERT_TRUE(model.getCounts("Mon", counts, additional));
        EXPECT_EQ(counts, c.accepted ? c.counts : std::vector<long>{});
        EXPECT_EQ(additional, c.accepted && c.additional ? *c.additional : std::vector<double>{});
    }

    // Without declared additional values, given ones are ignored and the caller's stay.
    KAVELRawData model;
    model.addCounterHead("Mon", 1, 0, {"Counts"});
    EXPECT_TRUE(model.addCounts("Mon", {5}, &two));
    std::vector<long> counts;
    std::vector<double> additional{7};
    ASSERT_TRUE(model.getCounts("Mon", counts, additional));
    EXPECT_EQ(counts, std::vector<long>{5});
    // A head with no additional values leaves the caller's additional vector at {7}.
    EXPECT_EQ(additional, std::vector<double>{7});
}

TEST(RawDataModel, NewHeadDropsTheRowsOfThatCounterOnly)
{
    KAVELRawData model;
    model.addCounterHead("a", 1, 0, {"x"});
    model.addCounterHead("b", 1, 0, {"y"});
    model.addCounts("a", {1}, nullptr);
    model.addCounts("b", {2}, nullptr);
    // Re-declaring "a" replaces its head in place, keeping its position first, clears only a's
    // rows and keeps b's.
    model.addCounterHead("a", 2, 1, {"p", "q", "r"});
    ASSERT_EQ(model.counters.size(), 2u);
    EXPECT_EQ(model.counters[0], (KAVELRawData::counter_data{"a", 2, 1, {"p", "q", "r"}, {}, {}}));
    EXPECT_EQ(model.counters[1].channel_counts, std::vector<long>{2});
    int channels = 0, additionals = 0;
    std::vector<std::string> captions;
    ASSERT_TRUE(model.getCounterHead("a", channels, additionals, captions));
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(additionals, 1);
    EXPECT_EQ(captions.size(), 3u);
}

TEST(RawDataModel, Clearing)
{
    const double angle = 3;
    auto filled = [&] {
        KAVELRawData model;
        model.addMotor("stand", 1, true, &angle);
        model.addMotor("scan", 2, false, &angle);
        model.addCounterHead("c", 1, 1, {"x", "y"});
        const std::vector<double> extra{1};
        model.addCounts("c", {4}, &extra);
        model.comments.fill("text");
        return model;
    };
    KAVELRawData model = filled();
    // Afterwards the standing motor keeps its position and angle, while the scanning motor is
    // still listed (its angles are empty, not the {-1} sentinel) but holds no positions.
    model.clear_motors(true, true);
    EXPECT_EQ(motor(model, "stand").positions, Positions{1});
    EXPECT_EQ(motor(model, "stand").angles, Angles{angle});
    EXPECT_TRUE(motor(model, "scan").positions.empty() && motor(model, "scan").angles.empty());
    model.clear_motors(true, false);
    EXPECT_TRUE(motor(model, "stand").found && motor(model, "stand").positions.empty());
    model.clear_motors(false, true);
    EXPECT_TRUE(model.motors.empty());

    model = filled();
    // true keeps each counter's head and drops its rows; false removes the counters entirely.
    model.clear_counters(true);
    EXPECT_EQ(model.counters, (std::vector<KAVELRawData::counter_data>{{"c", 1, 1, {"x", "y"}, {}, {}}}));
    model.clear_counters(false);
    EXPECT_TRUE(model.counters.empty());

    // Every comment line becomes an empty string, not just the filled ones.
    model.clear_comments();
    for (const auto& comment : model.comments)
        EXPECT_EQ(comment, "");
}

} // namespace
