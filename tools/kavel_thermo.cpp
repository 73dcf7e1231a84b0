// Reads the sample-environment thermometers, the logger or the pyrometer, through
// their common interface and prints the selected channels, once or periodically.
#include "camac/LineLock.h"
#include "camac/SerialPortName.h"
#include "platform/Pause.h"
#include "thermo/OHM.h"
#include "thermo/Thermometer.h"
#include "thermo/UPP.h"
#include "tools/ProgramOptions.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Printed whole for --help; after a usage error parse hands it to shortUsage. The exit statuses it
// lists are the ones parse, run and main return.
const char* const USAGE = "usage: kavel_thermo (--logger PORT | --pyrometer PORT) [options]\n"
                          "  --logger PORT      the thermometer logger's serial line\n"
                          "  --pyrometer PORT   the pyrometer's serial line\n"
                          "                     PORT is a path (/dev/ttyS1, a link) or a name under /dev (ttyS1)\n"
                          "  --address N        the pyrometer's bus address, 0 to 99 (default 1)\n"
                          "  --baud N           the pyrometer's baud rate (default 9600)\n"
                          "  --timeout S        reply timeout in seconds (default 0.2 logger, 1.0 pyrometer)\n"
                          "  --channels LIST    channels to read, e.g. 0 or 0,1 (default all)\n"
                          "  --every N          read every N seconds until interrupted (default once)\n"
                          "  --count K          with --every, stop after K readings\n"
                          "  --lost-after N     with --every, give the instrument up after N readings in a row\n"
                          "                     it did not answer (default 3)\n"
                          "  --self-test        run the interface's self-test instead of reading\n"
                          "  --help             this text\n"
                          "Each reading is one line: the local time and the value of every selected channel\n"
                          "in degrees Celsius (\"21.50 °C\"; the pyrometer is set to it at the start),\n"
                          "\"no value\" where the instrument has none; a reading the instrument did not answer\n"
                          "is also named on the error stream. Exit status: 0 done, 1 the line is not there or\n"
                          "held by another program (named), the instrument does not answer (at the start, at\n"
                          "the last reading or --lost-after readings in a row) or a single reading has no value\n"
                          "at all, 2 wrong usage. The line is held for the whole run (lock file in /run/lock\n"
                          "and a lock on the device).\n";

// Atomic because the signal handler writes it while run reads it. run checks it before each
// periodic reading and between its 100 ms sleep steps, so a stop takes effect at most one step
// into a wait, or after the reading in progress.
std::atomic<bool> stopRequested{false};

void onSignal(int)
{
    // Only the flag is set, so the program leaves run and main the normal way and the line lock is
    // released by its destructor.
    stopRequested = true;
}

// Filled by parse and only read afterwards; the defaults here are what the program uses when an
// option is not given.
struct Settings {
    // None survives parsing only when neither --logger nor --pyrometer was given, which parse
    // reports as a usage error.
    enum class Kind { None, Logger, Pyrometer } kind = Kind::None;
    std::string port;
    int address = 1;
    int baud = 9600;
    // Negative means no --timeout was given; parse replaces it with 0.2 for the logger or
    // UPP::TIMEOUT for the pyrometer.
    double timeout = -1;
    // Empty means every channel: run then selects 0 up to channelCount() - 1.
    std::vector<int> channels;
    // Zero means one reading; run only loops when it is above 0.
    double every = 0;
    // Zero means no limit on the number of periodic readings.
    long count = 0;
    long lostAfter = 3;
    bool selfTest = false;
};

// Splits the list at commas and checks each item with parseInteger, bounds 0 and 1. Duplicates
// such as "0,0" pass here; run removes them after switching the channels on.
bool parseChannels(const std::string& list, std::vector<int>& channels)
{
    std::istringstream in(list);
    std::string item;
    channels.clear();
    // std::getline yields no empty item after a final comma, so without this test "0," would be
    // taken as "0".
    if (list.empty() || list.back() == ',')
        return false;
    while (std::getline(in, item, ',')) {
        long c = 0;
        if (!parseInteger(item, 0, 1, c))
            return false;
        channels.push_back(static_cast<int>(c));
    }
    return !channels.empty();
}

