#pragma once

#include <string>

namespace sim {

// Gives this process (and the programs it starts) a mount namespace of its own: a /dev
// holding only null and a pts instance of its own with its ptmx, and an empty
// /run/lock, so that the programs never reach a real crate or an operator's instrument
// on this machine. Needs root. Returns why it could not, empty when done.
std::string privateDevices();

} // namespace sim
