/*
 * Runs the rounds in a worker thread: each polls the daemon, follows the scan directory, updates
 * the state and, under the mutex, publishes a newly numbered snapshot when its text without the
 * clock changed or HEARTBEAT passed. Readers take the latest snapshot or wait on the condition
 * variable for a newer number; stop wakes them all and joins the thread.
 */
#include "web/StatePublisher.h"

#include "platform/Pause.h"

#include <algorithm>

StatePublisher::StatePublisher(const std::string& daemonSocket, const std::string& scanDir)
    : state(daemonSocket, scanDir)
{
    // A source is made only when given; round then passes nothing for the other one.
    if (!daemonSocket.empty())
        poller = std::make_unique<DaemonPoller>(ReadOnlyDaemon(DaemonClient(daemonSocket, REQUEST_TIMEOUT)));
    if (!scanDir.empty())
        follower = std::make_unique<ScanFollower>(scanDir);
}

StatePublisher::~StatePublisher()
{
    stop();
}

void StatePublisher::start()
{
    thread = std::thread([this] { run(); });
}

void StatePublisher::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopRequested = true;
    }
    changed.notify_all();
    // The worker thread cannot join itself, so a stop called from it only sets the flag.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
        thread.join();
}

bool StatePublisher::stopping() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return stopRequested;
}

void StatePublisher::round()
{
    std::optional<DaemonPoller::Result> daemon;
    std::optional<ScanFollower::Result> scans;
    if (poller)
        daemon = poller->poll();
    const std::time_t now = platform::Pause::calendarTime();
    if (follower)
        scans = follower->follow(now);
    state.update(now, daemon, scans);
    std::string withoutTime = state.json(false);
    const auto at = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Version 0 publishes whatever the text, so the first round always gives a snapshot.
        if (version != 0 && withoutTime == publishedWithoutTime && at - publishedAt < HEARTBEAT)
            return;
        published = state.json(true);
        publishedWithoutTime = std::move(withoutTime);
        publishedAt = at;
        ++version;
    }
    changed.notify_all();
}

void StatePublisher::run()
{
    using namespace std::chrono;
    const auto step = milliseconds(50);
    while (!stopping()) {
        const auto began = platform::Pause::now();
        round();
        const auto took = platform::Pause::now() - began;
        // The wait is PERIOD less the round's time, but never below the round's time: a round of
        // 300 ms waits 700 ms, one of 1500 ms waits 1500 ms.
        const auto wait = std::max<platform::Pause::Duration>(PERIOD - took, took);
        const auto until = platform::Pause::now() + wait;
        // Steps of at most 50 ms let a stop be seen within one step.
        while (!stopping() && platform::Pause::now() < until)
            platform::Pause::sleep(std::min<platform::Pause::Duration>(step, until - platform::Pause::now()));
    }
}

std::pair<std::uint64_t, std::string> StatePublisher::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return {version, published};
}

std::pair<std::uint64_t, std::string> StatePublisher::waitForNewer(std::uint64_t seen,
                                                                   std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(mutex);
    // Returns at once when the version is already past seen or stop came; after the limit it
    // returns the snapshot there is, whose number may still equal seen.
    changed.wait_for(lock, limit, [&] { return stopRequested || version > seen; });
    return {version, published};
}
