#include "rawdata/ScanPeak.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

namespace {

const double FWHM_PER_SIGMA = 2 * std::sqrt(2 * std::log(2.0));

struct Peak {
    double centre, sigma, height, background;
};

// A scan across a Gaussian on a constant background, with Poisson noise from a seeded source.
void generate(const Peak& peak, double from, double step, int points, unsigned seed, std::vector<double>& x,
              std::vector<double>& y)
{
    std::mt19937 random(seed);
    x.clear();
    y.clear();
    for (int i = 0; i < points; ++i) {
        const double at = from + step * i;
        const double z = (at - peak.centre) / peak.sigma;
        const double mean = peak.background + peak.height * std::exp(-0.5 * z * z);
        x.push_back(at);
        y.push_back(seed == 0 ? mean : static_cast<double>(std::poisson_distribution<long>(mean)(random)));
    }
}

TEST(ScanPeak, FitRecoversAGeneratedGaussianWithinItsErrors)
{
    struct Case {
        const char* what;
        Peak peak;
        double from, step;
        int points;
    };
    const Case cases[] = {
        {"rocking curve of the virtual instrument", {38245, 150, 50000, 200}, 37950, 50, 13},
        {"weak peak on a strong background", {1000, 40, 300, 2000}, 800, 10, 41},
        {"few counts", {-20.5, 3, 40, 2}, -40, 1, 41},
        {"narrow peak between coarse points", {512.3, 9, 8000, 50}, 440, 8, 19},
    };
    for (const Case& c : cases) {
        for (unsigned seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
            std::vector<double> x, y;
            generate(c.peak, c.from, c.step, c.points, seed, x, y);
            ScanPeak peak;
            std::string reason;
            ASSERT_TRUE(peak.analyse(x, y, reason)) << reason;
            // Four standard errors: each case and seed may land anywhere in its spread.
            EXPECT_NEAR(peak.centre.value, c.peak.centre, 4 * peak.centre.error);
            EXPECT_NEAR(peak.width.value, c.peak.sigma * FWHM_PER_SIGMA, 4 * peak.width.error);
            EXPECT_NEAR(peak.height.value, c.peak.height, 4 * peak.height.error);
            EXPECT_NEAR(peak.background.value, c.peak.background, 4 * peak.background.error);
            // The errors are those of the counting statistics, not vanishing nor vast.
            EXPECT_GT(peak.centre.error, 0);
            EXPECT_LT(peak.centre.error, c.peak.sigma / 3);
            EXPECT_LT(peak.chi2PerDof, 3);
            EXPECT_NEAR(peak.curve(c.peak.centre), c.peak.background + c.peak.height, 0.05 * peak.maximum);
        }
    }
}

// The smallest standard errors of centre, sigma, height and background that counts with
// Poisson errors allow: the inverse of the Fisher information of the model at the true peak.
std::array<double, 4> countingLimits(const Peak& peak, const std::vector<double>& x)
{
    double fisher[4][8] = {};
    for (double at : x) {
        const double z = (at - peak.centre) / peak.sigma;
        const double g = std::exp(-0.5 * z * z);
        const double mean = peak.background + peak.height * g;
        const double d[4] = {peak.height * g * z / peak.sigma, peak.height * g * z * z / peak.sigma, g, 1};
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                fisher[r][c] += d[r] * d[c] / std::max(mean, 1.0);
    }
    // Gauss-Jordan on [F | I].
    for (int r = 0; r < 4; ++r)
        fisher[r][4 + r] = 1;
    for (int col = 0; col < 4; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 4; ++r)
            if (std::fabs(fisher[r][col]) > std::fabs(fisher[pivot][col]))
                pivot = r;
        std::swap(fisher[col], fisher[pivot]);
        const double p = fisher[col][col];
        for (double& v : fisher[col])
            v /= p;
        for (int r = 0; r < 4; ++r) {
            if (r == col)
                continue;
            const double f = fisher[r][col];
            for (int c = 0; c < 8; ++c)
                fisher[r][c] -= f * fisher[col][c];
        }
    }
    return {std::sqrt(fisher[0][4]), std::sqrt(fisher[1][5]), std::sqrt(fisher[2][6]), std::sqrt(fisher[3][7])};
}

// Data that scatter less than counts do (an exact curve, or a lucky scan) say nothing
// better than the counting statistics: the errors never drop below that limit.
TEST(ScanPeak, ErrorsNeverFallBelowTheCountingStatistics)
{
    struct Case {
        const char* what;
        Peak peak;
        double from, step;
        int points;
    };
    const Case cases[] = {
        {"rocking curve of the virtual instrument", {38245, 150, 50000, 200}, 37950, 50, 13},
        {"weak peak on a strong background", {1000, 40, 300, 2000}, 800, 10, 41},
        {"narrow peak between coarse points", {512.3, 9, 8000, 50}, 440, 8, 19},
    };
    int betterThanPoisson = 0;
    for (const Case& c : cases) {
        for (unsigned seed = 0; seed <= 12; ++seed) {
            SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
            std::vector<double> x, y;
            generate(c.peak, c.from, c.step, c.points, seed, x, y);
            ScanPeak peak;
            std::string reason;
            ASSERT_TRUE(peak.analyse(x, y, reason)) << reason;
            if (seed != 0 && peak.chi2PerDof >= 1)
                continue;
            ++betterThanPoisson;
            const auto limit = countingLimits(c.peak, x);
            // The exact curve is fitted where the limit is taken; a noisy scan a little off it.
            const double slack = seed == 0 ? 0.99 : 0.85;
            EXPECT_GE(peak.centre.error, slack * limit[0]) << "chi2/dof " << peak.chi2PerDof;
            EXPECT_GE(peak.width.error, slack * limit[1] * FWHM_PER_SIGMA) << "chi2/dof " << peak.chi2PerDof;
            EXPECT_GE(peak.height.error, slack * limit[2]) << "chi2/dof " << peak.chi2PerDof;
            EXPECT_GE(peak.background.error, slack * limit[3]) << "chi2/dof " << peak.chi2PerDof;
            if (seed == 0) {
                EXPECT_LT(peak.chi2PerDof, 1e-6);
                EXPECT_NEAR(peak.centre.error, limit[0], 0.01 * limit[0]) << "nor widened without cause";
            }
        }
    }
    EXPECT_GT(betterThanPoisson, 3) << "the scans should include noisy ones that fit better than Poisson";
}

