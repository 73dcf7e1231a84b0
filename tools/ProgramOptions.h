#pragma once

#include <functional>
#include <iostream>
#include <string>

// The value of a program's option: the whole text is the number, within its range.
bool parseInteger(const std::string& text, long low, long high, long& value, int base = 10);
bool parseNumber(const std::string& text, double& value);

// Hands a program's arguments one by one to take(arg, hasValue, value), value being
// the argument after arg; take answers how many it used: 1 (a flag or a word), 2 (an
// option and its value) or 0 (a wrong argument). "--help" prints the usage and answers
// -1; a wrong argument is named on the error stream before the usage, and answers 2.
// 0 when every argument was taken.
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
