/*
 * Writes the in-memory motors, counters and times of a measurement as KAVEL raw text files, in one
 * of two layouts. SINGLE appends one row per snapshot to sample_run.dat, with a caption row only
 * before the first snapshot of item 1. BULK is chosen whenever some counter has more than
 * SMALL_COUNTER_CHANNELS channels; it gives each snapshot its own file,
 * sample_run_item_snapshot.dat, and points a symlink named sample_run_item at the newest one.
 * WriteNewSample, WriteNewRun and WriteNewItem push a run_data record and then call
 * WriteNewSnapshot, and runs.back() is the record every file name is built from. Each writer
 * checks its data first and returns false if the data cannot be written, and lines are built in a
 * buffer and flushed one at a time.
 */
#include "rawdata/KAVELRawData.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <filesystem>
#include <fstream>
#include <ostream>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Written into the first head line of every file.
constexpr int FORMAT_VERSION = 1;

// Appends the decimal text of value; 24 chars hold any 64-bit long with its sign, and the returned
// ptr marks where the digits end.
void putInt(std::string& line, long value)
{
    char text[24];
    line.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// The stream's default notation: six significant digits, general form.
void putReal(std::string& line, double value)
{
    // 32 chars hold six significant digits in general form, including a sign and a three-digit
    // exponent such as -1.23457e+308.
    char text[32];
    line.append(text, std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6).ptr);
}

// Writes the bytes as they are, with no newline, so a SINGLE row can be assembled from several
// calls.
void put(std::ostream& file, const std::string& text)
{
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Lines are flushed as they end, so that a reader never sees half a row.
void endLine(std::ostream& file, std::string& line)
{
    // The buffer is left empty for reuse; called with an empty buffer it just ends a row whose
    // pieces went out through put.
    line += '\n';
    put(file, line);
    file.flush();
    line.clear();
}

// Large counters hold spectra: BULK writes their channels in the table below the counter list
// instead of on the counter's own line.
bool isLarge(const KAVELRawData::counter_data& counter)
{
    return counter.number_of_channels > KAVELRawData::SMALL_COUNTER_CHANNELS;
}

// channel_counts holds rows of number_of_channels values one after another, so the newest row
// starts that far from the end: with 3 channels and 9 counts it starts at 6. countersWritable
// guarantees at least one whole row.
std::size_t lastRow(const KAVELRawData::counter_data& counter)
{
    return counter.channel_counts.size() - static_cast<std::size_t>(counter.number_of_channels);
}

// Same arithmetic for additional_counts, whose rows are number_of_additionals long.
std::size_t lastAdditionals(const KAVELRawData::counter_data& counter)
{
    return counter.additional_counts.size() - static_cast<std::size_t>(counter.number_of_additionals);
}

// Each value is followed by a space, counts as integers and additionals as reals; withCounts false
// leaves the channels out.
void putLastRow(std::string& line, const KAVELRawData::counter_data& counter, bool withCounts)
{
    if (withCounts) {
        for (std::size_t i = lastRow(counter); i < counter.channel_counts.size(); ++i) {
            putInt(line, counter.channel_counts[i]);
            line += ' ';
        }
    }
    for (std::size_t i = lastAdditionals(counter); i < counter.additional_counts.size(); ++i) {
        putReal(line, counter.additional_counts[i]);
        line += ' ';
    }
}

// Standing motors give their first value and scanning motors their newest one; motorsWritable has
// made sure the needed position and angle exist.
void putMotor(std::string& line, const KAVELRawData::motor_data& motor, bool first)
{
    line += "#\t";
    line += motor.name;
    line += ' ';
    putInt(line, first ? motor.positions.front() : motor.positions.back());
    if (!motor.no_angles) {
        line += ' ';
        putReal(line, first ? motor.angles.front() : motor.angles.back());
    }
}

// Joins captions[from, to) with separator between them; an empty range appends nothing.
void putCaptions(std::string& line, const std::vector<std::string>& captions, std::size_t from, std::size_t to,
                 const char* separator)
{
    for (std::size_t i = from; i < to; ++i) {
        if (i != from)
            line += separator;
        line += captions[i];
    }
}

} // namespace

