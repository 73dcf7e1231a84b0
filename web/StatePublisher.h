#pragma once

#include "web/DaemonPoller.h"
#include "web/InstrumentState.h"
#include "web/ScanFollower.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Runs the rounds of reading the instrument in a thread of its own and keeps the latest
// snapshot for any number of readers. Rounds start about once a second, and never sooner
// after the last one ended than that one took: the daemon serves one request at a time,
// and a watcher must leave it at least half of its time.
class StatePublisher {
public:
    static constexpr std::chrono::milliseconds PERIOD{1000};
    // The daemon is given up after this long without a reply to one request.
    static constexpr std::chrono::milliseconds REQUEST_TIMEOUT{1000};
    // A snapshot goes out at least this often, so that readers see the clock go on.
    static constexpr std::chrono::seconds HEARTBEAT{5};

    // daemonSocket or scanDir empty: that source is not watched.
    StatePublisher(const std::string& daemonSocket, const std::string& scanDir);
    ~StatePublisher();
    StatePublisher(const StatePublisher&) = delete;
    StatePublisher& operator=(const StatePublisher&) = delete;

    void start();
    // Ends the rounds and wakes every reader; safe to call more than once.
    void stop();
    bool stopping() const;

    // One round now, in the caller's thread (the thread must not run).
    void round();

    // The latest snapshot and its number (0 before the first round).
    std::pair<std::uint64_t, std::string> snapshot() const;
    // Waits until a snapshot newer than `seen` is there, the wait ran out or stop came.
    std::pair<std::uint64_t, std::string> waitForNewer(std::uint64_t seen, std::chrono::milliseconds limit) const;

private:
    void run();

    std::unique_ptr<DaemonPoller> poller;
    std::unique_ptr<ScanFollower> follower;
    InstrumentState state;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopRequested = false;
    std::uint64_t version = 0;
    std::string published;
    std::string publishedWithoutTime;
    std::chrono::steady_clock::time_point publishedAt;
    std::thread thread;
};
