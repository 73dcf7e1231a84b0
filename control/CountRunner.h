#pragma once

#include "scaler/Counter.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The counts the controller runs in the background, one per counter: a thread per count
// polls it until it reaches its preset, is stopped or stops answering. Counters are not
// thread-safe: every use of a counter, the requests' included, goes under lock().
class CountRunner {
public:
    enum class State : int { IDLE, COUNTING, DONE, STOPPED, FAILED };

    static constexpr std::chrono::milliseconds POLL{500};
    // Polls in a row that fail before the count is given up.
    static constexpr int FAILED_POLLS = 5;

    // What a counting thread or a request holds while it uses a counter. A request waiting
    // for it goes before the next poll.
    class Use {
    public:
        explicit Use(CountRunner& runner);

    private:
        std::unique_lock<std::mutex> lock;
    };

    CountRunner() = default;
    // Stops every count still running.
    ~CountRunner();
    CountRunner(const CountRunner&) = delete;
    CountRunner& operator=(const CountRunner&) = delete;

    // Sets the counter up and starts it, after prepare (which sets its preset) agreed,
    // then follows it. False when it counts already, prepare refused or a step failed; a
    // set-up or start that fails makes the count FAILED.
    template <typename T> bool start(Scaler::Counter<T>& counter, const std::function<bool()>& prepare);

    State state(const void* counter);
    // The values of the last poll (the final ones once the count ended) and the seconds
    // from the start to now or to its end; false when there are none (never started, or failed).
    bool counts(const void* counter, double& seconds, std::vector<unsigned long long>& values);
    // Ends the count early; true when the counter counts no more.
    bool stop(const void* counter);
    // Stops every count that runs; each is STOPPED, or FAILED when its counter did not stop.
    void stopAll();

private:
    struct Run {
        std::function<bool(std::vector<unsigned long long>&, bool&)> poll;
        std::function<bool(std::vector<unsigned long long>&)> halt;
        std::function<bool()> counting;
        std::atomic<State> state{State::IDLE};
        std::atomic<bool> stopRequested{false};
        std::vector<unsigned long long> values;
        bool haveValues = false;
        std::chrono::nanoseconds started{0};
        std::chrono::nanoseconds ended{0};
        std::thread thread;
    };

    bool begin(const void* key, std::function<bool(std::vector<unsigned long long>&, bool&)> poll,
               std::function<bool(std::vector<unsigned long long>&)> halt, std::function<bool()> counting,
               const std::function<bool()>& prepare, const std::function<bool()>& setUp);
    void follow(Run& run);
    // Ends the thread of a run; the caller must not hold the lock.
    static void join(Run& run);
    Run* find(const void* counter) const;
    // Stops the run's thread and its counter; true when the counter counts no more.
    bool end(Run& run);

    std::mutex mutex;
    std::atomic<int> waiting{0};
    std::map<const void*, std::unique_ptr<Run>> runs;
};

template <typename T> bool CountRunner::start(Scaler::Counter<T>& counter, const std::function<bool()>& prepare)
{
    auto poll = [&counter](std::vector<unsigned long long>& values, bool& finished) {
        std::vector<T> read(static_cast<std::size_t>(counter.getCounterNo()));
        // With the remaining preset asked for, a running monitor counter tells the elapsed part.
        double remaining = 0.0;
        if (!counter.GetCounts(read.data(), &remaining, finished))
            return false;
        values.assign(read.begin(), read.end());
        return true;
    };
    auto halt = [&counter](std::vector<unsigned long long>& values) {
        std::vector<T> read(static_cast<std::size_t>(counter.getCounterNo()));
        if (!counter.Stop(read.data()))
            return false;
        values.assign(read.begin(), read.end());
        return true;
    };
    auto counting = [&counter] { return counter.getState() == Scaler::COUNTING; };
    auto setUp = [&counter] { return counter.Setup() && counter.Start(); };
    return begin(&counter, poll, halt, counting, prepare, setUp);
}
