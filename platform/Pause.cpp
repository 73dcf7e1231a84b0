/*
 * Implements the switchable clock. A process-wide shared VirtualClock, swapped under a mutex,
 * decides for each call whether to sleep and read the steady and calendar clocks, or to add to and
 * read an atomic nanosecond counter.
 */
#include "platform/Pause.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

namespace {

struct VirtualClock {
    std::atomic<long long> nanos{0};
    std::time_t origin = 0;
    Pause::Hook hook;
};

std::mutex clockMutex;
std::shared_ptr<VirtualClock> virtualClock; // guarded by clockMutex

// Callers hold the returned shared_ptr, so a clock switched off meanwhile stays alive until their
// call ends.
std::shared_ptr<VirtualClock> current()
{
    std::lock_guard<std::mutex> lock(clockMutex);
    return virtualClock;
}

} // namespace

void Pause::sleep(Duration d)
{
    auto clock = current();
    if (!clock) {
        std::this_thread::sleep_for(d);
        return;
    }
    clock->nanos += d.count();
    if (clock->hook)
        clock->hook(d);
    // Lets a thread that waits on virtual time not starve the others.
    std::this_thread::yield();
}

Pause::Duration Pause::now()
{
    if (auto clock = current())
        return Duration(clock->nanos.load());
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

std::time_t Pause::calendarTime()
{
    // Only whole virtual seconds count: 2.5 s of pauses moves the calendar by 2 s.
    if (auto clock = current())
        return clock->origin + static_cast<std::time_t>(clock->nanos.load() / 1000000000);
    return std::time(nullptr);
}

void Pause::useVirtualTime(Hook hook)
{
    auto clock = std::make_shared<VirtualClock>();
    clock->origin = std::time(nullptr);
    clock->hook = std::move(hook);
    // The clock is built outside the lock; the mutex covers only the swap.
    std::lock_guard<std::mutex> lock(clockMutex);
    virtualClock = std::move(clock);
}

void Pause::useRealTime()
{
    std::lock_guard<std::mutex> lock(clockMutex);
    virtualClock.reset();
}

bool Pause::isVirtual()
{
    return current() != nullptr;
}

void Pause::advance(Duration d)
{
    if (auto clock = current())
        clock->nanos += d.count();
}

} // namespace platform
