#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace Scaler {

// The life-cycle states of every counter.
enum CounterState : int { IDLE = 0, ARMED = 1, COUNTING = 2 };

// A counting device with the cycle set up, start, poll, stop. T is the type of one
// count value. Devices implement the five hardware operations; the cycle, the final
// counts of the last run, the names and the data shape live here.
template <typename T> class Counter {
public:
    Counter(std::vector<std::string> names, int counterNo, std::vector<int> dimensions);
    virtual ~Counter() = default;
    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;

    bool Setup();
    bool Start();
    // The poll: intermediate counts while counting; the final counts once the run ended.
    bool GetCounts(T* values, double* remaining, bool& finished);
    bool Stop(T* values);
    bool changeCounterNo(int n, std::vector<int> dims);

    virtual bool SetupHW() = 0;
    virtual bool StartHW() = 0;
    virtual bool StopHW() = 0;
    // Reads counterNo values; remaining (when given) gets the part of the preset still to run.
    virtual bool ReadCountsHW(T* values, double* remaining) = 0;
    virtual bool isFinishedHW() = 0;

    int getState() const { return state; }
    int getCounterNo() const { return counterNo; }
    const std::vector<int>& getDimensions() const { return dimensions; }
    const std::vector<std::string>& getNames() const { return names; }
    void setNames(std::vector<std::string> newNames) { names = std::move(newNames); }

protected:
    // Called by isFinishedHW when it could not tell: the poll fails, the run goes on.
    void pollFailed() { pollInconclusive = true; }

private:
    // Stops the running module and keeps its final counts.
    bool endRun(T* values);
    bool refreshStored();
    void copyStored(T* values) const;

    int state = IDLE;
    int counterNo;
    std::vector<T> counts;
    bool runPolled = false;
    bool pollInconclusive = false;
    // False while the stored counts are not those of the run since the last set-up.
    bool storedValid = false;
    std::vector<std::string> names;
    std::vector<int> dimensions;
};

template <typename T>
Counter<T>::Counter(std::vector<std::string> names, int counterNo, std::vector<int> dimensions)
    : counterNo(std::max(counterNo, 0)), counts(static_cast<std::size_t>(this->counterNo)), names(std::move(names)),
      dimensions(std::move(dimensions))
{
}

template <typename T> bool Counter<T>::Setup()
{
    if (state == COUNTING || !SetupHW())
        return false;
    state = ARMED;
    runPolled = false;
    storedValid = false;
    return true;
}

template <typename T> bool Counter<T>::Start()
{
    if (state != ARMED || !StartHW())
        return false;
    state = COUNTING;
    return true;
}

template <typename T> bool Counter<T>::GetCounts(T* values, double* remaining, bool& finished)
{
    if (state == COUNTING) {
        runPolled = true;
        pollInconclusive = false;
        const bool ended = isFinishedHW();
        if (pollInconclusive) {
            // The counts (or the device's failure markers) still go out with the failure.
            finished = false;
            ReadCountsHW(values, remaining);
            return false;
        }
        if (!ended) {
            finished = false;
            return ReadCountsHW(values, remaining);
        }
        finished = true;
        return endRun(values);
    }
    finished = true;
    if (!runPolled)
        return ReadCountsHW(values, remaining);
    // The run's final read failed before: the module is stopped, so it still holds them.
    if (!storedValid && !refreshStored())
        return false;
    copyStored(values);
    return true;
}

template <typename T> bool Counter<T>::Stop(T* values)
{
    return state == COUNTING && endRun(values);
}

template <typename T> bool Counter<T>::endRun(T* values)
{
    if (!StopHW())
        return false;
    state = IDLE;
    if (!refreshStored())
        return false;
    copyStored(values);
    return true;
}

template <typename T> bool Counter<T>::changeCounterNo(int n, std::vector<int> dims)
{
    if (state != IDLE || n < 0)
        return false;
    if (n == counterNo)
        return true;
    counterNo = n;
    dimensions = std::move(dims);
    counts.assign(static_cast<std::size_t>(n), T{});
    storedValid = false;
    return true;
}

// Reads into a scratch buffer so that a failed read never leaves marker values
// among the stored counts.
template <typename T> bool Counter<T>::refreshStored()
{
    std::vector<T> fresh(counts.size());
    if (!ReadCountsHW(fresh.data(), nullptr))
        return false;
    counts = std::move(fresh);
    storedValid = true;
    return true;
}

template <typename T> void Counter<T>::copyStored(T* values) const
{
    if (values)
        std::copy(counts.begin(), counts.end(), values);
}

} // namespace Scaler
