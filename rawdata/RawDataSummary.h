#pragma once

#include "rawdata/RawDataFile.h"

#include <string>

// What a raw data file holds, as lines of text for a person: sample, set-up, run numbers,
// counters with their captions, scanning and standing motors, rows and times.
class RawDataSummary {
public:
    static std::string text(const RawDataFile& file);
};
