#pragma once

#include <string>
#include <vector>

// The data lines of a SINGLE raw data file as the scan tool writes them: monitor
// counts, counting time, then the positions of MTilt, MShift, MRotate and DArmRotate.
// Read independently of the system's own reader.
std::vector<std::vector<long>> scanRows(const std::string& path);

struct RowDates {
    long start; // seconds since the epoch, read as local time
    long end;
};
// The start and end dates that close every data line.
std::vector<RowDates> scanDates(const std::string& path);
