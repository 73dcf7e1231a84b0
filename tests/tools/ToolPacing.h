#pragma once

#include "platform/Pause.h"
#include "positioner/Motor.h"
#include "sim/VirtualCrate.h"
#include "tools/MonochromatorScan.h"

#include <algorithm>
#include <chrono>
#include <thread>

// On the one virtual clock the pauses of all threads add up, while in the world the
// tool's wait for a moving motor overlaps the watcher's samples. So while a watcher
// runs, a pause of the tool gives its time back and waits (bounded) until the others
// have spent as much. Built on the tool's thread; paused() runs in the pause hook.
class ToolPacing {
public:
    explicit ToolPacing(sim::VirtualCrate& instrument) : instrument(instrument) {}

    void paused(std::chrono::nanoseconds d)
    {
        using namespace std::chrono_literals;
        using platform::Pause;
        if (std::this_thread::get_id() != toolThread || !moving() || MonochromatorScan::stopSignal != 0) {
            instrument.advance(d);
            return;
        }
        Pause::advance(-d);
        toolWake = std::max(toolWake, Pause::now()) + d;
        const auto limit = std::chrono::steady_clock::now() + 2s;
        while (Pause::now() < toolWake && moving() && MonochromatorScan::stopSignal == 0 &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(50us);
        // What the others did not spend (the move ended, the watcher is stuck) passes now.
        const auto rest = toolWake - Pause::now();
        if (rest > 0ns) {
            Pause::advance(rest);
            instrument.advance(rest);
        }
    }

    bool onToolThread() const { return std::this_thread::get_id() == toolThread; }

private:
    static bool moving()
    {
        using Positioner::Motor;
        return Motor::MOVING_motor.load() != nullptr && Motor::runningWatchers() > 0;
    }

    sim::VirtualCrate& instrument;
    const std::thread::id toolThread = std::this_thread::get_id();
    std::chrono::nanoseconds toolWake{0};
};
