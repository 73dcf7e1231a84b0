/*
 * Checks PeakSummary against hand-worked scans. Each PeakCase lists points as position and count
 * pairs, together with the maximum, centre of mass and FWHM the summary should report. The
 * parameterised test compares them and skips any value whose found flag is false. A second test
 * checks the one-line text that describe produces, with and without degrees, and for an empty
 * scan.
 */
#include "tools/PeakSummary.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// One hand-worked scan; what names the generated test, and each found flag says whether the value
// after it is checked at all.
struct PeakCase {
    const char* what;
    std::vector<PeakSummary::Point> points;
    long maxPosition;
    bool centreFound;
    double centre;
    bool widthFound;
    double width;
};

class Peaks : public ::testing::TestWithParam<PeakCase> {};

TEST_P(Peaks, MaximumCentreAndWidthAboveTheLowestCount)
{
    const auto& c = GetParam();
    const PeakSummary peak(c.points);
    ASSERT_FALSE(peak.empty());
    EXPECT_EQ(peak.maximumPosition(), c.maxPosition);
    EXPECT_EQ(peak.hasCentre(), c.centreFound);
    if (c.centreFound) {
        EXPECT_NEAR(peak.centre(), c.centre, 1e-9);
    }
    EXPECT_EQ(peak.hasWidth(), c.widthFound);
    if (c.widthFound) {
        EXPECT_NEAR(peak.width(), c.width, 1e-9);
    }
}

// In the triangle the lowest count is 0, so the centre is (10·50+20·100+30·50)/200 = 20, and half
// height 50 is crossed at 10 and 30, giving width 20. The background case subtracts its lowest
// count 10 and gives the same. Scanning downwards, half height 50 is crossed 10·(50−40)/60 short
// of 30 and of 10, so the width is 2·(10 − 10·10/60). At the edge the maximum is the first point,
// so no left crossing exists. Flat counts leave nothing above the lowest.
INSTANTIATE_TEST_SUITE_P(
    Cases, Peaks,
    ::testing::Values(
        PeakCase{"triangle", {{0, 0}, {10, 50}, {20, 100}, {30, 50}, {40, 0}}, 20, true, 20, true, 20},
        PeakCase{"background is taken off", {{0, 10}, {10, 60}, {20, 110}, {30, 60}, {40, 10}}, 20, true, 20, true, 20},
        PeakCase{"interpolated crossings", {{0, 0}, {10, 100}, {20, 0}, {30, 0}}, 10, true, 10, true, 10},
        PeakCase{"scan downwards",
                 {{40, 0}, {30, 40}, {20, 100}, {10, 40}, {0, 0}},
                 20,
                 true,
                 20,
                 true,
                 2 * (10 - 10.0 * 10 / 60)},
        PeakCase{"edge of the scan", {{0, 100}, {10, 50}, {20, 0}}, 0, true, 0 + 10 * 50.0 / 150, false, 0},
        PeakCase{"flat", {{0, 7}, {10, 7}}, 0, false, 0, false, 0}),
    [](const auto& info) {
        // Parameter names become test names, which may not hold spaces, so spaces turn into
        // underscores.
        std::string name = info.param.what;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST(PeakSummary, DescribesPulsesAndDegreesOfAnAngleMotor)
{
    const PeakSummary peak({{36445, 0}, {36455, 100}, {36465, 0}});
    // With degrees on, 36455 lies 10 pulses past 36445.0, and 10 times −0.1 gives −1.000000 deg;
    // the 10-pulse width shows as 1.000000 deg.
    EXPECT_EQ(peak.describe(true, 36445.0, -0.1),
              "Scan result: maximum 100 counts at 36455 pulses (-1.000000 deg), centre of mass (above the lowest "
              "count) 36455.0 pulses (-1.000000 deg), FWHM (interpolated) 10.0 pulses (1.000000 deg)");
    EXPECT_EQ(peak.describe(false, 0, 0), "Scan result: maximum 100 counts at 36455 pulses, centre of mass (above the "
                                          "lowest count) 36455.0 pulses, FWHM (interpolated) 10.0 pulses");
    // An empty point list still gives a summary, whose text says no point was measured.
    EXPECT_EQ(PeakSummary({}).describe(false, 0, 0), "Scan result: no point was measured");
}

} // namespace
