#include "tools/PeakSummary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Where the line between two points reaches level.
double crossing(const PeakSummary::Point& a, double wa, const PeakSummary::Point& b, double wb, double level)
{
    if (wa == wb)
        return static_cast<double>(a.position);
    return static_cast<double>(a.position) + (level - wa) * static_cast<double>(b.position - a.position) / (wb - wa);
}

std::string pulses(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.1f pulses", value);
    return text;
}

std::string degrees(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, " (%f deg)", value);
    return text;
}

} // namespace

PeakSummary::PeakSummary(const std::vector<Point>& points)
{
    if (points.empty())
        return;
    hasPoints = true;
    const auto top =
        std::max_element(points.begin(), points.end(), [](auto& a, auto& b) { return a.counts < b.counts; });
    maxCounts = top->counts;
    maxPosition = top->position;
    const long lowest =
        std::min_element(points.begin(), points.end(), [](auto& a, auto& b) { return a.counts < b.counts; })->counts;
    std::vector<double> above;
    double sum = 0, moment = 0;
    for (const auto& p : points) {
        above.push_back(static_cast<double>(p.counts - lowest));
        sum += above.back();
        moment += above.back() * static_cast<double>(p.position);
    }
    if (sum <= 0)
        return;
    centreFound = true;
    centreOfMass = moment / sum;

    const std::size_t peak = static_cast<std::size_t>(top - points.begin());
    const double half = above[peak] / 2;
    std::size_t left = peak, right = peak;
    while (left > 0 && above[left] > half)
        --left;
    while (right + 1 < points.size() && above[right] > half)
        ++right;
    if (above[left] > half || above[right] > half)
        return;
    const double low = crossing(points[left], above[left], points[left + 1], above[left + 1], half);
    const double high = crossing(points[right], above[right], points[right - 1], above[right - 1], half);
    widthFound = true;
    fwhm = std::fabs(high - low);
}

std::string PeakSummary::describe(bool angle, double shift, double slope) const
{
    if (!hasPoints)
        return "Scan result: no point was measured";
    std::string line =
        "Scan result: maximum " + std::to_string(maxCounts) + " counts at " + std::to_string(maxPosition) + " pulses";
    if (angle)
        line += degrees(slope * (static_cast<double>(maxPosition) - shift));
    if (!centreFound)
        return line + ", all points equal: no centre or width";
    line += ", centre of mass " + pulses(centreOfMass);
    if (angle)
        line += degrees(slope * (centreOfMass - shift));
    if (!widthFound)
        return line + ", full width at half maximum not within the scan";
    line += ", full width at half maximum " + pulses(fwhm);
    if (angle)
        line += degrees(std::fabs(slope) * fwhm);
    return line;
}