// The snapshot starts at 0 because WriteNewSnapshot increments it first, so the first file is
// snapshot 1; for BULK, skipTakenRuns then moves the run past numbers that already have files.
bool KAVELRawData::WriteNewSample(const std::string& sample, bool clearAfter, int firstRun)
{
    runs.push_back({sample, firstRun, 1, 0});
    skipTakenRuns();
    return WriteNewSnapshot(clearAfter);
}

// Needs an earlier sample to continue; the new record keeps its sample and takes the next run
// number.
bool KAVELRawData::WriteNewRun(bool clearAfter)
{
    if (runs.empty())
        return false;
    runs.push_back({runs.back().sample, runs.back().run + 1, 1, 0});
    skipTakenRuns();
    return WriteNewSnapshot(clearAfter);
}

// Stays in the current run and takes the next item number.
bool KAVELRawData::WriteNewItem(bool clearAfter)
{
    if (runs.empty())
        return false;
    runs.push_back({runs.back().sample, runs.back().run, runs.back().item + 1, 0});
    // A BULK item never continues the snapshots of an earlier session's item.
    if (isBulk())
        while (pathTaken(firstSnapshotName(runs.back())) && runs.back().item < INT_MAX)
            ++runs.back().item;
    return WriteNewSnapshot(clearAfter);
}

