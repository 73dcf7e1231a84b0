#pragma once

#include <chrono>

// Waits in real time until no motor moves and every watcher has returned, so that virtual
// time moves with the motor code only. False when that did not happen within limit.
bool waitForMotorsIdle(std::chrono::seconds limit);
