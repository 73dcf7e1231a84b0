/*
 * Writes a scan over MRotate through KAVELRawData, one point at a time: each point gets a monitor
 * count drawn around a Gaussian on the background, a counting time of 1, fixed positions for the
 * other three motors, and start and end times. The first point opens the sample file and later
 * points are appended as items; a failed write returns an empty vector.
 */
#include "tests/support/GaussianScan.h"

#include "rawdata/KAVELRawData.h"

#include <cmath>
#include <random>

std::vector<long> GaussianScan::write(const std::string& sample) const
{
    KAVELRawData model;
    model.comments = {sample, "40 min", "10 x 40 mm", "Al can", "none", "5 mm", "2theta 90 deg"};
    model.addCounterHead("Monitor", 2, 0, {"Counts", "Time-sec"});
    std::mt19937 random(seed);
    std::vector<long> written;
    for (int i = 0; i < points; ++i) {
        // With the defaults, point 11 sits at 37700 + 50 × 11 = 38250, so z = 5 / 150 ≈ 0.033 and
        // the mean is about 200 + 50000 × 0.99944 ≈ 50172.
        const int rotate = from + step * i;
        const double z = (rotate - centre) / sigma;
        const double mean = background + height * std::exp(-0.5 * z * z);
        // Seed 0 gives the rounded mean, so the written counts are exactly reproducible.
        const long counts = seed == 0 ? std::lround(mean) : std::poisson_distribution<long>(mean)(random);
        written.push_back(counts);
        model.addCounts("Monitor", {counts, 1}, nullptr);
        const int positions[] = {2500, 3000, rotate, 3000};
        const char* const motors[] = {"MTilt", "MShift", "MRotate", "DArmRotate"};
        for (int m = 0; m < 4; ++m)
            model.addMotor(motors[m], positions[m], false, nullptr);
        // Starts are 2 s apart and each end is 1 s later, matching the counting time of 1.
        model.start_times.push_back(1781006400L + 2 * i);
        model.end_times.push_back(1781006401L + 2 * i);
        if (!(i == 0 ? model.WriteNewSample(sample, true, 1) : model.WriteNewItem(true)))
            return {};
    }
    return written;
}