// The increment comes first, so a failure leaves the number advanced and the next call tries a
// fresh one.
bool KAVELRawData::WriteNewSnapshot(bool clearAfter)
{
    if (runs.empty() || !writable())
        return false;
    const bool bulk = isBulk();
    run_data& current = runs.back();
    ++current.snapshot;
    // A snapshot is a file of its own: it is claimed before it is written, and a number
    // whose file exists is passed over.
    while (bulk) {
        // O_EXCL makes creation fail with EEXIST when the file exists, so two writers can never
        // claim the same snapshot number; dataFileName reads the number from runs.back().
        const int claimed = ::open(dataFileName(true).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (claimed >= 0) {
            ::close(claimed);
            break;
        }
        // Any other error, or running out of numbers, gives up without writing.
        if (errno != EEXIST || current.snapshot == INT_MAX)
            return false;
        ++current.snapshot;
    }
    const std::string name = dataFileName(bulk);
    // Append mode lets a SINGLE file grow by one row per snapshot; a BULK file has just been
    // created empty.
    std::ofstream file(name, std::ios::app);
    if (!file.is_open())
        return false;
    // The caption row goes only into the first snapshot of item 1; every later row of the run's
    // SINGLE file follows it without a head.
    bool ok = write(file, bulk, current.item == 1 && current.snapshot == 1);
    file.close();
    // close flushes, so a write error that surfaces only then still makes the result false.
    ok = ok && !file.fail();
    // The symlink moves only after the snapshot is completely written.
    if (ok && bulk)
        linkNewestSnapshot(name);
    // Data is cleared only after a successful write, so after a failure it is still there for
    // another attempt.
    if (ok && clearAfter) {
        clear_motors(true, true);
        start_times.clear();
        end_times.clear();
        clear_counters(true);
    }
    return ok;
}

// BULK writes its sections in order, and && stops at the first one that fails. SINGLE writes one
// caption row when asked and then one data row; the pieces are written without newlines and
// endLine ends each row.
bool KAVELRawData::write(std::ostream& file, bool bulk, bool withHead) const
{
    if (!isOpen(file) || !writable())
        return false;
    if (bulk)
        return writeHead(file, true) && writeStandingMotors(file) && writeBulkyScanningMotors(file) &&
               writeBulkyTimes(file) && writeBulkyCounters(file) && !file.fail();
    // Stays empty: it only ends rows.
    std::string line;
    if (withHead) {
        const bool ok = writeHead(file, false) && writeStandingMotors(file) && writeSingleCountersHead(file) &&
                        writeSingleScanningMotors(true, file) && writeSingleTimes(file, true);
        // The row is ended even after a failed piece, so a partial caption row still ends with a
        // newline.
        endLine(file, line);
        if (!ok)
            return false;
    }
    const bool ok =
        writeSingleCounters(file) && writeSingleScanningMotors(false, file) && writeSingleTimes(file, false);
    endLine(file, line);
    return ok && !file.fail();
}

bool KAVELRawData::writeHead(std::ostream& file, bool bulk) const
{
    if (!isOpen(file))
        return false;
    std::string line = "# KAVEL RAW datafile version ";
    putInt(line, FORMAT_VERSION);
    line += bulk ? " BULK" : " SINGLE";
    endLine(file, line);
    // SAMPLE and each setup.comment index comments; the setup lines come from SETUP_LINES in their
    // fixed order.
    line = "# Sample: " + comments[SAMPLE];
    endLine(file, line);
    line = "# Setup information (M-monochromator, S-sample, D-detector): ";
    endLine(file, line);
    for (const SetupLine& setup : SETUP_LINES) {
        line = setup.label + comments[setup.comment];
        endLine(file, line);
    }
    return true;
}

bool KAVELRawData::writeStandingMotors(std::ostream& file) const
{
    if (!isOpen(file) || !motorsWritable(true))
        return false;
    // The count is written first, and the column line only when at least one standing motor
    // exists.
    const auto standing = std::count_if(motors.begin(), motors.end(), [](const motor_data& m) { return m.standing; });
    std::string line = "# Number of stationary motors: ";
    putInt(line, standing);
    endLine(file, line);
    if (standing == 0)
        return true;
    line = "#\tname position_in_pulses position_in_angles";
    endLine(file, line);
    for (const motor_data& motor : motors) {
        if (motor.standing) {
            putMotor(line, motor, true);
            endLine(file, line);
        }
    }
    return true;
}

// Unlike the standing list, the column line is written even when no motor scans.
bool KAVELRawData::writeBulkyScanningMotors(std::ostream& file) const
{
    if (!isOpen(file) || !motorsWritable(false))
        return false;
    const auto scanning = std::count_if(motors.begin(), motors.end(), [](const motor_data& m) { return !m.standing; });
    std::string line = "# Number of scanning motors: ";
    putInt(line, scanning);
    endLine(file, line);
    line = "#\tname position_in_pulse position_in_degrees";
    endLine(file, line);
    for (const motor_data& motor : motors) {
        if (!motor.standing) {
            putMotor(line, motor, false);
            endLine(file, line);
        }
    }
    return true;
}

bool KAVELRawData::writeBulkyTimes(std::ostream& file) const
{
    if (!isOpen(file) || !timesWritable())
        return false;
    // The first value is when the newest measurement started and the second when this snapshot was
    // taken.
    std::string line = "# Measurement started(LOCAL): " + Write_Time(start_times.back()) +
                       " snapshot taken(LOCAL): " + Write_Time(end_times.back());
    endLine(file, line);
    return true;
}

bool KAVELRawData::writeBulkyCounters(std::ostream& file) const
{
    if (!isOpen(file) || !countersWritable())
        return false;
    std::string line = "# Number of counters: ";
    putInt(line, static_cast<long>(counters.size()));
    endLine(file, line);
    line = "#\t counter_name number_of_channels number_of_additionals [channel_couts] [additional_counts] [captions]";
    endLine(file, line);
    // Pass 0 lists small counters and pass 1 large ones; the small pass is skipped when there are
    // fewer than two counters. A large counter is marked with " * " and lists only its additional
    // values and their captions, which are the last number_of_additionals captions; a small
    // counter lists its newest counts, its additional values and all its captions.
    for (int pass = 0; pass < 2; ++pass) {
        const bool large = pass == 1;
        if (!large && counters.size() < 2)
            continue;
        for (const counter_data& counter : counters) {
            if (isLarge(counter) != large)
                continue;
            line = "#\t " + counter.name + ' ';
            putInt(line, counter.number_of_channels);
            line += ' ';
            putInt(line, counter.number_of_additionals);
            line += large ? " * " : " ";
            putLastRow(line, counter, !large);
            const std::size_t ownCaptions = static_cast<std::size_t>(counter.number_of_additionals);
            for (std::size_t i = large ? counter.captions.size() - ownCaptions : 0; i < counter.captions.size(); ++i)
                line += counter.captions[i] + ' ';
            endLine(file, line);
        }
    }
    line = "# caption_of_maximum [counts]";
    endLine(file, line);

    // The counter with the most channels is the reference, the first one on ties since the test is
    // strict; its captions label the table rows, one row per channel.
    const counter_data* reference = nullptr;
    std::vector<const counter_data*> large;
    for (const counter_data& counter : counters) {
        if (reference == nullptr || counter.number_of_channels > reference->number_of_channels)
            reference = &counter;
        if (isLarge(counter))
            large.push_back(&counter);
    }
    const int rows = reference == nullptr ? 0 : reference->number_of_channels;
    for (int i = 0; i < rows; ++i) {
        line += reference->captions[static_cast<std::size_t>(i)];
        line += ' ';
        // One column per large counter, in counter order; a counter with fewer channels than the
        // reference writes -1 below its end, so with 1024 and 512 channels rows 512 to 1023 get -1
        // in the second column.
        for (const counter_data* counter : large) {
            if (i < counter->number_of_channels)
                putInt(line, counter->channel_counts[lastRow(*counter) + static_cast<std::size_t>(i)]);
            else
                line += "-1";
            line += ' ';
        }
        endLine(file, line);
    }
    return true;
}

// Each counter becomes "name [c1,c2;a1,a2] ": channel captions come from the front of captions and
// additional captions from its end, with the ';' part left out when there are no additional
// values. No newline is written.
bool KAVELRawData::writeSingleCountersHead(std::ostream& file) const
{
    if (!isOpen(file) || !countersWritable())
        return false;
    std::string line;
    for (const counter_data& counter : counters) {
        const std::size_t channels = static_cast<std::size_t>(counter.number_of_channels);
        const std::size_t additionals = static_cast<std::size_t>(counter.number_of_additionals);
        line += counter.name + " [";
        putCaptions(line, counter.captions, 0, channels, ",");
        if (additionals != 0) {
            line += ';';
            putCaptions(line, counter.captions, counter.captions.size() - additionals, counter.captions.size(), ",");
        }
        line += "] ";
    }
    put(file, line);
    return true;
}

bool KAVELRawData::writeSingleScanningMotors(bool head, std::ostream& file) const
{
    // The caption row needs no positions, so only data rows require the motors to be writable.
    if (!isOpen(file) || (!head && !motorsWritable(false)))
        return false;
    std::string line;
    for (const motor_data& motor : motors) {
        if (motor.standing)
            continue;
        if (head) {
            line += motor.name + (motor.no_angles ? " [pulse] " : " [pulse,degrees] ");
            continue;
        }
        putInt(line, motor.positions.back());
        line += ' ';
        if (!motor.no_angles) {
            line += ' ';
            putReal(line, motor.angles.back());
            line += ' ';
        }
    }
    put(file, line);
    return true;
}

bool KAVELRawData::writeSingleTimes(std::ostream& file, bool head) const
{
    if (!isOpen(file) || (!head && !timesWritable()))
        return false;
    // The caption row names the two time columns; a data row writes the newest start time and the
    // newest end time.
    put(file, head ? std::string(" start_date(LOCAL) end_date(LOCAL)")
                   : ' ' + Write_Time(start_times.back()) + ' ' + Write_Time(end_times.back()));
    return true;
}

// The newest row of every counter, counts then additional values, counter after counter, in the
// order the caption row names them.
bool KAVELRawData::writeSingleCounters(std::ostream& file) const
{
    if (!isOpen(file) || !countersWritable())
        return false;
    std::string line;
    for (const counter_data& counter : counters)
        putLastRow(line, counter, true);
    put(file, line);
    return true;
}

// Zero when there are no counters.
int KAVELRawData::widestCounter() const
{
    int widest = 0;
    for (const counter_data& counter : counters)
        widest = std::max(widest, counter.number_of_channels);
    return widest;
}

// Only motors of the given kind are checked: each needs a position, and an angle unless no_angles
// is set. With no such motors the result is true.
bool KAVELRawData::motorsWritable(bool standing) const
{
    return std::all_of(motors.begin(), motors.end(), [standing](const motor_data& m) {
        return m.standing != standing || (!m.positions.empty() && (m.no_angles || !m.angles.empty()));
    });
}

// Each counter needs at least one channel, a non-negative number of additional values, and enough
// counts, additional values and captions for one whole row.
bool KAVELRawData::countersWritable() const
{
    return std::all_of(counters.begin(), counters.end(), [](const counter_data& c) {
        if (c.number_of_channels < 1 || c.number_of_additionals < 0)
            return false;
        const auto channels = static_cast<std::size_t>(c.number_of_channels);
        const auto additionals = static_cast<std::size_t>(c.number_of_additionals);
        return c.channel_counts.size() >= channels && c.additional_counts.size() >= additionals &&
               c.captions.size() >= channels + additionals;
    });
}

// Both lists must be non-empty and their newest times must format to non-empty text.
bool KAVELRawData::timesWritable() const
{
    return !start_times.empty() && !end_times.empty() && !Write_Time(start_times.back()).empty() &&
           !Write_Time(end_times.back()).empty();
}

// At least one counter is required on top of the individual checks.
bool KAVELRawData::writable() const
{
    return !counters.empty() && countersWritable() && motorsWritable(true) && motorsWritable(false) && timesWritable();
}

// Example: sample "Fe", run 3, item 2, snapshot 5 gives Fe_3.dat for SINGLE and Fe_3_2_5.dat for
// BULK. Callers make sure runs is not empty.
std::string KAVELRawData::dataFileName(bool bulk) const
{
    const run_data& current = runs.back();
    std::string name = current.sample + '_' + std::to_string(current.run);
    if (bulk)
        name += '_' + std::to_string(current.item) + '_' + std::to_string(current.snapshot);
    return name + ".dat";
}

// The link is named sample_run_item, with no extension, and shares its directory part with the
// data file.
void KAVELRawData::linkNewestSnapshot(const std::string& dataFile) const
{
    const run_data& current = runs.back();
    const std::string link = current.sample + '_' + std::to_string(current.run) + '_' + std::to_string(current.item);
    // The link lives beside the data file: a relative directory part would be counted twice.
    const auto slash = dataFile.rfind('/');
    // A relative symlink target resolves from the link's own directory, so a relative "dir/" part
    // is removed; an absolute path is kept whole.
    const std::string target =
        slash == std::string::npos || dataFile.front() == '/' ? dataFile : dataFile.substr(slash + 1);
    // Errors are ignored: a link that cannot be made does not fail the snapshot.
    std::error_code ignored;
    // Only a link is replaced: a file of that name is somebody's data.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(link, ignored)))
        std::filesystem::remove(link, ignored);
    std::filesystem::create_symlink(target, link, ignored);
}

bool KAVELRawData::isBulk() const
{
    return widestCounter() > SMALL_COUNTER_CHANNELS;
}

// The first snapshot's file marks an item as already used.
std::string KAVELRawData::firstSnapshotName(const run_data& record)
{
    return record.sample + '_' + std::to_string(record.run) + '_' + std::to_string(record.item) + "_1.dat";
}

// symlink_status counts a dangling link as taken. A lookup that fails for any reason other than
// absence reports a type other than not_found, so that path also counts as taken.
bool KAVELRawData::pathTaken(const std::string& path)
{
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    return status.type() != std::filesystem::file_type::not_found;
}

void KAVELRawData::skipTakenRuns()
{
    // A new BULK run never appends to the snapshots of an earlier run. A SINGLE run
    // appends to its file, head and all.
    if (!isBulk())
        return;
    // Bounded at INT_MAX so the run number cannot overflow.
    while (pathTaken(firstSnapshotName(runs.back())) && runs.back().run < INT_MAX)
        ++runs.back().run;
}
