#include "tools/ProgramOptions.h"

#include <cerrno>
#include <cstdlib>

bool parseInteger(const std::string& text, long low, long high, long& value, int base)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, base);
    return errno == 0 && end != text.c_str() && *end == '\0' && value >= low && value <= high;
}

bool parseNumber(const std::string& text, double& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && end != text.c_str() && *end == '\0';
}

int takeArguments(int argc, char** argv, const std::string& program, const char* usage,
                  const std::function<int(const std::string& arg, bool hasValue, const std::string& value)>& take)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help") {
            std::cout << usage;
            return -1;
        }
        const int used = take(arg, hasValue, hasValue ? argv[i + 1] : "");
        if (used == 0) {
            std::cerr << "ERROR (" << program << "): wrong argument \"" << arg << "\"\n" << usage;
            return 2;
        }
        i += used - 1;
    }
    return 0;
}
