#pragma once

#include <string>

// Once per test program: moves it into a private mount namespace of its own /dev and
// /run/lock (sim::privateDevices), so that the programs its tests start take their
// locks and lines there and never reach this machine's. Empty when done, else why not.
const std::string& privateNamespaceFailure();
