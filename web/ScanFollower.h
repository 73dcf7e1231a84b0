#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Follows the scan tool's data files in a directory: the newest *.dat is the scan in
// progress while it keeps growing, the others are the finished scans. The scan tool
// writes a data line after every point, so the curve can be drawn as the points come.
class ScanFollower {
public:
    struct Point {
        double position = 0;
        double counts = 0;
        std::optional<double> monitor; // the monitor's counts when the file has a monitor beside the signal
    };
    struct Scan {
        std::string file; // the path
        std::string motor;
        std::string counter;
        std::string monitor; // empty without a separate monitor
        std::size_t rows = 0;
        std::vector<Point> points;
        long start = -1; // seconds since the epoch, -1 unknown
        long lastEnd = -1;
        std::time_t modified = 0;
        bool running = false;
        std::optional<double> centre, fwhm;
        std::string peakCause; // why there is no centre or width
        std::string cause;     // why the file gives no curve
    };
    struct Result {
        std::string dir;
        std::string cause; // the directory cannot be read
        std::optional<Scan> current;
        std::vector<Scan> recent; // finished scans, newest first, without their points
    };

    static constexpr std::size_t RECENT = 10;
    // A scan whose file has not grown for this long, and for three of its point periods,
    // is no longer running.
    static constexpr long MIN_STALE_SECONDS = 20;

    explicit ScanFollower(std::string dir) : dir(std::move(dir)) {}

    Result follow(std::time_t now);

    // The scan in a file, read with the raw data reader.
    static Scan read(const std::string& path);
    // Whether a scan whose file changed last at `modified` still runs at `now`.
    static bool stillRunning(const Scan& scan, const std::vector<long>& endTimes, std::time_t now);

private:
    struct Cached {
        std::time_t modified = 0;
        std::uintmax_t size = 0;
        Scan scan;
        std::vector<long> endTimes;
    };
    const Cached& load(const std::string& path, std::time_t modified, std::uintmax_t size);

    std::string dir;
    std::map<std::string, Cached> cache;
};
