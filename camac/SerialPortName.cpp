/*
 * Turns an operator-given line into the name Serial opens under /dev, following the chosen Form.
 */
#include "camac/SerialPortName.h"

#include <filesystem>

std::string SerialPortName::of(const std::string& line, Form form)
{
    std::string path;
    if (form == Form::AbsoluteOrName) {
        if (line.empty() || line[0] != '/')
            return line;
        path = line;
    } else {
        if (form == Form::PathOrName && line.find('/') == std::string::npos)
            return line;
        path = std::filesystem::absolute(line).lexically_normal().string();
    }
    // Example: "/tmp/line" becomes "../tmp/line", which Serial reaches as "/dev/../tmp/line".
    if (path.rfind("/dev/", 0) == 0)
        return path.substr(5);
    return ".." + path;
}
