#pragma once

#include <string>

// The name Serial opens ("/dev/" + name) for a line the operator gave: a path outside
// /dev is reached from there ("../tmp/line"). The programs read a line without a leading
// "/" in their own ways, so each names its form.
class SerialPortName {
public:
    enum class Form {
        // Every line is a path from the working directory.
        Path,
        // A name without "/" is under /dev; anything else is a path from the working directory.
        PathOrName,
        // An absolute path is taken as written; anything else is a name under /dev.
        AbsoluteOrName,
    };

    static std::string of(const std::string& line, Form form);
};
