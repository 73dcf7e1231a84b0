#pragma once

#include <string>
#include <vector>

// One scan asked for on the command line instead of through the dialogue: the motor, its
// points, how long each point counts, and what the tool may do without asking.
struct ScanRequest {
    std::string motor;
    long long from = 0;
    long long to = 0;
    long long step = 0;
    // Each point counts for time seconds, or, with byMonitor, until the monitor counted monitor.
    long time = 0;
    bool byMonitor = false;
    unsigned long monitor = 0;
    // from and to are offsets from where the motor stands; it goes back there at the end.
    bool relative = false;
    // The data file is name + "_1.dat".
    std::string name;
    // A grid: for every point of the motor above, the inner motor's points from innerFrom
    // to innerTo (relative like the outer ones).
    std::string inner;
    long long innerFrom = 0;
    long long innerTo = 0;
    long long innerStep = 0;
    bool yes = false;
    bool dryRun = false;
    bool resume = false;

    // True when the arguments ask for a scan without the dialogue.
    static bool wanted(const std::vector<std::string>& args);
    // 0 when the request is complete, 2 for wrong usage with the reason in error.
    static int parse(const std::vector<std::string>& args, ScanRequest& request, std::string& error);
    // The absolute targets of the points, in order; empty when the step does not lead
    // from "from" toward "to".
    std::vector<long long> points(long long origin) const;
    std::vector<long long> innerPoints(long long origin) const;
    bool grid() const { return !inner.empty(); }
};
