#pragma once

#include "rawdata/KAVELRawData.h"

#include <string>
#include <vector>

// One counter's first channel against one scanning motor, row by row: what a peak is
// looked for in and what a scan plot shows.
class ScanSeries {
public:
    // motor: empty for the one motor that changes; counter: empty for the first counter
    // that is not the monitor, else the monitor. False with the cause when the rows make
    // no such series.
    bool select(const KAVELRawData& model, const std::string& motor, const std::string& counter, std::string& cause);

    std::string motor;
    std::string counter;
    std::string caption; // of the counter's first channel
    std::vector<double> positions;
    std::vector<double> counts;

    // Divides every count by the monitor's count of its row, times the mean monitor count,
    // so that the values stay on the scale of counts. False with the cause when the file
    // has no monitor apart from the counter, or a row without monitor counts.
    static bool perMonitor(const KAVELRawData& model, const std::string& counter, std::vector<double>& counts,
                           std::string& caption, std::string& cause);

    // The counter a series shows unless one is named.
    static const KAVELRawData::counter_data* signalCounter(const KAVELRawData& model);
    // Scanning motors whose position changes over the rows.
    static std::vector<std::string> movingMotors(const KAVELRawData& model);
};
