/*
 * Lists the .dat files of the directory each round, newest first by modification time, and reads
 * each through the raw data reader into a scan with its curve, monitor counts and peak. Reads are
 * cached by path and kept while a file's time and size stay the same, so an unchanged file is not
 * parsed again, and entries of files that left the directory are dropped. Only the newest file can
 * be the current scan; it runs while its file changed within the larger of MIN_STALE_SECONDS and
 * three of its point periods.
 */
#include "web/ScanFollower.h"

#include "rawdata/RawDataFile.h"
#include "rawdata/ScanPeak.h"
#include "rawdata/ScanSeries.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string path;
    std::time_t modified;
    std::uintmax_t size;
};

const KAVELRawData::counter_data* monitorBeside(const KAVELRawData& model, const std::string& signal)
{
    // The first counter other than the signal that the reader takes as a monitor and that has
    // channels; null when there is none.
    for (const auto& c : model.counters)
        if (c.name != signal && RawDataFile::isMonitor(c.name) && c.number_of_channels > 0)
            return &c;
    return nullptr;
}

} // namespace

ScanFollower::Scan ScanFollower::read(const std::string& path)
{
    Scan scan;
    scan.file = path;
    RawDataFile file;
    std::string cause;
    // A file that fails to load or gives no series returns with the fields read so far and its
    // cause; the series may replace the counter taken from the signal counter.
    if (!file.load(path, cause)) {
        scan.cause = cause;
        return scan;
    }
    const KAVELRawData& model = file.model;
    if (const auto* signal = ScanSeries::signalCounter(model)) {
        scan.counter = signal->name;
        scan.rows = RawDataFile::rows(*signal);
    }
    if (!model.start_times.empty())
        scan.start = model.start_times.front();
    if (!model.end_times.empty())
        scan.lastEnd = model.end_times.back();
    ScanSeries series;
    if (!series.select(model, "", "", cause)) {
        scan.cause = cause;
        return scan;
    }
    scan.motor = series.motor;
    scan.counter = series.counter;
    const auto* monitor = monitorBeside(model, series.counter);
    if (monitor)
        scan.monitor = monitor->name;
    for (std::size_t i = 0; i < series.positions.size(); ++i) {
        Point p{series.positions[i], series.counts[i], std::nullopt};
        // Point i reads the monitor at index i times its channel count, so with 2 channels point 3
        // reads index 6; a point past the stored counts gets no monitor.
        const std::size_t at = i * static_cast<std::size_t>(monitor ? monitor->number_of_channels : 0);
        if (monitor && at < monitor->channel_counts.size())
            p.monitor = static_cast<double>(monitor->channel_counts[at]);
        scan.points.push_back(p);
    }
    ScanPeak peak;
    if (peak.analyse(series.positions, series.counts, cause)) {
        scan.centre = peak.centre.value;
        scan.fwhm = peak.width.value;
    } else {
        // Without a peak the curve is still given, with the reason in peakCause.
        scan.peakCause = cause;
    }
    return scan;
}

bool ScanFollower::stillRunning(const Scan& scan, const std::vector<long>& endTimes, std::time_t now)
{
    // A point's period: from one point's end to the next; a first point's own length.
    std::vector<long> periods;
    // With end times 100, 110, 125 and 135 the periods are 10, 15 and 10; nth_element puts the
    // median 10 at the middle index, so the file is stale after max(20, 30) = 30 s without change.
    // No period at all gives 0, and so 20 s.
    for (std::size_t i = 1; i < endTimes.size(); ++i)
        periods.push_back(endTimes[i] - endTimes[i - 1]);
    if (periods.empty() && scan.start >= 0 && scan.lastEnd >= scan.start)
        periods.push_back(scan.lastEnd - scan.start);
    long period = 0;
    if (!periods.empty()) {
        std::nth_element(periods.begin(), periods.begin() + static_cast<long>(periods.size() / 2), periods.end());
        period = periods[periods.size() / 2];
    }
    const long stale = std::max(MIN_STALE_SECONDS, 3 * period);
    return now - scan.modified < stale;
}

const ScanFollower::Cached& ScanFollower::load(const std::string& path, std::time_t modified, std::uintmax_t size)
{
    auto found = cache.find(path);
    // Reused only when time and size both match; a file rewritten within the same second keeps its
    // entry only if its size stays the same as well.
    if (found != cache.end() && found->second.modified == modified && found->second.size == size)
        return found->second;
    Cached entry;
    entry.modified = modified;
    entry.size = size;
    // The file is loaded again for its end times; if that load fails, endTimes stays empty and the
    // first point's length decides.
    entry.scan = read(path);
    entry.scan.modified = modified;
    RawDataFile file;
    std::string cause;
    if (file.load(path, cause))
        entry.endTimes = file.model.end_times;
    return cache[path] = std::move(entry);
}

ScanFollower::Result ScanFollower::follow(std::time_t now)
{
    Result result;
    result.dir = dir;
    std::vector<Entry> files;
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) {
        result.cause = "cannot read the directory " + dir + ": " + error.message();
        return result;
    }
    // An error while stepping ends the listing with the files found so far.
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        const fs::path& p = it->path();
        if (p.extension() != ".dat")
            continue;
        struct stat info {};
        // stat follows links, so a link to a regular file is taken; anything else, or an entry
        // stat cannot read, is skipped.
        if (::stat(p.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        files.push_back({p.string(), info.st_mtime, static_cast<std::uintmax_t>(info.st_size)});
    }
    std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
        // Newest first; equal times order by path, descending, so the order stays the same from
        // round to round.
        return a.modified != b.modified ? a.modified > b.modified : a.path > b.path;
    });
    // Files gone from the directory leave the cache.
    for (auto c = cache.begin(); c != cache.end();)
        c = std::any_of(files.begin(), files.end(), [&](const Entry& e) { return e.path == c->first; })
                ? std::next(c)
                : cache.erase(c);
    // The newest file becomes current; while it runs it stays out of recent, otherwise it is
    // current and the first of recent as well. The loop stops at RECENT finished scans.
    for (std::size_t i = 0; i < files.size() && result.recent.size() < RECENT; ++i) {
        const Cached& entry = load(files[i].path, files[i].modified, files[i].size);
        Scan scan = entry.scan;
        if (i == 0) {
            scan.running = stillRunning(scan, entry.endTimes, now);
            result.current = scan;
            if (scan.running)
                continue;
        }
        // Recent scans drop their points; current was copied before this and keeps them.
        scan.points.clear();
        result.recent.push_back(std::move(scan));
    }
    return result;
}