TEST(ScanPeak, ModelFreeFiguresOfAnExactCurve)
{
    std::vector<double> x, y;
    // Symmetric about its centre, no background: the centre of mass is the centre.
    generate({100, 10, 1000, 0}, 40, 1, 121, 0, x, y);
    ScanPeak peak;
    std::string reason;
    ASSERT_TRUE(peak.analyse(x, y, reason)) << reason;
    EXPECT_EQ(peak.maximum, 1000);
    EXPECT_EQ(peak.maximumAt, 100);
    EXPECT_NEAR(peak.centreOfMass, 100, 1e-6);
    EXPECT_NEAR(peak.fwhm, 10 * FWHM_PER_SIGMA, 0.02);
    EXPECT_NEAR(peak.centre.value, 100, 1e-4);
    EXPECT_NEAR(peak.width.value, 10 * FWHM_PER_SIGMA, 1e-3);

    // Points in scan order downwards give the same figures.
    std::vector<double> rx(x.rbegin(), x.rend()), ry(y.rbegin(), y.rend());
    ScanPeak reversed;
    ASSERT_TRUE(reversed.analyse(rx, ry, reason)) << reason;
    EXPECT_DOUBLE_EQ(reversed.fwhm, peak.fwhm);
    EXPECT_NEAR(reversed.centre.value, peak.centre.value, 1e-6);
}

// Over the raw counts, the background of a scan that is off the peak pulls the centre of
// mass towards the middle of the scan: here by 6 of the 15 steps it is off.
TEST(ScanPeak, TheCentreOfMassIsTakenAboveTheLowestCount)
{
    std::vector<double> x, y;
    generate({100, 10, 1000, 200}, 70, 1, 91, 0, x, y);
    ScanPeak peak;
    std::string reason;
    ASSERT_TRUE(peak.analyse(x, y, reason)) << reason;
    EXPECT_NEAR(peak.centreOfMass, 100, 0.1);
    EXPECT_NEAR(peak.fwhm, 10 * FWHM_PER_SIGMA, 0.02);
}

TEST(ScanPeak, ScansWithoutAMeasurablePeakGiveTheirReason)
{
    struct Case {
        const char* what;
        std::vector<double> x, y;
        const char* reason;
    };
    std::vector<double> noisyX, noisyY, edgeX, edgeY, highX, highY;
    generate({0, 1e9, 0, 200}, 0, 1, 30, 7, noisyX, noisyY);
    generate({0, 10, 5000, 100}, 0, 2, 30, 7, edgeX, edgeY);
    generate({60, 10, 5000, 100}, 0, 2, 30, 7, highX, highY);
    const Case cases[] = {
        {"single point", {5}, {100}, "1 point: a peak needs at least 5"},
        {"four points", {1, 2, 3, 4}, {1, 9, 30, 2}, "4 points: a peak needs at least 5"},
        {"flat", {1, 2, 3, 4, 5, 6}, {7, 7, 7, 7, 7, 7}, "no peak stands out of the counting noise (counts 7 to 7)"},
        {"noise only", noisyX, noisyY, "no peak stands out of the counting noise"},
        {"peak at the low edge", edgeX, edgeY, "the peak is cut by the low end of the scan"},
        {"peak at the high edge", highX, highY, "the peak is cut by the high end of the scan"},
        {"one position", {3, 3, 3, 3, 3}, {1, 50, 2, 3, 1}, "every point is at the same position"},
        {"negative count", {1, 2, 3, 4, 5}, {1, 50, -2, 3, 1}, "point 3 holds no valid count"},
        {"not a number", {1, 2, NAN, 4, 5}, {1, 50, 2, 3, 1}, "point 3 holds no valid count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScanPeak peak;
        std::string reason;
        EXPECT_FALSE(peak.analyse(c.x, c.y, reason));
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
    }
}

TEST(ScanPeak, EstimatesAreRoundedToTheirErrors)
{
    EXPECT_EQ(ScanPeak::format({38245.2711, 0.8734}), "38245.27 +/- 0.87");
    EXPECT_EQ(ScanPeak::format({50123.4, 231.7}), "50123 +/- 232");
    EXPECT_EQ(ScanPeak::format({200.04, 4.5}), "200.0 +/- 4.5");
    EXPECT_EQ(ScanPeak::format({-1.5, 0}), "-2 +/- 0");
}

} // namespace
