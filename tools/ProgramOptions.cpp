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
