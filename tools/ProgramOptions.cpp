/*
 * Parses numeric option values, builds the "ERROR (program): ..." usage messages and runs a
 * program's argument loop through a take function the caller supplies. takeArguments walks argv by
 * the count each take call answers, with takeValue as the usual helper for an option that has a
 * value, and prints the short usage after any wrong argument. takeInstrumentLine turns each
 * refusal of a LineLock into one error line.
 */
#include "tools/ProgramOptions.h"

#include "camac/LineLock.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

bool parseInteger(const std::string& text, long low, long high, long& value, int base)
{
    char* end = nullptr;
    // strtol sets errno only on failure, so it is cleared first; a stale value would otherwise
    // make a good number look out of range.
    errno = 0;
    value = std::strtol(text.c_str(), &end, base);
    // The whole text must be consumed: "12x" stops at 'x' and is refused, and an empty text leaves
    // end at the start; strtol still skips leading spaces, so " 12" is accepted.
    return errno == 0 && end != text.c_str() && *end == '\0' && value >= low && value <= high;
}

bool parseNumber(const std::string& text, double& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    // The same whole-text checks, without a range; an out-of-range value sets errno to ERANGE and
    // is refused.
    return errno == 0 && end != text.c_str() && *end == '\0';
}

std::string usageError(const std::string& program, const std::string& text)
{
    return "ERROR (" + program + "): " + text + "\n";
}

std::string wrongValue(const std::string& program, const std::string& option, const std::string& value,
                       const std::string& accepts)
{
    return usageError(program, option + " \"" + value + "\" is not accepted: give " + accepts);
}

std::string missingValue(const std::string& program, const std::string& option, const std::string& accepts)
{
    return usageError(program, option + " needs a value: give " + accepts);
}

std::string missingOption(const std::string& program, const std::string& option, const std::string& accepts)
{
    return usageError(program, option + " is missing: give " + accepts);
}

std::string notApplicable(const std::string& program, const std::string& option, const std::string& context)
{
    return usageError(program, option + " does not apply " + context);
}

std::string shortUsage(const std::string& program, const char* usage)
{
    const std::string text = usage;
    const auto end = text.find('\n');
    // Keeps the text up to the first newline; a usage with no newline is kept whole, because npos
    // takes everything.
    return text.substr(0, end) + "\n\"" + program + " --help\" describes every option.\n";
}

int takeValue(const std::string& program, const std::string& option, bool hasValue, const std::string& value,
              const std::string& accepts, const std::function<bool(const std::string& value)>& taken)
{
    if (!hasValue) {
        std::cerr << missingValue(program, option, accepts);
        return COMPLAINED;
    }
    if (!taken(value)) {
        std::cerr << wrongValue(program, option, value, accepts);
        return COMPLAINED;
    }
    // 2 makes takeArguments step over the value as well as the option.
    return 2;
}

int takeArguments(int argc, char** argv, const std::string& program, const char* usage,
                  const std::function<int(const std::string& arg, bool hasValue, const std::string& value)>& take)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The last argument has no value, and take then receives an empty text.
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return -1;
        }
        const int used = take(arg, hasValue, hasValue ? argv[i + 1] : "");
        // 0 gets the generic wrong-argument line here; COMPLAINED already has its own message, and
        // both are followed by the short usage.
        if (used == 0 || used == COMPLAINED) {
            if (used == 0)
                std::cerr << usageError(program, "wrong argument \"" + arg + "\"");
            std::cerr << shortUsage(program, usage);
            return 2;
        }
        // Moves past what take used: with "--from 5 --yes", take("--from") answers 2 and i goes
        // from 1 to 3, so the loop's increment lands on "--yes".
        i += used - 1;
    }
    return 0;
}

bool takeInstrumentLine(LineLock& lock, const char* program, const std::string& port, const std::string& line,
                        const std::string& owner)
{
    switch (lock.acquire()) {
    case LineLock::Result::Locked:
        return true;
    case LineLock::Result::NoDevice: {
        std::error_code error;
        // Tells a missing device node apart from one that exists but cannot be opened; the
        // error_code overload keeps exists from throwing, and an error counts as missing.
        if (!std::filesystem::exists("/dev/" + port, error))
            std::cerr << "ERROR (" << program << "): " << owner << "'s line " << line << ": no such device"
                      << std::endl;
        else
            std::cerr << "ERROR (" << program << "): cannot open " << owner << "'s line " << line << ": "
                      << lock.reason() << std::endl;
        return false;
    }
    case LineLock::Result::Busy:
        std::cerr << "ERROR (" << program << "): the line " << line << " is in use by " << lock.holderText()
                  << std::endl;
        return false;
    case LineLock::Result::Failed:
        // Failed, like any result the switch does not list, gets the generic lock message below.
        break;
    }
    std::cerr << "ERROR (" << program << "): cannot lock the line " << line << ": " << lock.reason() << std::endl;
    return false;
}
