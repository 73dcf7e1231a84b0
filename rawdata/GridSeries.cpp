/*
 * Builds a heat-map grid from the two moving motors. Each motor is selected as a scan with the
 * same counter, and their positions are checked to form a full grid. x, y and the first scan's
 * counts are copied over only when they do.
 */
#include "rawdata/GridSeries.h"

#include "rawdata/RawDataFile.h"
#include "rawdata/ScanSeries.h"

#include <algorithm>
#include <set>
#include <utility>

bool GridSeries::select(const KAVELRawData& model, const std::string& counterName, std::string& cause)
{
    const auto moving = ScanSeries::movingMotors(model);
    if (moving.size() != 2) {
        cause = std::to_string(moving.size()) + " motors move: a grid needs two";
        return false;
    }
    ScanSeries first, second;
    if (!first.select(model, moving[0], counterName, cause) || !second.select(model, moving[1], counterName, cause))
        return false;
    std::set<std::pair<double, double>> pairs;
    std::set<double> xs, ys;
    for (std::size_t row = 0; row < first.positions.size(); ++row) {
        pairs.insert({first.positions[row], second.positions[row]});
        xs.insert(first.positions[row]);
        ys.insert(second.positions[row]);
    }
    // No pair may repeat and every combination must occur: x {0, 1} and y {0, 1, 2} need 6
    // distinct rows. A repeated row makes the pairs fewer than the rows, and a missing combination
    // makes them fewer than 2 x 3.
    if (pairs.size() != first.positions.size() || pairs.size() != xs.size() * ys.size()) {
        cause = "the rows of " + moving[0] + " and " + moving[1] + " make no full grid (" + std::to_string(xs.size()) +
                " x " + std::to_string(ys.size()) + " positions, " + std::to_string(first.positions.size()) + " rows)";
        return false;
    }
    xMotor = moving[0];
    yMotor = moving[1];
    counter = first.counter;
    caption = first.caption;
    x = first.positions;
    y = second.positions;
    values = first.counts;
    return true;
}
