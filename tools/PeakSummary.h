#pragma once

#include <string>
#include <vector>

// The peak of a scan from its measured points, as PeakFigures defines it: the maximum,
// and of the counts above the lowest count the centre of mass and the full width at half
// maximum (the half-maximum crossings interpolated linearly between neighbouring points).
class PeakSummary {
public:
    struct Point {
        long position;
        long counts;
    };

    explicit PeakSummary(const std::vector<Point>& points);

    bool empty() const { return !hasPoints; }
    long maximumCounts() const { return maxCounts; }
    long maximumPosition() const { return maxPosition; }
    // False when every point has the same count.
    bool hasCentre() const { return centreFound; }
    double centre() const { return centreOfMass; }
    // False when the counts do not fall to half on both sides of the maximum within the scan.
    bool hasWidth() const { return widthFound; }
    double width() const { return fwhm; }

    // One line for the operator; with angle true the positions also in degrees,
    // degree = slope * (position - shift).
    std::string describe(bool angle, double shift, double slope) const;

private:
    bool hasPoints = false;
    long maxCounts = 0;
    long maxPosition = 0;
    bool centreFound = false;
    double centreOfMass = 0;
    bool widthFound = false;
    double fwhm = 0;
};
