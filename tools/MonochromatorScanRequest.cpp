// The scan tool without its dialogue: one scan from the command line, resumable.
#include "tools/MonochromatorScan.h"

#include "positioner/Motor.h"
#include "rawdata/KAVELRawData.h"
#include "tools/ResumeRecord.h"
#include "tools/ScanRequest.h"

#include <cstring>
#include <filesystem>
#include <iostream>
#include <unistd.h>

namespace {

const int UNKNOWN = static_cast<int>(Positioner::Motor::POSITION_UNKNOWN);

std::string directoryOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

long long sizeOf(const std::string& path)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<long long>(size);
}

} // namespace

int MonochromatorScan::runRequest(const ScanRequest& request, const std::string& line)
{
    ScanRequest r = request;
    ResumeRecord record;
    const std::string dataFile = r.name + "_1.dat";
    const std::string recordFile = ResumeRecord::fileFor(dataFile);
    if (r.resume) {
        std::string error;
        if (!record.read(recordFile, error)) {
            std::cerr << "ERROR (kavel_monochromator_scan): no scan to resume: " << error << std::endl;
            return FAILED;
        }
        r.motor = record.motor;
        r.from = record.from;
        r.to = record.to;
        r.step = record.step;
        r.time = record.time;
        r.byMonitor = record.byMonitor;
        r.monitor = record.monitor;
        r.relative = record.relative;
    }
    const std::size_t m = motorIndex(r.motor);
    if (m == SIZE_MAX) {
        std::cerr << "ERROR (kavel_monochromator_scan): no motor \"" << r.motor << "\"; the motors are "
                  << motorNames() << std::endl;
        return FAILED;
    }
    // The rows have no column for the preset's kind: the sample line of the head says it.
    if (r.byMonitor)
        rawData->comments[0] += ", counted to " + std::to_string(r.monitor) + " monitor counts a point";
    if (!begin(!r.dryRun))
        return DIMENSION_ERROR;
    return runRequestChecked(m, r, record, r.resume, line);
}

