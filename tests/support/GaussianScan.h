#pragma once

#include <string>
#include <vector>

// A SINGLE raw data file as the scan tool writes it (monitor counts and counting time,
// MTilt, MShift, MRotate and DArmRotate, MRotate scanned) over a Gaussian on a constant
// background, with Poisson noise from a seeded source (seed 0: the exact curve).
struct GaussianScan {
    double centre = 38245;
    double sigma = 150;
    double height = 50000;
    double background = 200;
    int from = 37700;
    int step = 50;
    int points = 23;
    unsigned seed = 1;

    // Writes sample + "_1.dat" in the working directory; returns the counts written.
    std::vector<long> write(const std::string& sample) const;
};
