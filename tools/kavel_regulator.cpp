// The KD48P temperature regulator from the console: identification, the parameter
// dump, the process value and the set point, over Modbus RTU on a serial line.
#include "camac/LineLock.h"
#include "camac/SerialPortName.h"
#include "thermo/KD48P.h"
#include "tools/ProgramOptions.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <iostream>
#include <string>

namespace {

// Usage text passed to takeArguments and to shortUsage after a missing-option error.
const char* const USAGE =
    "usage: kavel_regulator --link DEV [--address N] [--baud B] [--parity P] COMMAND\n"
    "  --link DEV     the regulator's serial line: a path (/dev/ttyS0, a link) or a name under /dev\n"
    "  --address N    its Modbus slave address, 1 to 247 (default 1)\n"
    "  --baud B       the line's baud rate (default 19200)\n"
    "  --parity P     N, E or O (default E; 8 data bits, 1 stop bit)\n"
    "commands:\n"
    "  about            the regulator's type and version\n"
    "  config           all 71 parameters, one per line\n"
    "  pv               the process value\n"
    "  setpoint [VALUE] the set point, or write VALUE (whole degrees, within SPLo to SPHi)\n"
    "Values are printed with their unit, degrees Celsius: \"21.5 °C\".\n"
    "The line is held while the command runs (lock file in /run/lock and a lock on the device);\n"
    "a line another program holds is refused, naming that program.\n";

// Set on the serial line right after it opens, before the Modbus master is built on it.
constexpr double LINE_TIMEOUT = 0.1;
// The regulator's values are whole degrees of its temperature input.
const char* const UNIT = " °C";
const char* const PROGRAM = "kavel_regulator";

// What each option and the set point accept, as the usage errors name it.
const char* const LINK = "the regulator's serial line, a path (/dev/ttyS0, a link) or a name under /dev";
// The texts below are passed to the option parsers and error messages as what each option accepts,
// so they must agree with the checks in parse.
const char* const ADDRESS = "a Modbus slave address, a whole number from 1 to 247";
const char* const BAUD = "a baud rate of the serial line: 50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, "
                         "4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800 or 576000";
const char* const PARITY = "N, E or O";
const char* const COMMAND = "one of the commands about, config, pv or setpoint [VALUE]";
const char* const SET_POINT = "whole degrees from -1999 to 4000 (and within the regulator's SPLo to SPHi)";
// The only rates --baud accepts: the value must parse as a number and also appear in this list;
// the BAUD text lists the same rates.
constexpr long BAUD_RATES[] = {50,   75,   110,  134,   150,   200,   300,    600,    1200,   1800,
                               2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 576000};

// Command-line settings. The defaults match the usage text: address 1, 19200 baud and even parity.
struct Settings {
    std::string link;
    long address = 1;
    long baud = 19200;
    char parity = 'E';
    std::string command;
    // Tells reading the set point (no VALUE) from writing it; value means something only when this
    // is true.
    bool hasValue = false;
    long value = 0;
};

// 0 parsed, -1 help given, 2 usage error (named on the error stream).
int parse(int argc, char** argv, Settings& s)
{
    // Handles one argument for takeArguments. Options go through takeValue with their check; the
    // first argument not starting with "--" becomes the command, the next one after setpoint
    // becomes VALUE, and anything else gives 0.
    const auto take = [&s](const std::string& arg, bool hasValue, const std::string& value) {
        const auto option = [&](const char* accepts, const std::function<bool()>& taken) {
            return takeValue(PROGRAM, arg, hasValue, value, accepts, [&](const std::string&) { return taken(); });
        };
        if (arg == "--link")
            return option(LINK, [&] {
                s.link = value;
                return !value.empty();
            });
        if (arg == "--address")
            return option(ADDRESS, [&] { return parseInteger(value, 1, 247, s.address); });
        if (arg == "--baud")
            return option(BAUD, [&] {
                return parseInteger(value, 1, INT_MAX, s.baud) &&
                       std::find(std::begin(BAUD_RATES), std::end(BAUD_RATES), s.baud) != std::end(BAUD_RATES);
            });
        if (arg == "--parity")
            return option(PARITY, [&] {
                // A parity of more or fewer than one character is stored as '?', and the check
                // below refuses it.
                s.parity = value.size() == 1 ? value[0] : '?';
                return value == "N" || value == "E" || value == "O";
            });
        if (s.command.empty() && arg.rfind("--", 0) != 0) {
            s.command = arg;
            if (s.command != "about" && s.command != "config" && s.command != "pv" && s.command != "setpoint") {
                std::cerr << usageError(PROGRAM, "unknown command \"" + arg + "\": give " + COMMAND);
                return COMPLAINED;
            }
            return 1;
        }
        // A negative VALUE such as -5 starts with one dash, not "--", so it is read here as the
        // set point. VALUE is taken only once and only after setpoint.
        if (s.command == "setpoint" && !s.hasValue && arg.rfind("--", 0) != 0) {
            if (!parseInteger(arg, -1999, 4000, s.value)) {
                std::cerr << wrongValue(PROGRAM, "setpoint", arg, SET_POINT);
                return COMPLAINED;
            }
            s.hasValue = true;
            return 1;
        }
        return 0;
    };
    if (const int status = takeArguments(argc, argv, PROGRAM, USAGE, take))
        return status;
    std::string missing;
    // The link is checked before the command, so only the first missing item is named; both cases
    // give status 2.
    if (s.link.empty())
        missing = missingOption(PROGRAM, "--link", LINK);
    else if (s.command.empty())
        missing = usageError(PROGRAM, std::string("no command: give ") + COMMAND);
    if (missing.empty())
        return 0;
    std::cerr << missing << shortUsage(PROGRAM, USAGE);
    return 2;
}

// Locks and opens the line (8 data bits, 1 stop bit), builds the Modbus master and the regulator
// on it, and runs one command. Returns 0 when done and 1 on any failure.
int run(const Settings& s)
{
    // Held until the program ends.
    const std::string port = SerialPortName::of(s.link, SerialPortName::Form::AbsoluteOrName);
    // The lock is held for as long as this object lives, that is until run returns.
    LineLock lock(port);
    if (!takeInstrumentLine(lock, "kavel_regulator", port, s.link, "the regulator"))
        return 1;
    Serial line;
    if (!line.Open(port, static_cast<int>(s.baud), 8, s.parity, 1, true, false, false)) {
        std::cerr << "ERROR (kavel_regulator): cannot use the serial line " << s.link << std::endl;
        return 1;
    }
    line.setTimeout(LINE_TIMEOUT);
    Modbus master(line);
    KD48P regulator(master, static_cast<std::uint8_t>(s.address));
    const auto silent = [&] {
        std::cerr << "ERROR (kavel_regulator): the regulator at address " << s.address << " on " << s.link
                  << " does not answer" << std::endl;
        return 1;
    };

    if (s.command == "about" || s.command == "config") {
        std::string text;
        const bool ok = regulator.About(text);
        // A failure with no text means there was no answer; a failure with text treats the text as
        // the error.
        if (!ok && text.empty())
            return silent();
        if (!ok) {
            std::cerr << text << std::endl;
            return 1;
        }
        if (s.command == "about") {
            std::cout << text << std::endl;
            return 0;
        }
        // config reads About only to check that the regulator answers; the text is printed only
        // for about.
        regulator.readConfig(std::cout);
        std::cout.flush();
        return 0;
    }
    if (s.command == "pv") {
        double pv = 0, sp = 0, y = 0;
        // getRegVals reads the process value, set point and y together; only pv is printed here.
        if (!regulator.getRegVals(pv, sp, y))
            return silent();
        std::cout << pv << UNIT << std::endl;
        return 0;
    }
    if (!s.hasValue) {
        double pv = 0, sp = 0, y = 0;
        if (!regulator.getRegVals(pv, sp, y))
            return silent();
        std::cout << sp << UNIT << std::endl;
        return 0;
    }
    // The write is first checked against the regulator's own limits, on top of the -1999 to 4000
    // that parse allows. For example, with limits 0 to 400, a value of 450 is refused and never
    // written.
    int low = 0, high = 0;
    if (!regulator.GetInputRangeConfig(low, high))
        return silent();
    if (s.value < low || s.value > high) {
        std::cerr << "ERROR (kavel_regulator): the set point " << s.value << " is outside SPLo to SPHi (" << low
                  << " to " << high << ")" << std::endl;
        return 1;
    }
    if (!regulator.SetSetPoint(static_cast<int>(s.value))) {
        std::cerr << "ERROR (kavel_regulator): the regulator at address " << s.address << " on " << s.link
                  << " did not take the set point " << s.value << std::endl;
        return 1;
    }
    std::cout << "set point " << s.value << UNIT << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Leaves the parsing and dispatch to runParsedProgram, which is given parse and run.
    return runParsedProgram(argc, argv, parse, run);
}