int MonochromatorScan::runRequestChecked(std::size_t m, const ScanRequest& r, ResumeRecord& record, bool resuming,
                                         const std::string& line)
{
    const std::string& name = motors[m]->getName();
    const std::string dataFile = r.name + "_1.dat";
    const std::string recordFile = ResumeRecord::fileFor(dataFile);
    const char* const who = "ERROR (kavel_monochromator_scan): ";
    if (!resuming) {
        record = ResumeRecord{};
        record.origin = positions[m];
        if (r.relative && positions[m] == UNKNOWN) {
            std::cerr << who << "the position of " << name << " cannot be read: a relative scan needs it" << std::endl;
            return FAILED;
        }
    }
    const std::vector<long long> targets = r.points(record.origin);
    const std::size_t first = resuming ? record.done : 0;
    bool checked = true;
    if (targets.empty()) {
        std::cerr << who << "the step " << r.step << " does not lead from " << r.from << " to " << r.to << std::endl;
        checked = false;
    }
    if (first > targets.size()) {
        std::cerr << who << recordFile << " counts " << first << " points done of " << targets.size() << std::endl;
        checked = false;
    }
    const long long low = motors[m]->getLowLimit(), high = motors[m]->getHighLimit();
    for (long long target : targets)
        if (target < low || target > high) {
            std::cerr << who << "the point " << target << " of " << name << " lies outside its limits " << low
                      << " to " << high << std::endl;
            checked = false;
        }
    if (::access(directoryOf(dataFile).c_str(), W_OK) != 0) {
        std::cerr << who << "the data file " << dataFile << " cannot be written: " << std::strerror(errno)
                  << std::endl;
        checked = false;
    }
    if (!resuming && std::filesystem::exists(recordFile)) {
        std::cerr << who << "an unfinished scan into " << dataFile << " is recorded in " << recordFile
                  << ": go on with it with --resume, or remove that file" << std::endl;
        checked = false;
    }
    if (resuming && sizeOf(dataFile) < record.bytes) {
        std::cerr << who << "the data file " << dataFile << " is shorter than its resume record says" << std::endl;
        checked = false;
    }

    const std::size_t points = targets.size() - std::min(first, targets.size());
    const long long initial = points ? targets[first] : positions[m];
    const long long step = r.step;
    const double seconds = points ? estimateSeconds(m, initial, initial, step, static_cast<long long>(points),
                                              r.byMonitor ? 0 : static_cast<int>(r.time))
                            : 0;
    out << "Scan of " << name << ": " << points << " points, estimated duration " << durationText(seconds);
    if (r.byMonitor)
        out << " and the counting to " << r.monitor << " monitor counts a point";
    out << std::endl;
    out << "Points:";
    for (std::size_t k = first; k < targets.size(); ++k)
        out << ' ' << targets[k];
    out << std::endl;
    if (r.relative)
        out << name << " returns to " << record.origin << " at the end" << std::endl;
    if (resuming)
        out << "Resuming after point " << first << " of " << targets.size() << " into " << dataFile << std::endl;
    out << "Data file: " << dataFile << (std::filesystem::exists(dataFile) ? " (rows are appended)" : " (new)")
        << std::endl;
    if (!checked)
        return FAILED;
    if (r.dryRun) {
        out << "Line: " << line << " held for the scan" << std::endl;
        out << "Dry run: nothing moved, no file written" << std::endl;
        return FINISHED;
    }
    if (!r.yes) {
        out << "Start the scan? (y/n) " << std::flush;
        std::string answer;
        if (!(in >> answer) || (answer != "y" && answer != "yes")) {
            out << std::endl << "Scan not started" << std::endl;
            return FAILED;
        }
    }

    if (resuming) {
        // Whatever a point wrote after the record took in the one before goes: it is
        // measured again.
        std::error_code error;
        if (sizeOf(dataFile) > record.bytes)
            std::filesystem::resize_file(dataFile, static_cast<std::uintmax_t>(record.bytes), error);
        if (error) {
            std::cerr << who << "the data file " << dataFile << " cannot be cut back to its recorded rows: "
                      << error.message() << std::endl;
            return FAILED;
        }
        if (record.item > 0) {
            rawData->runs.push_back({r.name, 1, record.item, 0});
            firstRow = false;
        }
    } else {
        record.motor = r.motor;
        record.from = r.from;
        record.to = r.to;
        record.step = r.step;
        record.time = r.time;
        record.byMonitor = r.byMonitor;
        record.monitor = r.monitor;
        record.relative = r.relative;
        record.done = 0;
        record.data = dataFile;
        record.bytes = sizeOf(dataFile);
        record.item = 0;
    }
    if (!saveRecord(record))
        return FAILED;
    pointRecorded = [&](std::size_t done) {
        record.done = done;
        if (!firstRow) {
            record.bytes = sizeOf(dataFile);
            record.item = rawData->runs.back().item;
        }
        saveRecord(record);
    };
    Preset preset;
    preset.time = r.time;
    preset.byMonitor = r.byMonitor;
    preset.monitor = r.monitor;
    const Ended ended = points ? scanPoints(m, initial, targets, first, preset) : Ended::Done;
    pointRecorded = nullptr;

    int status = 0;
    if (ended == Ended::Interrupted)
        status = safeStop();
    const bool returned = !r.relative || returnTo(m, record.origin);
    if (ended == Ended::Done && !interrupted())
        std::remove(recordFile.c_str());
    if (status != 0)
        return status;
    out << "Program finished" << std::endl;
    return allMeasured && returned ? FINISHED : FAILED;
}

bool MonochromatorScan::saveRecord(ResumeRecord& record)
{
    std::string error;
    if (record.write(ResumeRecord::fileFor(record.data), error))
        return true;
    std::cerr << "ERROR (kavel_monochromator_scan): the resume record was not written: " << error << std::endl;
    allMeasured = false;
    return false;
}

bool MonochromatorScan::returnTo(std::size_t m, long long origin)
{
    // The return is part of the stop: it runs although a signal asked for the stop, and
    // only a further signal cuts it short.
    const int signal = stopSignal.exchange(0);
    out << "Return of " << motors[m]->getName() << " to its start " << origin << std::endl;
    const bool there = moveAndSettle(m, origin);
    const int during = stopSignal.load();
    stopSignal = signal ? signal : during;
    if (!there) {
        std::cerr << "ERROR (commod at monochromator_scan): " << motors[m]->getName() << " did not return to its start "
                  << origin << ": ";
        if (positions[m] == UNKNOWN)
            std::cerr << "its position cannot be read" << std::endl;
        else
            std::cerr << "it stands at " << positions[m] << std::endl;
    }
    return there;
}
