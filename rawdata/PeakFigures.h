#pragma once

#include <vector>

// The model-free figures of a scan's peak, the one definition the scan tool's closing
// line and the raw data tool share: the maximum; the centre of mass of the counts above
// the lowest count; the full width at half maximum, half way between the lowest count and
// the maximum, its crossings interpolated linearly between neighbouring points.
//
// The lowest count stands for the background. Taken off, it no longer pulls the centre of
// mass towards the middle of the scanned range (by as much as the scan is off the peak),
// and centre and width are measured over the same counts.
class PeakFigures {
public:
    enum class Width {
        Found,
        Flat,    // every count the same: no peak
        CutLow,  // the counts stay above half maximum down to the first point
        CutHigh, // ... up to the last point
    };

    // Labels of the two figures wherever they are printed.
    static constexpr const char* CENTRE_LABEL = "centre of mass (above the lowest count)";
    static constexpr const char* WIDTH_LABEL = "FWHM (interpolated)";

    // Points in any order, as many positions as counts; none leaves every figure 0.
    PeakFigures(const std::vector<double>& positions, const std::vector<double>& counts);

    double maximum = 0;
    double maximumAt = 0; // the lowest position of the maximum
    double lowest = 0;
    bool hasCentre = false;
    double centreOfMass = 0;
    Width width = Width::Flat;
    double fwhm = 0;
};
