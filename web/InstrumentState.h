#pragma once

#include "web/DaemonPoller.h"
#include "web/EventLog.h"
#include "web/ScanFollower.h"

#include <ctime>
#include <map>
#include <optional>
#include <string>

// What the page shows, from the daemon's and the scan files' latest rounds: the banner
// (what the instrument does, since when, or why it cannot), the motors and counters, the
// scan, and the errors and warnings of the changes between rounds, as one JSON text.
class InstrumentState {
public:
    struct Banner {
        std::string state; // idle, moving, counting, scanning, error
        std::string text;
        std::time_t since = 0;
    };

    // daemonSocket empty: no daemon is watched; scanDir empty: no scan files are.
    InstrumentState(std::string daemonSocket, std::string scanDir);

    void update(std::time_t now, const std::optional<DaemonPoller::Result>& daemon,
                const std::optional<ScanFollower::Result>& scans);

    const Banner& banner() const { return current; }
    const EventLog& log() const { return events; }
    // The snapshot; with withTime false, without the clock, to tell whether anything changed.
    std::string json(bool withTime = true) const;

private:
    struct Failure {
        std::time_t time = 0;
        std::string text;
    };
    Banner judge(std::time_t now) const;
    void noteDaemon(std::time_t now, const DaemonPoller::Result& daemon);
    void noteScans(std::time_t now, const ScanFollower::Result& scans);

    std::string daemonSocket;
    std::string scanDir;
    std::time_t now = 0;
    std::optional<DaemonPoller::Result> daemon;
    std::time_t daemonSince = 0; // of its answering or not
    std::optional<ScanFollower::Result> scans;
    std::map<std::string, Failure> motorFailures;
    std::map<std::string, std::string> lastMoveState;   // by motor
    std::map<std::string, std::string> lastCountState;  // by counter
    std::map<std::string, bool> lowIntensity;           // by counter
    std::string lastScanFile;
    bool lastScanRunning = false;
    EventLog events;
    Banner current;
    std::string bannerKey;
};
