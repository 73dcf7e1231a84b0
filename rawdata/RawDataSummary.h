#pragma once

#include "rawdata/RawDataFile.h"

#include <string>
#include <vector>

// What a raw data file holds, as lines of text for a person: sample, set-up, run numbers,
// counters with their captions, scanning and standing motors, rows, times and the lines
// left out; a file of several runs gives each run its part.
class RawDataSummary {
public:
    static std::string text(const RawDataFile& file);
    static std::string text(const std::vector<RawDataFile>& runs);

private:
    static std::string body(const RawDataFile& file);
};
