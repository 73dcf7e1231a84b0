#pragma once

#include "rawdata/KAVELRawData.h"

#include <iosfwd>
#include <string>
#include <vector>

// One run of a raw data file read for analysis: its model and kind. A run is a head and
// the lines after it up to the next head: a SINGLE file holds more than one when a sample
// is started again under the same name, a BULK snapshot file holds one. Loading refuses,
// with the cause, what cannot be analysed: a file that cannot be opened, that is no raw
// data file, that lacks the run asked for, or whose run holds no data row.
class RawDataFile {
public:
    // run: its place among the file's runs, from 1; 0 for the last.
    bool load(const std::string& path, std::string& cause, int run = 0);
    // Every run of the file, in file order, whether it holds data or not.
    static bool loadRuns(const std::string& path, std::vector<RawDataFile>& runs, std::string& cause);
    // The runs of a stream that holds a raw data file; path names them.
    static std::vector<RawDataFile> readRuns(std::istream& in, const std::string& path);
    // The run asked for (as for load), or false with the cause.
    static bool pick(const std::vector<RawDataFile>& runs, int run, std::size_t& index, std::string& cause);

    std::string path;
    KAVELRawData model;
    bool bulk = false;
    int runInFile = 1;
    int runsInFile = 1;
    long firstLine = 1; // the run's head
    long lastLine = 0;
    // Lines of the run that were left out, with their reasons: no part of them is in the model.
    std::vector<KAVELRawData::skipped_line> skipped;

    bool holdsData() const;
    // "holds no data", or which run does not when the file has several.
    std::string noDataCause() const;
    // Rows of a counter: complete rows of its counts.
    static std::size_t rows(const KAVELRawData::counter_data& counter);
    // The monitor is the counter the system names so ("Monitor", "Mon").
    static bool isMonitor(const std::string& counter);
    // Run, item and snapshot from the file's name (a link is followed); false when the
    // name is not of the form the writer makes.
    bool numbers(int& run, int& item, int& snapshot) const;
};
