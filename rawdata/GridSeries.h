#pragma once

#include "rawdata/KAVELRawData.h"

#include <string>
#include <vector>

// A counter's first channel over two scanning motors that together make a full grid
// (every pair of their positions exactly once): what a heat map shows.
class GridSeries {
public:
    // The two motors whose positions change, x the first in the file; counter as for a
    // scan. False with the cause when the rows make no such grid.
    bool select(const KAVELRawData& model, const std::string& counter, std::string& cause);

    std::string xMotor;
    std::string yMotor;
    std::string counter;
    std::string caption;
    std::vector<double> x;
    std::vector<double> y;
    std::vector<double> values;
};
