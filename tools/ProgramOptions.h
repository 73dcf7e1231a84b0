#pragma once

#include <functional>
#include <iostream>
#include <string>

// The value of a program's option: the whole text is the number, within its range.
bool parseInteger(const std::string& text, long low, long high, long& value, int base = 10);
bool parseNumber(const std::string& text, double& value);

// The lines of a wrong usage, each "ERROR (program): ..." and a line end. `accepts` says
// what the option takes, as the operator would give it: "a Modbus slave address, 1 to 247".
// --address "0" is not accepted: give a Modbus slave address, 1 to 247
std::string wrongValue(const std::string& program, const std::string& option, const std::string& value,
                       const std::string& accepts);
// --address needs a value: give a Modbus slave address, 1 to 247
std::string missingValue(const std::string& program, const std::string& option, const std::string& accepts);
// --link is missing: give the regulator's serial line
std::string missingOption(const std::string& program, const std::string& option, const std::string& accepts);
// --count does not apply without --every
std::string notApplicable(const std::string& program, const std::string& option, const std::string& context);
// Any other wrong usage, in the program's words.
std::string usageError(const std::string& program, const std::string& text);
// What follows a usage error: the usage's first line and where the rest is.
std::string shortUsage(const std::string& program, const char* usage);

// What a take function answers after writing its own usage error.
constexpr int COMPLAINED = -1;

// An option's value: 2 (option and value used) when `taken` accepts the value, else
// COMPLAINED after the usage error that names the option, the value and what it accepts.
int takeValue(const std::string& program, const std::string& option, bool hasValue, const std::string& value,
              const std::string& accepts, const std::function<bool(const std::string& value)>& taken);

// Hands a program's arguments one by one to take(arg, hasValue, value), value being
// the argument after arg; take answers how many it used: 1 (a flag or a word), 2 (an
// option and its value), 0 (a wrong argument, named here) or COMPLAINED (take wrote its
// own usage error). "--help" and "-h" print the usage and answer -1; a wrong usage is
// followed by the short usage on the error stream and answers 2. 0 when every argument
// was taken.
int takeArguments(int argc, char** argv, const std::string& program, const char* usage,
                  const std::function<int(const std::string& arg, bool hasValue, const std::string& value)>& take);

// main() of a program whose parse answers 0 to run, 1 for the help and 2 for wrong
// usage: the usage goes to standard output for the help, to the error stream otherwise.
template <class Settings>
int runProgram(int argc, char** argv, const char* usage, int (*parse)(int, char**, Settings&),
               int (*run)(const Settings&))
{
    Settings settings;
    switch (parse(argc, argv, settings)) {
    case 1:
        std::cout << usage;
        return 0;
    case 2:
        std::cerr << usage;
        return 2;
    default:
        return run(settings);
    }
}

// main() of a program whose parse answers as takeArguments does: 0 to run, -1 after the
// help (the program is done), else the status of a wrong usage.
template <class Settings>
int runParsedProgram(int argc, char** argv, int (*parse)(int, char**, Settings&), int (*run)(const Settings&))
{
    Settings settings;
    if (const int status = parse(argc, argv, settings))
        return status < 0 ? 0 : status;
    return run(settings);
}

class LineLock;

// Takes the instrument's line for the program's life; false, with the refusal said on the
// error stream, when it is missing, held by another program or cannot be locked. port: the
// name under /dev the lock was made for; line: the line as the operator gave it; owner:
// whose line it is in the message ("the regulator").
bool takeInstrumentLine(LineLock& lock, const char* program, const std::string& port, const std::string& line,
                        const std::string& owner);