const char* const PROGRAM = "kavel_thermo";

// The rates the pyrometer can be set to.
constexpr long PYROMETER_BAUD_RATES[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

// 0 to go on, -1 after --help, else the exit status.
int parse(int argc, char** argv, Settings& s)
{
    // Every option name is recorded, repeats included, so the checks after takeArguments can tell
    // an option given with its default value (--address 1) from one not given at all.
    std::vector<std::string> given;
    // Called by takeArguments for each option: 1 for the flag --self-test, COMPLAINED after its
    // own message, the result of option for the others, and 0 for a name it does not know.
    const auto take = [&](const std::string& arg, bool hasValue, const std::string& value) {
        // The check handed to takeValue ignores its argument because each lambda reads the
        // captured value itself.
        const auto option = [&](const char* accepts, const std::function<bool()>& taken) {
            return takeValue(PROGRAM, arg, hasValue, value, accepts, [&](const std::string&) { return taken(); });
        };
        // Scratch space for the integer and decimal values the lambdas below parse.
        long n = 0;
        double d = 0;
        // Recorded before any check, so a refused option is listed too; the checks on given only
        // run when takeArguments returns 0.
        given.push_back(arg);
        if (arg == "--self-test") {
            s.selfTest = true;
            return 1;
        }
        if (arg == "--logger" || arg == "--pyrometer") {
            // kind is already set by an earlier instrument option, so the same option twice
            // ("--logger a --logger b") is refused as well.
            if (s.kind != Settings::Kind::None) {
                std::cerr << usageError(PROGRAM, "name one instrument: --logger or --pyrometer, not both");
                return COMPLAINED;
            }
            return option("the instrument's serial line, a path (/dev/ttyS1, a link) or a name under /dev", [&] {
                // kind and port are set even for an empty value; returning false then lets
                // takeValue refuse it.
                s.kind = arg == "--logger" ? Settings::Kind::Logger : Settings::Kind::Pyrometer;
                s.port = value;
                return !value.empty();
            });
        }
        if (arg == "--address")
            return option("the pyrometer's bus address, a whole number from 0 to 99", [&] {
                if (!parseInteger(value, 0, 99, n))
                    return false;
                s.address = static_cast<int>(n);
                return true;
            });
        if (arg == "--baud")
            return option("the pyrometer's baud rate: 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200", [&] {
                // The range test comes first, then membership in the table: 14400 passes the range
                // but is not in the table, so it is refused.
                if (!parseInteger(value, 1, 10000000, n) ||
                    std::find(std::begin(PYROMETER_BAUD_RATES), std::end(PYROMETER_BAUD_RATES), n) ==
                        std::end(PYROMETER_BAUD_RATES))
                    return false;
                s.baud = static_cast<int>(n);
                return true;
            });
        if (arg == "--timeout")
            return option("seconds, above 0 and at most 60", [&] {
                // Written as a negated conjunction so that a NaN, for which both comparisons are
                // false, is refused too.
                if (!parseNumber(value, d) || !(d > 0 && d <= 60))
                    return false;
                s.timeout = d;
                return true;
            });
        if (arg == "--channels")
            return option("channel numbers 0 and 1, one or both separated by a comma (0 or 0,1)",
                          [&] { return parseChannels(value, s.channels); });
        if (arg == "--every")
            return option("seconds between readings, above 0 and at most 86400", [&] {
                if (!parseNumber(value, d) || !(d > 0 && d <= 86400))
                    return false;
                s.every = d;
                return true;
            });
        if (arg == "--count")
            return option("a number of readings, a whole number from 1 to 1000000000",
                          [&] { return parseInteger(value, 1, 1000000000, s.count); });
        if (arg == "--lost-after")
            return option("a number of readings in a row, a whole number from 1 to 1000000",
                          [&] { return parseInteger(value, 1, 1000000, s.lostAfter); });
        return 0;
    };
    // A nonzero status is passed up unchanged; main turns the negative one (after --help) into 0.
    if (const int status = takeArguments(argc, argv, PROGRAM, USAGE, take))
        return status;
    const auto has = [&](const char* option) { return std::find(given.begin(), given.end(), option) != given.end(); };
    std::string wrong;
    // Only the first problem in this chain is reported: "--logger x --baud 9600 --count 5" names
    // --baud alone.
    if (s.kind == Settings::Kind::None)
        wrong = usageError(PROGRAM, "name the instrument with --logger or --pyrometer");
    else if (s.kind == Settings::Kind::Logger && has("--address"))
        wrong = notApplicable(PROGRAM, "--address", "to --logger: only the pyrometer has a bus address");
    else if (s.kind == Settings::Kind::Logger && has("--baud"))
        wrong = notApplicable(PROGRAM, "--baud", "to --logger: the logger's line runs at 576000 baud");
    else if (has("--count") && !has("--every"))
        wrong = notApplicable(PROGRAM, "--count", "without --every");
    else if (has("--lost-after") && !has("--every"))
        wrong = notApplicable(PROGRAM, "--lost-after", "without --every");
    else if (s.selfTest && has("--every"))
        wrong = notApplicable(PROGRAM, "--every", "with --self-test");
    else if (s.selfTest && has("--channels"))
        wrong = notApplicable(PROGRAM, "--channels", "with --self-test: it reads every channel");
    // Every usage error ends with status 2 before any line is touched.
    if (!wrong.empty()) {
        std::cerr << wrong << shortUsage(PROGRAM, USAGE);
        return 2;
    }
    // Applied after the checks so that a given --timeout is kept as it is.
    if (s.timeout < 0)
        s.timeout = s.kind == Settings::Kind::Logger ? 0.2 : UPP::TIMEOUT;
    return 0;
}

// Local time as "%F %T", for example 19 characters of date and time, well within the 32-byte
// buffer; localtime_r fills the caller's own struct.
std::string now()
{
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%F %T", &local);
    return text;
}

// The instrument as the program reads it: through the common interface, with its name
// for the messages and whether its last reading was answered.
struct Instrument {
    // A reference: the thermometer must outlive the Instrument, which main ensures by building
    // both in one scope.
    Thermometer& thermometer;
    std::string name;
    // Wraps the concrete class's answered(), which run consults after each reading.
    std::function<bool()> answered;
};

// One line for the selected channels; false when none of them has a value.
bool printReading(Thermometer& t, const std::vector<int>& selected)
{
    // The values come in channel order for the switched-on channels, and selected is sorted the
    // same way, so values[i] belongs to selected[i]. With selected {0,1} and values {21.5,
    // NO_VALUE} the line ends "channel 0: 21.50 °C  channel 1: no value".
    const std::vector<double> values = t.Temperature();
    std::ostringstream line;
    line << now();
    bool any = false;
    // Bounded by both sizes, so a shorter value list leaves the remaining channels unprinted
    // instead of reading past its end.
    for (std::size_t i = 0; i < values.size() && i < selected.size(); ++i) {
        line << "  channel " << selected[i] << ": ";
        // An exact comparison with the interface's marker for a missing value.
        if (values[i] == Thermometer::NO_VALUE) {
            line << "no value";
        } else {
            line << std::fixed << std::setprecision(2) << values[i] << " °C";
            any = true;
        }
    }
    // std::endl flushes, so each reading appears at once even when the output is piped.
    std::cout << line.str() << std::endl;
    return any;
}

int run(Instrument& instrument, const Settings& s)
{
    Thermometer& t = instrument.thermometer;
    // The self-test ignores --channels and always ends with status 0.
    if (s.selfTest) {
        testThermometer(&t);
        return 0;
    }
    std::vector<int> selected = s.channels;
    if (selected.empty())
        for (int c = 0; c < t.channelCount(); ++c)
            selected.push_back(c);
    // Every channel switch is cleared first, then only the selected ones are set, so no channel
    // stays on from the instrument's earlier state.
    for (int c = 0; c < t.channelCount(); ++c)
        t.channels[static_cast<std::size_t>(c)] = false;
    for (int c : selected)
        t.channels[static_cast<std::size_t>(c)] = true;
    // Temperature() answers in channel order.
    std::sort(selected.begin(), selected.end());
    // "--channels 1,0,1" becomes {0,1}, one entry per switched-on channel, matching the values
    // Temperature() returns.
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());

    // A reading without an answer is named on the error stream beside its line of no values.
    long reading = 0;
    // Returns whether the reading counts as answered. An unanswered reading is false; an answered
    // one with no value at all is false only for a single reading, because in periodic mode a line
    // of no values does not count toward --lost-after.
    const auto read = [&] {
        ++reading;
        const bool any = printReading(t, selected);
        // Asked after Temperature(), so it reflects this reading.
        if (!instrument.answered()) {
            std::cerr << "ERROR (kavel_thermo): " << now() << " reading " << reading << ": " << instrument.name
                      << " does not answer" << std::endl;
            return false;
        }
        return any || s.every > 0;
    };
    // A single reading: status 0 when it was answered and had a value, else 1.
    if (s.every <= 0)
        return read() ? 0 : 1;
    // The seconds as a double are converted to the sleep duration type; duration_cast truncates
    // any finer fraction.
    const auto period = std::chrono::duration_cast<platform::Pause::Duration>(std::chrono::duration<double>(s.every));
    // Sleeping in 100 ms slices lets a stop signal end the wait within about 100 ms.
    constexpr auto STEP = std::chrono::milliseconds(100);
    long silent = 0;
    for (long done = 0; !stopRequested && (s.count == 0 || done < s.count); ++done) {
        // Taken before the reading, so the period runs from start to start; a reading longer than
        // the period is followed by the next one at once.
        const auto start = platform::Pause::now();
        // Counts unanswered readings in a row. With --lost-after 3: miss, miss, answer resets to
        // 0; three misses in a row end the run with status 1.
        silent = read() ? 0 : silent + 1;
        if (silent >= s.lostAfter) {
            std::cerr << "ERROR (kavel_thermo): " << instrument.name << " did not answer " << silent
                      << (silent == 1 ? " reading" : " readings in a row") << ": given up" << std::endl;
            return 1;
        }
        // No wait follows the last counted reading: --every 5 --count 1 reads once and exits.
        if (s.count != 0 && done + 1 >= s.count)
            break;
        // Each slice is the shorter of STEP and the time left; the loop condition keeps the time
        // left positive.
        while (!stopRequested && platform::Pause::now() - start < period)
            platform::Pause::sleep(
                std::min<platform::Pause::Duration>(STEP, period - (platform::Pause::now() - start)));
    }
    // However the readings ended, a script learns that the last one was not answered.
    return silent > 0 ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    // parse returns -1 after --help, which is a successful run.
    if (const int status = parse(argc, argv, settings))
        return status < 0 ? 0 : status;

    // Installed before the line is taken, so SIGINT or SIGTERM only ends the reading loop and the
    // lock is released when main returns.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // The normalised port is what LineLock and the instrument classes get; settings.port, as
    // typed, is kept for the messages.
    const std::string port = SerialPortName::of(settings.port, SerialPortName::Form::PathOrName);
    const std::string instrumentName =
        settings.kind == Settings::Kind::Logger ? "the thermometer logger" : "the pyrometer";
    // Held until the program ends.
    LineLock lock(port);
    // Returns 1 when the line cannot be had; no instrument is opened then.
    if (!takeInstrumentLine(lock, "kavel_thermo", port, settings.port, instrumentName))
        return 1;
    if (settings.kind == Settings::Kind::Logger) {
        OHM logger(port, settings.timeout);
        Instrument instrument{logger, "the thermometer logger on " + settings.port, [&] { return logger.answered(); }};
        // An instrument that does not answer at the start ends the program with status 1 before
        // any reading.
        if (!logger.isConnected()) {
            std::cerr << "ERROR (kavel_thermo): " << instrument.name << " does not answer" << std::endl;
            return 1;
        }
        return run(instrument, settings);
    }
    UPP pyrometer(settings.address, port, true, settings.baud, settings.timeout);
    Instrument instrument{pyrometer,
                          "the pyrometer at address " + std::to_string(settings.address) + " on " + settings.port,
                          [&] { return pyrometer.answered(); }};
    if (!pyrometer.isConnected()) {
        std::cerr << "ERROR (kavel_thermo): " << instrument.name << " does not answer" << std::endl;
        return 1;
    }
    return run(instrument, settings);
}
