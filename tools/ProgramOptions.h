#pragma once

#include <iostream>
#include <string>

// The value of a program's option: the whole text is the number, within its range.
bool parseInteger(const std::string& text, long low, long high, long& value, int base = 10);
bool parseNumber(const std::string& text, double& value);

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
