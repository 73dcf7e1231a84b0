// The scan tool without its dialogue: one scan (or grid) from the command line, resumable.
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

// positions holds ints, so the motor's unknown-position marker is cast once here for the
// comparisons with positions[m] and positions[n] below.
const int UNKNOWN = static_cast<int>(Positioner::Motor::POSITION_UNKNOWN);
const char* const WHO = "ERROR (kavel_monochromator_scan): ";

// Gives the directory whose write permission decides whether a new data file can be made: "a.dat"
// gives ".", "/a.dat" gives "/", "runs/a.dat" gives "runs".
std::string directoryOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A missing or unreadable file counts as 0 bytes, so a fresh record of a new data file starts at 0
// and a vanished file reads as shorter than any recorded size above 0.
long long sizeOf(const std::string& path)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<long long>(size);
}

// Prints the values from index from on, each after a space, so a resumed line scan lists only the
// points still to do.
void list(std::ostream& out, const std::vector<long long>& values, std::size_t from)
{
    for (std::size_t k = from; k < values.size(); ++k)
        out << ' ' << values[k];
}

} // namespace

int MonochromatorScan::runRequest(const ScanRequest& request, const std::string& line)
{
    // The copy lets a resume overwrite the scan's parameters from the record, while name, dryRun
    // and yes stay those given on the command line.
    ScanRequest r = request;
    ResumeRecord record;
    // A name "x" gives the data file "x_1.dat", and the record file is derived from that, so the
    // same name finds the same record on --resume.
    const std::string dataFile = r.name + "_1.dat";
    const std::string recordFile = ResumeRecord::fileFor(dataFile);
    if (r.resume) {
        std::string error;
        if (!record.read(recordFile, error)) {
            std::cerr << WHO << "no scan to resume: " << error << std::endl;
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
        r.inner = record.inner;
        r.innerFrom = record.innerFrom;
        r.innerTo = record.innerTo;
        r.innerStep = record.innerStep;
    }
    // An empty name means no inner motor and is not checked; an unknown name fails here, before
    // begin() writes anything.
    for (const std::string& motor : {r.motor, r.inner})
        if (!motor.empty() && motorIndex(motor) == SIZE_MAX) {
            std::cerr << WHO << "no motor \"" << motor << "\"; the motors are " << motorNames() << std::endl;
            return FAILED;
        }
    // The rows have no column for the preset's kind: the sample line of the head says it.
    if (r.byMonitor)
        rawData->comments[0] += ", counted to " + std::to_string(r.monitor) + " monitor counts a point";
    // A dry run passes false so "default" is left untouched; a failed begin returns
    // DIMENSION_ERROR rather than FAILED.
    if (!begin(!r.dryRun))
        return DIMENSION_ERROR;
    return runRequestChecked(motorIndex(r.motor), r, record, r.resume, line);
}

int MonochromatorScan::runRequestChecked(std::size_t m, const ScanRequest& r, ResumeRecord& record, bool resuming,
                                         const std::string& line)
{
    // n stays SIZE_MAX for a line scan, and the loops over {m, n} skip it.
    const std::size_t n = r.grid() ? motorIndex(r.inner) : SIZE_MAX;
    const std::string dataFile = r.name + "_1.dat";
    const std::string recordFile = ResumeRecord::fileFor(dataFile);
    if (!resuming) {
        record = ResumeRecord{};
        // A fresh scan takes its origins from the positions just read; a resumed one keeps the
        // record's, so relative targets come out the same as before the stop.
        record.origin = positions[m];
        record.innerOrigin = n == SIZE_MAX ? 0 : positions[n];
        // Relative targets are offsets from the origin, so an unreadable position refuses the
        // request; an absolute scan may start from an unknown position.
        for (std::size_t motor : {m, n})
            if (r.relative && motor != SIZE_MAX && positions[motor] == UNKNOWN) {
                std::cerr << WHO << "the position of " << motors[motor]->getName()
                          << " cannot be read: a relative scan needs it" << std::endl;
                return FAILED;
            }
    }
    const std::vector<long long> outer = r.points(record.origin);
    const std::vector<long long> innerLine = r.grid() ? r.innerPoints(record.innerOrigin) : std::vector<long long>{};
    // Outer-major: every inner line at one outer position.
    std::vector<GridPoint> targets;
    // A line scan gets one target per outer point with inner 0; a grid of 3 outer and 4 inner
    // points gives 12 targets, the inner index running fastest.
    for (long long o : outer) {
        if (!r.grid())
            targets.push_back({o, 0});
        for (long long i : innerLine)
            targets.push_back({o, i});
    }
    const std::size_t first = resuming ? record.done : 0;
    bool checked = true;
    // An empty outer line, or an empty inner line of a grid, leaves no targets.
    if (targets.empty()) {
        std::cerr << WHO << "the step " << r.step << " does not lead from " << r.from << " to " << r.to << std::endl;
        checked = false;
    }
    // A record counting more points done than this request yields cannot be continued.
    if (first > targets.size()) {
        std::cerr << WHO << recordFile << " counts " << first << " points done of " << targets.size() << std::endl;
        checked = false;
    }
    // Every value is checked and every outside point reported, not only the first; checked
    // collects the verdict.
    auto withinLimits = [&](std::size_t motor, const std::vector<long long>& values) {
        const long long low = motors[motor]->getLowLimit(), high = motors[motor]->getHighLimit();
        for (long long target : values)
            if (target < low || target > high) {
                std::cerr << WHO << "the point " << target << " of " << motors[motor]->getName()
                          << " lies outside its limits " << low << " to " << high << std::endl;
                checked = false;
            }
    };
    withinLimits(m, outer);
    if (n != SIZE_MAX)
        withinLimits(n, innerLine);
    // A new file needs a writable directory and an existing file must itself be writable; errno of
    // the failing access() feeds the message.
    if (::access(directoryOf(dataFile).c_str(), W_OK) != 0 ||
        (std::filesystem::exists(dataFile) && ::access(dataFile.c_str(), W_OK) != 0)) {
        std::cerr << WHO << "the data file " << dataFile << " cannot be written: " << std::strerror(errno) << std::endl;
        checked = false;
    }
    // A leftover record means an earlier scan into the same file did not finish, and a fresh start
    // would overwrite that record, so it is refused.
    if (!resuming && std::filesystem::exists(recordFile)) {
        std::cerr << WHO << "an unfinished scan into " << dataFile << " is recorded in " << recordFile
                  << ": go on with it with --resume, or remove that file" << std::endl;
        checked = false;
    }
    // The record's byte count marks the end of the last recorded row; a shorter file has lost rows
    // and cannot be continued.
    if (resuming && sizeOf(dataFile) < record.bytes) {
        std::cerr << WHO << "the data file " << dataFile << " is shorter than its resume record says" << std::endl;
        checked = false;
    }

    // min keeps the subtraction from wrapping when first exceeds the target count, a case already
    // refused above.
    const std::size_t points = targets.size() - std::min(first, targets.size());
    // A monitor preset has no known duration, so it enters the estimate as a count time of 0 and
    // the message names the monitor preset instead.
    const int countTime = r.byMonitor ? 0 : static_cast<int>(r.time);
    double seconds = 0;
    if (points && !r.grid()) {
        seconds = estimateSeconds(m, targets[first].outer, targets[first].outer, r.step, static_cast<long long>(points),
                                  countTime);
    } else if (points) {
        // lines is the fractional number of inner lines left, e.g. 10 points with 4 per line gives
        // 2.5; the estimate is that many inner-line times plus one pass of the outer motor without
        // counting, less half a second per outer point.
        const double lines = static_cast<double>(points) / static_cast<double>(innerLine.size());
        seconds = lines * estimateSeconds(n, innerLine.front(), innerLine.front(), r.innerStep,
                                          static_cast<long long>(innerLine.size()), countTime) +
                  estimateSeconds(m, outer.front(), outer.front(), r.step, static_cast<long long>(outer.size()), 0) -
                  0.5 * static_cast<double>(outer.size());
    }
    out << "Scan of " << motors[m]->getName();
    if (r.grid())
        out << " and " << motors[n]->getName();
    out << ": " << points << " points, estimated duration " << durationText(seconds);
    if (r.byMonitor)
        out << " and the counting to " << r.monitor << " monitor counts a point";
    out << std::endl;
    if (r.grid()) {
        out << "Grid: " << outer.size() << " x " << innerLine.size() << " points" << std::endl;
        out << motors[m]->getName() << ":";
        list(out, outer, 0);
        out << std::endl << motors[n]->getName() << ":";
        list(out, innerLine, 0);
        out << std::endl;
    } else {
        out << "Points:";
        list(out, outer, first);
        out << std::endl;
    }
    if (r.relative) {
        out << motors[m]->getName() << " returns to " << record.origin;
        if (r.grid())
            out << ", " << motors[n]->getName() << " to " << record.innerOrigin;
        out << " at the end" << std::endl;
    }
    if (resuming)
        out << "Resuming after point " << first << " of " << targets.size() << " into " << dataFile << std::endl;
    out << "Data file: " << dataFile << (std::filesystem::exists(dataFile) ? " (rows are appended)" : " (new)")
        << std::endl;
    // Returning only here lets the whole plan be printed even when some check failed.
    if (!checked)
        return FAILED;
    // A dry run stops before the question, the file cut and the record, so neither motors nor
    // files are touched.
    if (r.dryRun) {
        out << "Line: " << line << " held for the scan" << std::endl;
        out << "Dry run: nothing moved, no file written" << std::endl;
        return FINISHED;
    }
    if (!r.yes) {
        out << "Start the scan? (y/n) " << std::flush;
        std::string answer;
        // Anything but "y" or "yes", or the end of input, declines; a signal during the question
        // yields safeStop's status instead of FAILED.
        if (!(in >> answer) || (answer != "y" && answer != "yes")) {
            out << std::endl << "Scan not started" << std::endl;
            if (interrupted())
                return safeStop();
            return FAILED;
        }
    }

    if (resuming) {
        // Whatever a point wrote after the record took in the one before goes: it is
        // measured again.
        std::error_code error;
        // resize_file runs only when the file is longer, so error stays clear otherwise.
        if (sizeOf(dataFile) > record.bytes)
            std::filesystem::resize_file(dataFile, static_cast<std::uintmax_t>(record.bytes), error);
        if (error) {
            std::cerr << WHO << "the data file " << dataFile
                      << " cannot be cut back to its recorded rows: " << error.message() << std::endl;
            return FAILED;
        }
        // A positive item means rows were already written: the run entry is rebuilt with that item
        // and firstRow is cleared, as if this run had written a row.
        if (record.item > 0) {
            rawData->runs.push_back({r.name, 1, record.item, 0});
            firstRow = false;
        }
    } else {
        // A fresh record copies the request and starts with done 0 and bytes at the file's present
        // size, since rows are appended after whatever the file holds.
        record.motor = r.motor;
        record.from = r.from;
        record.to = r.to;
        record.step = r.step;
        record.time = r.time;
        record.byMonitor = r.byMonitor;
        record.monitor = r.monitor;
        record.relative = r.relative;
        record.inner = r.inner;
        record.innerFrom = r.innerFrom;
        record.innerTo = r.innerTo;
        record.innerStep = r.innerStep;
        record.done = 0;
        record.data = dataFile;
        record.bytes = sizeOf(dataFile);
        record.item = 0;
    }
    // The record is on disk before the first move, so a stop at any point leaves something to
    // resume.
    if (!saveRecord(record))
        return FAILED;
    // The callback holds record and dataFile by reference, so it is cleared right after the scan;
    // runs.back() is read only once firstRow is false, when a row exists. A failed save only marks
    // the scan as not all measured.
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
    Ended ended = Ended::Done;
    // With every point done neither scan runs and ended stays Done, so the record is removed
    // below.
    if (points && !r.grid())
        ended = scanPoints(m, targets[first].outer, outer, first, preset);
    else if (points)
        ended = scanGrid(m, n, targets, first, preset);
    pointRecorded = nullptr;

    int status = 0;
    // safeStop runs before the returns; returnTo lets the motors move back despite the pending
    // signal.
    if (ended == Ended::Interrupted)
        status = safeStop();
    bool returned = true;
    // The inner motor's return is tried even when the outer one failed, unless a signal during
    // that return set returnCut.
    if (r.relative) {
        returned = returnTo(m, record.origin);
        if (n != SIZE_MAX && !returnTo(n, record.innerOrigin))
            returned = false;
    }
    // Only a complete, uninterrupted scan removes its record; a stop file, a lost crate or a
    // signal during a return keeps it for --resume.
    if (ended == Ended::Done && !interrupted())
        std::remove(recordFile.c_str());
    // A signal's status overrides the others, and "Program finished" is not printed then.
    if (status != 0)
        return status;
    out << "Program finished" << std::endl;
    return allMeasured && returned ? FINISHED : FAILED;
}

MonochromatorScan::Ended MonochromatorScan::scanGrid(std::size_t m, std::size_t n,
                                                     const std::vector<GridPoint>& targets, std::size_t first,
                                                     const Preset& preset)
{
    // measured is cleared first, so it holds only the points of this call.
    measured.clear();
    for (std::size_t k = first; k < targets.size() && !interrupted(); ++k) {
        bool there = true;
        // The outer motor moves before the inner; a failed move still leads to a count but marks
        // the scan as not all measured.
        for (const auto& [motor, target] : {std::pair{m, targets[k].outer}, std::pair{n, targets[k].inner}}) {
            // The motor that moves is the one a stop must stop and "default" must follow.
            scanned = motor;
            if (!moveAndSettle(motor, target))
                there = false;
            if (interrupted())
                return Ended::Interrupted;
        }
        if (!there)
            allMeasured = false;
        // The pacing step is the first inner difference: inner 0, 10, 20 gives 10, and a one-point
        // grid gives 0.
        bool counted = false;
        // Most points move the inner motor one step.
        if (!measurePoint(k + 1, targets.size(), {m, n}, n,
                          targets.size() > 1 ? targets[1].inner - targets[0].inner : 0, preset, counted))
            return Ended::Interrupted;
        // A lost position or a missing count alone lets the scan go on; both together mean the
        // crate does not answer.
        const bool located = positions[m] != UNKNOWN && positions[n] != UNKNOWN;
        if (!located)
            allMeasured = false;
        if (!counted && !located) {
            std::cerr << "ERROR (commod at monochromator_scan): neither the positions of " << motors[m]->getName()
                      << " and " << motors[n]->getName()
                      << " nor the monitor counts could be read: the crate does not answer; the scan is ended"
                      << std::endl;
            return Ended::CrateLost;
        }
        if (stopRequested())
            return Ended::StopFile;
    }
    // A signal that came after the last point's checks still yields Interrupted.
    return interrupted() ? Ended::Interrupted : Ended::Done;
}

// A failed write is reported and marks the scan as not all measured, so the status becomes FAILED,
// but the scan goes on; the file name follows from record.data.
bool MonochromatorScan::saveRecord(ResumeRecord& record)
{
    std::string error;
    if (record.write(ResumeRecord::fileFor(record.data), error))
        return true;
    std::cerr << WHO << "the resume record was not written: " << error << std::endl;
    allMeasured = false;
    return false;
}

bool MonochromatorScan::returnTo(std::size_t m, long long origin)
{
    // The return is part of the stop: it runs although a signal asked for the stop, and
    // only a further signal cuts it short.
    if (returnCut) {
        std::cerr << "ERROR (commod at monochromator_scan): " << motors[m]->getName() << " did not return to its start "
                  << origin << ": a signal stopped the return" << std::endl;
        return false;
    }
    // The pending signal is taken out so the move can run and is put back afterwards: with SIGINT
    // pending and none during the move, stopSignal is SIGINT again. A new signal during the move
    // sets returnCut, and it is kept when none was pending before.
    const int signal = stopSignal.exchange(0);
    // scanned points at this motor so a stop during the return stops it and "default" follows it.
    scanned = m;
    out << "Return of " << motors[m]->getName() << " to its start " << origin << std::endl;
    const bool there = moveAndSettle(m, origin);
    const int during = stopSignal.load();
    returnCut = during != 0;
    stopSignal = signal ? signal : during;
    if (!there) {
        std::cerr << "ERROR (commod at monochromator_scan): " << motors[m]->getName() << " did not return to its start "
                  << origin << ": ";
        // positions[m] here is the one moveAndSettle left, telling an unreadable motor from one
        // that stopped short.
        if (positions[m] == UNKNOWN)
            std::cerr << "its position cannot be read" << std::endl;
        else
            std::cerr << "it stands at " << positions[m] << std::endl;
    }
    return there;
}
