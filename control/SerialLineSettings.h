#pragma once

#include <string>

// What a SCAM line asked of its serial line. The writer falls back on it while the
// line is not open, since a line that never opened cannot report its settings.
struct SerialLineSettings {
    std::string device;
    double timeout = 0.0;
    int baudrate = 0;
    int databits = 0;
    char parity = 'N';
    int stopbits = 0;
};
