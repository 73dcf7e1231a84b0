/*
 * Reduces a scan's measured points to its peak figures once, in the constructor, by handing the
 * positions and counts to PeakFigures and keeping only the results. describe later turns those
 * stored figures into one line for the operator, and can add each position in degrees.
 */
#include "tools/PeakSummary.h"

#include "rawdata/PeakFigures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// One decimal, so 12.34 becomes "12.3 pulses".
std::string pulses(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.1f pulses", value);
    return text;
}

// Appended right after a value, hence the leading space; %f prints six decimals, so 1.5 becomes "
// (1.500000 deg)".
std::string degrees(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, " (%f deg)", value);
    return text;
}

} // namespace

PeakSummary::PeakSummary(const std::vector<Point>& points)
{
    // An empty scan leaves hasPoints false and every figure at zero, and describe then reports
    // that nothing was measured.
    if (points.empty())
        return;
    hasPoints = true;
    std::vector<double> positions, counts;
    for (const auto& p : points) {
        positions.push_back(static_cast<double>(p.position));
        counts.push_back(static_cast<double>(p.counts));
    }
    const PeakFigures figures(positions, counts);
    maxCounts = static_cast<long>(figures.maximum);
    maxPosition = static_cast<long>(figures.maximumAt);
    centreFound = figures.hasCentre;
    centreOfMass = figures.centreOfMass;
    widthFound = figures.width == PeakFigures::Width::Found;
    fwhm = figures.fwhm;
}

std::string PeakSummary::describe(bool angle, double shift, double slope) const
{
    if (!hasPoints)
        return "Scan result: no point was measured";
    std::string line =
        "Scan result: maximum " + std::to_string(maxCounts) + " counts at " + std::to_string(maxPosition) + " pulses";
    if (angle)
        line += degrees(slope * (static_cast<double>(maxPosition) - shift));
    // Without a centre the width is not reported either.
    if (!centreFound)
        return line + ", all points equal: no centre or width";
    line += std::string(", ") + PeakFigures::CENTRE_LABEL + " " + pulses(centreOfMass);
    if (angle)
        line += degrees(slope * (centreOfMass - shift));
    if (!widthFound)
        return line + ", no " + PeakFigures::WIDTH_LABEL + ": the counts do not fall to half maximum within the scan";
    line += std::string(", ") + PeakFigures::WIDTH_LABEL + " " + pulses(fwhm);
    // A width is a difference of two positions, so the shift cancels and only the slope's size
    // counts: fwhm 40 with slope -0.01 gives " (0.400000 deg)".
    if (angle)
        line += degrees(std::fabs(slope) * fwhm);
    return line;
}
