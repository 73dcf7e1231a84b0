/*
 * Polls every millisecond in real time until no motor holds MOVING_motor and no watcher runs, or
 * the steady-clock deadline passes.
 */
#include "tests/support/MotorsIdle.h"

#include "positioner/Motor.h"

#include <thread>

bool waitForMotorsIdle(std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Positioner::Motor::MOVING_motor.load() || Positioner::Motor::runningWatchers() > 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
