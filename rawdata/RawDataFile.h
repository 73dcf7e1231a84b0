#pragma once

#include "rawdata/KAVELRawData.h"

#include <string>

// A raw data file read for analysis: its model and kind. Loading refuses, with the cause,
// what cannot be analysed: a file that cannot be opened, that is no raw data file, whose
// samples do not fit one series, or that holds no data row.
class RawDataFile {
public:
    bool load(const std::string& path, std::string& cause);

    std::string path;
    KAVELRawData model;
    bool bulk = false;

    // Rows of a counter: complete rows of its counts.
    static std::size_t rows(const KAVELRawData::counter_data& counter);
    // The monitor is the counter the system names so ("Monitor", "Mon").
    static bool isMonitor(const std::string& counter);
    // Run, item and snapshot from the file's name (a link is followed); false when the
    // name is not of the form the writer makes.
    bool numbers(int& run, int& item, int& snapshot) const;
};
