#pragma once

#include <string>
#include <vector>

// The peak of a scan: counts against a motor position. Model-free figures (PeakFigures:
// the maximum, the centre of mass and the interpolated full width at half maximum, both
// above the lowest count) and a
// weighted least-squares fit of a Gaussian on a constant background by GSL, with the
// counts' Poisson errors. A scan without a peak that can be measured yields a reason,
// never a number.
class ScanPeak {
public:
    struct Estimate {
        double value = 0;
        double error = 0;
    };

    // Fewer points leave the four fitted parameters without errors.
    static constexpr std::size_t MIN_POINTS = 5;

    // Points in any order; counts are counts (their errors are their square roots).
    bool analyse(const std::vector<double>& positions, const std::vector<double>& counts, std::string& reason);

    double maximum = 0;
    double maximumAt = 0;
    double centreOfMass = 0;
    double fwhm = 0;

    Estimate centre;
    Estimate width; // full width at half maximum of the fitted Gaussian
    Estimate height;
    Estimate background;
    double chi2PerDof = 0;

    // The fitted curve.
    double curve(double position) const;
    // value +/- error, rounded to the error's two leading digits.
    static std::string format(const Estimate& estimate);

private:
    bool fit(const std::vector<double>& x, const std::vector<double>& y, std::string& reason);
};
