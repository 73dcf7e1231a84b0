#pragma once

#include "camac/LineLock.h"

#include <istream>
#include <ostream>
#include <string>
#include <vector>

// The scan tool as a program: arguments, the lock on the crate's serial line, the crate
// controller and the dialogue. The port and the lock directory are the system's unless
// a test gives its own; --port names another port.
class ScanProgram {
public:
    static constexpr int NO_CRATE = 1;
    static constexpr int NO_DATA_FILE = 1;
    static constexpr int WRONG_USAGE = 2;

    struct Setup {
        std::string port = "camac_serial"; // under /dev, or a path from there
        std::string lockDir = LineLock::SYSTEM_LOCK_DIR;
    };

    explicit ScanProgram(Setup setup) : setup(std::move(setup)) {}
    ScanProgram() : ScanProgram(Setup{}) {}

    // args without the program name; returns the exit status.
    int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out);

    static const char* help();

private:
    Setup setup;
};
