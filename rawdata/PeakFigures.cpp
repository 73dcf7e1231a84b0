/*
 * Computes the figures in one pass over the points sorted by position: counts are shifted down by
 * their lowest value, the maximum and its position are read off, the centre of mass is the
 * position mean weighted by the shifted counts, and the half-maximum crossings are found by
 * walking outwards from the maximum. Each early return leaves the remaining fields at their
 * defaults.
 */
#include "rawdata/PeakFigures.h"

#include <algorithm>
#include <numeric>

PeakFigures::PeakFigures(const std::vector<double>& positions, const std::vector<double>& counts)
{
    const std::size_t n = std::min(positions.size(), counts.size());
    if (n == 0)
        return;
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return positions[a] < positions[b]; });
    std::vector<double> x, above;
    for (std::size_t i : order)
        x.push_back(positions[i]);
    // Only the first n counts take part, so counts beyond the last position are ignored.
    lowest = *std::min_element(counts.begin(), counts.begin() + static_cast<long>(n));
    for (std::size_t i : order)
        above.push_back(counts[i] - lowest);
    // max_element returns the first of equal maxima, which after sorting is the lowest position.
    const auto top = static_cast<std::size_t>(std::max_element(above.begin(), above.end()) - above.begin());
    maximum = lowest + above[top];
    maximumAt = x[top];

    const double sum = std::accumulate(above.begin(), above.end(), 0.0);
    // Equal counts, or a single point, make every shifted count zero: no centre, and width stays
    // Flat.
    if (sum <= 0)
        return;
    hasCentre = true;
    centreOfMass = std::inner_product(x.begin(), x.end(), above.begin(), 0.0) / sum;

    const double half = above[top] / 2;
    std::size_t low = top, high = top;
    while (low > 0 && above[low - 1] > half)
        --low;
    while (high + 1 < n && above[high + 1] > half)
        ++high;
    if (low == 0 || high + 1 == n) {
        width = low == 0 ? Width::CutLow : Width::CutHigh;
        return;
    }
    const auto crossing = [&](std::size_t inside, std::size_t outside) {
        // Linear interpolation to the half level; inside at x 2 with 8, outside at x 3 with 2,
        // half 5 gives 2 + (5 - 8) * 1 / (2 - 8) = 2.5.
        return x[inside] + (half - above[inside]) * (x[outside] - x[inside]) / (above[outside] - above[inside]);
    };
    width = Width::Found;
    fwhm = crossing(high, high + 1) - crossing(low, low - 1);
}
