#pragma once

#include <chrono>
#include <ctime>
#include <functional>

namespace platform {

// Every wait of the system goes through here. Production sleeps for real; tests may
// switch to virtual time, where a pause only advances a clock (and runs a hook, e.g.
// to advance a simulated crate) and returns at once.
class Pause {
public:
    using Duration = std::chrono::nanoseconds;
    using Hook = std::function<void(Duration)>;

    static void sleep(Duration d);
    static void seconds(unsigned s) { sleep(std::chrono::seconds(s)); }
    static void micros(long long us) { sleep(std::chrono::microseconds(us)); }

    // Monotonic time since an arbitrary origin: the steady clock, or the virtual clock.
    static Duration now();
    // Seconds since the epoch: the calendar, or on virtual time the calendar at the switch
    // moved on by the virtual clock, so that dates follow the pauses.
    static std::time_t calendarTime();

    // Switches to virtual time. The hook runs after the clock has moved, on the thread
    // that paused. Virtual time ends with useRealTime().
    static void useVirtualTime(Hook hook = {});
    static void useRealTime();
    static bool isVirtual();
    // Moves the virtual clock without a pause (a test standing in for the world).
    static void advance(Duration d);
};

// Switches to virtual time for a scope.
class VirtualTimeScope {
public:
    explicit VirtualTimeScope(Pause::Hook hook = {}) { Pause::useVirtualTime(std::move(hook)); }
    ~VirtualTimeScope() { Pause::useRealTime(); }
    VirtualTimeScope(const VirtualTimeScope&) = delete;
    VirtualTimeScope& operator=(const VirtualTimeScope&) = delete;
};

} // namespace platform
