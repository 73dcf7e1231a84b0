/*
 * Picks one counter and one moving motor from a raw data model and copies, row by row, the motor's
 * positions and the counter's first-channel counts into the series. select chooses the counter,
 * named or from signalCounter, refuses spectra, empty or single-row data and missing, standing or
 * ambiguous motors, and then fills every field. perMonitor can then rescale such counts by a
 * monitor counter. Each refusal leaves a short cause phrase and a false result.
 */
#include "rawdata/ScanSeries.h"

#include "rawdata/RawDataFile.h"

#include <algorithm>
#include <cmath>

namespace {

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : ", ") + name;
    // An empty list reads as "none" in the cause texts.
    return text.empty() ? "none" : text;
}

} // namespace

const KAVELRawData::counter_data* ScanSeries::signalCounter(const KAVELRawData& model)
{
    for (const auto& counter : model.counters)
        if (!RawDataFile::isMonitor(counter.name))
            return &counter;
    // The first non-monitor counter; when every counter is a monitor, the first counter; null only
    // when there are no counters.
    return model.counters.empty() ? nullptr : &model.counters.front();
}

std::vector<std::string> ScanSeries::movingMotors(const KAVELRawData& model)
{
    std::vector<std::string> moving;
    for (const auto& motor : model.motors) {
        const auto& p = motor.positions;
        // adjacent_find with not_equal_to finds the first pair of differing neighbours, so a motor
        // moves when any two consecutive positions differ; zero or one position never moves.
        if (!motor.standing && std::adjacent_find(p.begin(), p.end(), std::not_equal_to<>()) != p.end())
            moving.push_back(motor.name);
    }
    return moving;
}

bool ScanSeries::select(const KAVELRawData& model, const std::string& motorName, const std::string& counterName,
                        std::string& cause)
{
    const KAVELRawData::counter_data* chosen = nullptr;
    if (counterName.empty()) {
        chosen = signalCounter(model);
    } else {
        std::vector<std::string> names;
        for (const auto& c : model.counters) {
            names.push_back(c.name);
            // With repeated names the first counter of that name is taken; every name is collected
            // for the cause text.
            if (c.name == counterName && chosen == nullptr)
                chosen = &c;
        }
        if (chosen == nullptr) {
            cause = "has no counter " + counterName + " (counters: " + joined(names) + ")";
            return false;
        }
    }
    // chosen is null only when the model has no counters and none was named.
    if (chosen == nullptr || RawDataFile::rows(*chosen) == 0) {
        cause = "holds no data";
        return false;
    }
    // More channels than SMALL_COUNTER_CHANNELS make the counter a spectrum, which gives no scan.
    if (chosen->number_of_channels > KAVELRawData::SMALL_COUNTER_CHANNELS) {
        cause = "counter " + chosen->name + " is a spectrum, not a scan";
        return false;
    }
    const std::size_t rows = RawDataFile::rows(*chosen);
    if (rows == 1) {
        cause = "holds a single point: no scan";
        return false;
    }

    std::string name = motorName;
    if (name.empty()) {
        const auto moving = movingMotors(model);
        if (moving.empty()) {
            cause = "no motor moves over its " + std::to_string(rows) + " rows: no scan";
            return false;
        }
        // Only a single moving motor is chosen automatically; several need a name.
        if (moving.size() > 1) {
            cause = "motors " + joined(moving) + " all move: name one with --x";
            return false;
        }
        name = moving.front();
    }
    const auto found = std::find_if(model.motors.begin(), model.motors.end(),
                                    [&](const KAVELRawData::motor_data& m) { return m.name == name; });
    // The lookup also finds standing motors, which get their own cause below, while the name list
    // shows only scanning ones.
    if (found == model.motors.end()) {
        std::vector<std::string> names;
        for (const auto& m : model.motors)
            if (!m.standing)
                names.push_back(m.name);
        cause = "has no scanning motor " + name + " (scanning motors: " + joined(names) + ")";
        return false;
    }
    if (found->standing) {
        cause = "motor " + name + " stands still in this file";
        return false;
    }
    // Positions must pair one to one with the counter's rows.
    if (found->positions.size() != rows) {
        cause = "motor " + name + " has " + std::to_string(found->positions.size()) + " positions for " +
                std::to_string(rows) + " rows";
        return false;
    }
    motor = name;
    counter = chosen->name;
    caption = chosen->captions.empty() ? "counts" : chosen->captions.front();
    positions.assign(found->positions.begin(), found->positions.end());
    counts.clear();
    const auto channels = static_cast<std::size_t>(chosen->number_of_channels);
    // Counts are stored row by row with channels values per row, so row r's first channel is at r
    // * channels: with 3 channels, row 2 starts at 6.
    for (std::size_t row = 0; row < rows; ++row)
        counts.push_back(static_cast<double>(chosen->channel_counts[row * channels]));
    return true;
}

bool ScanSeries::perMonitor(const KAVELRawData& model, const std::string& counter, std::vector<double>& counts,
                            std::string& caption, std::string& cause)
{
    // The first monitor not named like the counter, so a monitor series is never divided by
    // itself.
    const auto monitor = std::find_if(model.counters.begin(), model.counters.end(), [&](const auto& c) {
        return RawDataFile::isMonitor(c.name) && c.name != counter;
    });
    if (monitor == model.counters.end()) {
        cause = "has no monitor counter apart from " + counter + " to divide by";
        return false;
    }
    // At least one value per row even when the monitor gives no positive channel count.
    const auto channels = static_cast<std::size_t>(std::max(monitor->number_of_channels, 1));
    if (RawDataFile::rows(*monitor) != counts.size()) {
        cause = "monitor " + monitor->name + " has " + std::to_string(RawDataFile::rows(*monitor)) + " rows for " +
                std::to_string(counts.size());
        return false;
    }
    std::vector<double> values;
    double sum = 0;
    for (std::size_t row = 0; row < counts.size(); ++row) {
        const long count = monitor->channel_counts[row * channels];
        // A zero or negative monitor count refuses the whole series; counts are changed only after
        // every row has passed.
        if (count <= 0) {
            cause =
                "monitor " + monitor->name + " counted " + std::to_string(count) + " in row " + std::to_string(row + 1);
            return false;
        }
        values.push_back(static_cast<double>(count));
        sum += static_cast<double>(count);
    }
    // Monitor counts 90 and 110 give a mean of 100, so a count of 45 in the first row becomes 45 /
    // 90 * 100 = 50.
    const double mean = sum / static_cast<double>(values.size());
    for (std::size_t row = 0; row < counts.size(); ++row)
        counts[row] = counts[row] / values[row] * mean;
    caption += " per monitor (" + monitor->name + ", scaled to its mean " + std::to_string(std::lround(mean)) + ")";
    return true;
}
