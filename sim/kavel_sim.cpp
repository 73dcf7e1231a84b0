// The virtual instrument: the scan tool's CAMAC crate behind a serial crate controller
// on a pseudo-terminal, reachable through a symbolic link (by default the tool's own
// port, /dev/camac_serial). Motors move and the monitor counts in real time. On request
// also MCPD detector modules on loopback UDP and the sample-environment instruments on
// pseudo-terminals of their own.
#include "sim/KD48PServer.h"
#include "sim/LoggerPeer.h"
#include "sim/McpdImage.h"
#include "sim/McpdModule.h"
#include "sim/McpdSyncBus.h"
#include "sim/PyrometerPeer.h"
#include "sim/SerialCrateServer.h"
#include "sim/VirtualCrate.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Printed after an unknown option and for --help. The value descriptions in OPTIONS are separate
// text, so an option added or changed must be described in both places.
const char* const USAGE = "usage: kavel_sim [--camac-link PATH] [--seed N] [--line-time] [--faults RATE]\n"
                          "                 [--fault-kinds KINDS] [--mcpd PORT[,PORT...]] [--kd48p-link PATH]\n"
                          "                 [--mcpd-image FILE] [--mcpd-exact] [--mcpd-rate N] [--mcpd-gaps N]\n"
                          "                 [--mcpd-buffer BYTES] [--mcpd-monitor CLOSED,OPEN] [--mcpd-rotation MS]\n"
                          "                 [--mcpd-data-port PORT] [--mcpd-any-id] [--logger-link PATH]\n"
                          "                 [--pyrometer-link PATH] [--trace] [--help]\n"
                          "The virtual instrument: the scan tool's CAMAC crate behind a serial crate controller on a\n"
                          "pseudo-terminal, until SIGINT or SIGTERM.\n"
                          "  --camac-link PATH  symbolic link to the crate's serial line (default /dev/camac_serial)\n"
                          "  --seed N           seed of the monitor's counting noise and of the faults (default 1)\n"
                          "  --line-time        replies take the time of the line's configured baud rate\n"
                          "  --faults RATE      share of replies (0 to 1) spoiled by an injected fault\n"
                          "  --fault-kinds K    which faults, a comma-separated list: noise (before the echo),\n"
                          "                     check (bad check byte), lost (no reply), error (controller error\n"
                          "                     bit), late (reply held back until the next one), duplicate\n"
                          "                     (reply sent twice); default all\n"
                          "  --mcpd PORT[,PORT...]  one MCPD detector module per port on 127.0.0.1 (ids 0, 1, ...);\n"
                          "                     module 0 is the timing master, the others follow its start and stop\n"
                          "                     and stream data buffers while started:\n"
                          "  --mcpd-image FILE  the detector image, lines \"tube position amplitude count\" (default\n"
                          "                     a built-in image on tubes 0 to 7)\n"
                          "  --mcpd-exact       each cell's count exactly once, then no more neutron events\n"
                          "  --mcpd-rate N      neutron events per second and module (default 0)\n"
                          "  --mcpd-gaps N      one buffer number left out after every N buffers (default 0: none)\n"
                          "  --mcpd-buffer BYTES  largest data buffer (default 1472, an Ethernet frame)\n"
                          "  --mcpd-monitor CLOSED,OPEN  monitor pulse on rear input 0: milliseconds low, then high\n"
                          "  --mcpd-rotation MS  rotation pulse on rear input 1, once per period\n"
                          "  --mcpd-data-port PORT  where data buffers go until the PC names its data port\n"
                          "  --mcpd-any-id      the modules take commands addressed to any id, answering with their own\n"
                          "  --kd48p-link PATH  the KD48P temperature regulator (Modbus RTU, slave 1) at PATH\n"
                          "  --logger-link PATH     the thermometer logger's serial line (576000 baud) at PATH\n"
                          "  --pyrometer-link PATH  the pyrometer's serial line (address 1, 9600 baud) at PATH\n"
                          "  --trace            hex dump of every frame and datagram on the error stream\n"
                          "  --help             this text\n";

// Defaults hold for every option not given. An empty kd48pLink, loggerLink or pyrometerLink means
// that instrument is not served, and an empty mcpdPorts means no MCPD module. The server's seed
// and real-time switch are filled in by parse only after all options are read.
struct Settings {
    std::string link = "/dev/camac_serial";
    std::uint32_t seed = 1;
    sim::SerialCrateServer::Options server;
    std::vector<std::uint16_t> mcpdPorts;
    sim::McpdDataStream::Options stream;
    std::uint16_t mcpdDataPort = 0;
    bool mcpdAnyId = false;
    std::string kd48pLink, loggerLink, pyrometerLink;
    bool help = false;
};

// Splits the list at commas and accepts each piece only as a whole decimal number from 1 to 65535
// with nothing after it. For example, "4000,4001" gives {4000, 4001}, while "4000x" or "1,,2"
// fails. The vector is cleared first, so a repeated --mcpd replaces the earlier list rather than
// adding to it. An empty list yields no pieces and returns false.
bool parsePorts(const std::string& list, std::vector<std::uint16_t>& ports)
{
    std::istringstream in(list);
    std::string port;
    ports.clear();
    while (std::getline(in, port, ',')) {
        char* end = nullptr;
        const long value = std::strtol(port.c_str(), &end, 10);
        if (port.empty() || *end != '\0' || value < 1 || value > 65535)
            return false;
        ports.push_back(static_cast<std::uint16_t>(value));
    }
    return !ports.empty();
}

bool parseNumber(const char* text, double& value)
{
    // errno is reset because strtod only ever sets it, to ERANGE on overflow, and never clears it.
    // end != text rejects an empty or non-numeric string, and *end == '\0' rejects trailing text.
    // For example, "1e3" gives 1000, and "1e3s" fails.
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0';
}

// A whole number from low to high, kept as the setting's type.
template <class T> bool parseWhole(const char* text, double low, double high, T& setting)
{
    double value = 0;
    // The range test is negated rather than inverted so that NaN, for which every comparison is
    // false, is also rejected. The floor test turns away "2.5" but lets "1e3" through as 1000.
    if (!parseNumber(text, value) || !(value >= low && value <= high) || value != std::floor(value))
        return false;
    // Each caller passes bounds that fit its T (0 to 4294967295 for the 32-bit seed, up to 65535
    // for the 16-bit settings), so the cast keeps the value.
    setting = static_cast<T>(value);
    return true;
}

// Only an empty path is refused here. Whether the path can be used is found out later, by
// freeLinkPath and makeLink.
bool parsePath(const char* text, std::string& path)
{
    path = text;
    return !path.empty();
}

// Used for options without a value. It always succeeds, so giving the same flag twice changes
// nothing.
bool setFlag(bool& flag)
{
    flag = true;
    return true;
}

// Periods of the pulses; long enough for the module clock, short enough to be seen.
bool parsePeriod(const std::string& text, double& ms)
{
    // Both bounds are inclusive. NaN fails because its comparisons are false.
    return parseNumber(text.c_str(), ms) && ms >= 0.01 && ms <= 60000;
}

// Each known name ORs its bit into kinds, and a repeated name adds nothing new. For example,
// "noise,lost" gives FAULT_NOISE | FAULT_NO_REPLY. One unknown name rejects the whole list. An
// empty list leaves kinds at 0 and is refused, so faults cannot be switched off this way.
bool parseKinds(const std::string& list, unsigned& kinds)
{
    kinds = 0;
    std::istringstream in(list);
    std::string kind;
    while (std::getline(in, kind, ',')) {
        if (kind == "noise")
            kinds |= sim::SerialCrateServer::FAULT_NOISE;
        else if (kind == "check")
            kinds |= sim::SerialCrateServer::FAULT_BAD_CHECK;
        else if (kind == "lost")
            kinds |= sim::SerialCrateServer::FAULT_NO_REPLY;
        else if (kind == "error")
            kinds |= sim::SerialCrateServer::FAULT_ERROR_BIT;
        else if (kind == "late")
            kinds |= sim::SerialCrateServer::FAULT_LATE;
        else if (kind == "duplicate")
            kinds |= sim::SerialCrateServer::FAULT_DUPLICATE;
        else
            return false;
    }
    return kinds != 0;
}

// One entry per option; those with a value say what they accept.
struct Option {
    // Matched exactly against the argument; no prefixes or "--name=value" forms.
    const char* name;
    const char* accepts; // null: the option takes no value
    // Returns false when the value is not accepted. parse then prints the option with accepts.
    // Flag entries always return true.
    bool (*apply)(const char* value, Settings& s);
};

// parse looks each argument up in this table. An option may be given more than once, and the last
// value wins.
const Option OPTIONS[] = {
    {"--camac-link", "a path", [](const char* v, Settings& s) { return parsePath(v, s.link); }},
    {"--seed", "a whole number from 0 to 4294967295",
     [](const char* v, Settings& s) { return parseWhole(v, 0, 4294967295.0, s.seed); }},
    {"--faults", "a number from 0 to 1",
     [](const char* v, Settings& s) {
         // The fault rate is written only after the whole check passes, so a refused value leaves
         // the server option untouched.
         double n = 0;
         if (!parseNumber(v, n) || !(n >= 0 && n <= 1))
             return false;
         s.server.faultRate = n;
         return true;
     }},
    {"--fault-kinds", "a comma-separated list of noise, check, lost, error, late and duplicate",
     [](const char* v, Settings& s) { return parseKinds(v, s.server.faults); }},
    {"--mcpd", "a comma-separated list of UDP ports from 1 to 65535",
     [](const char* v, Settings& s) { return parsePorts(v, s.mcpdPorts); }},
    {"--mcpd-image", "a file of lines \"tube position amplitude count\"",
     [](const char* v, Settings& s) {
         // The image is read while the options are parsed. A bad file therefore ends the program
         // before any pseudo-terminal or link is made. The loader's own message is printed first,
         // then parse's "expects" line.
         auto image = std::make_shared<sim::McpdImage>();
         std::string error;
         if (!sim::McpdImage::load(v, *image, error)) {
             std::cerr << "kavel_sim: " << error << std::endl;
             return false;
         }
         s.stream.image = std::move(image);
         return true;
     }},
    {"--mcpd-rate", "a number of events per second from 0 to 100000000",
     [](const char* v, Settings& s) {
         // The rate is parsed straight into the setting. A refused value may already have been
         // stored, but parse then fails and main exits.
         return parseNumber(v, s.stream.rate) && s.stream.rate >= 0 && s.stream.rate <= 1e8;
     }},
    {"--mcpd-gaps", "a whole number from 0 to 65535",
     [](const char* v, Settings& s) { return parseWhole(v, 0, 65535, s.stream.gaps); }},
    {"--mcpd-buffer", "a whole number of bytes from 48 to 65502",
     [](const char* v, Settings& s) { return parseWhole(v, 48, 65502, s.stream.bufferBytes); }},
    {"--mcpd-monitor", "two periods in milliseconds from 0.01 to 60000, as CLOSED,OPEN",
     [](const char* v, Settings& s) {
         const std::string text = v;
         // Split at the first comma. For example, "5,10" gives 5 ms low and 10 ms high. "5,10,2"
         // fails because "10,2" is not a number, and a value with no comma fails at once.
         const auto comma = text.find(',');
         return comma != std::string::npos && parsePeriod(text.substr(0, comma), s.stream.monitorClosedMs) &&
                parsePeriod(text.substr(comma + 1), s.stream.monitorOpenMs);
     }},
    {"--mcpd-rotation", "a period in milliseconds from 0.01 to 60000",
     [](const char* v, Settings& s) { return parsePeriod(v, s.stream.rotationMs); }},
    {"--mcpd-data-port", "a UDP port from 1 to 65535",
     [](const char* v, Settings& s) { return parseWhole(v, 1, 65535, s.mcpdDataPort); }},
    {"--kd48p-link", "a path", [](const char* v, Settings& s) { return parsePath(v, s.kd48pLink); }},
    {"--logger-link", "a path", [](const char* v, Settings& s) { return parsePath(v, s.loggerLink); }},
    {"--pyrometer-link", "a path", [](const char* v, Settings& s) { return parsePath(v, s.pyrometerLink); }},
    {"--mcpd-any-id", nullptr, [](const char*, Settings& s) { return setFlag(s.mcpdAnyId); }},
    {"--mcpd-exact", nullptr, [](const char*, Settings& s) { return setFlag(s.stream.exact); }},
    {"--line-time", nullptr, [](const char*, Settings& s) { return setFlag(s.server.lineTime); }},
    {"--trace", nullptr, [](const char*, Settings& s) { return setFlag(s.server.trace); }},
    {"--help", nullptr, [](const char*, Settings& s) { return setFlag(s.help); }},
};

// False with a message that names the option and what it accepts.
bool parse(int argc, char** argv, Settings& s)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const Option* option = nullptr;
        // A linear search over the table; the names are all distinct, so at most one entry
        // matches.
        for (const Option& o : OPTIONS)
            if (arg == o.name)
                option = &o;
        if (!option) {
            std::cerr << "kavel_sim: unknown option " << arg << "\n" << USAGE;
            return false;
        }
        // Stays null for flag options, whose apply ignores it.
        const char* value = nullptr;
        if (option->accepts) {
            if (i + 1 >= argc) {
                std::cerr << "kavel_sim: " << arg << " needs a value: " << option->accepts << std::endl;
                return false;
            }
            // The next argument is taken as the value even if it looks like an option. So "--seed
            // --trace" tries to read "--trace" as a seed and fails.
            value = argv[++i];
        }
        // The failure message streams value. This is only reached with a non-null value, because
        // flag options, the only ones given null, always succeed.
        if (!option->apply(value, s)) {
            std::cerr << "kavel_sim: " << arg << " " << value << ": expects " << option->accepts << std::endl;
            return false;
        }
    }
    // Copied after the loop, so --seed takes effect wherever it stands among the options.
    s.server.seed = s.seed;
    s.server.realTime = true;
    return true;
}

// A link we may replace: a symbolic link into /dev/pts whose pty is gone, left behind
// by a virtual instrument that was killed. Anything else is not ours.
bool isStaleLink(const std::string& path)
{
    // readlink does not add a terminator. One byte is held back for it, and n is used to place it.
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    // n is -1 when the path is not a symbolic link or cannot be read. Either way the link is
    // treated as not ours.
    if (n <= 0)
        return false;
    target[n] = '\0';
    struct stat st {};
    // Only an absolute target under /dev/pts/ counts. The link is stale when stat of that target
    // fails, meaning the pty has gone. A relative target is never counted as stale.
    return std::strncmp(target, "/dev/pts/", 9) == 0 && stat(target, &st) != 0;
}

// Checked before the pty is taken: the pty of a killed instrument may be the very one
// the new instrument gets, and its link would then no longer look stale.
bool freeLinkPath(const std::string& path)
{
    struct stat st {};
    // lstat, not stat, so a link whose target has vanished still counts as existing. Only a path
    // with nothing at all there is free without further checks.
    if (lstat(path.c_str(), &st) != 0)
        return true;
    if (!isStaleLink(path)) {
        std::cerr << "ERROR (kavel_sim): " << path << " exists and is not a stale link of the virtual instrument"
                  << std::endl;
        return false;
    }
    // ENOENT is tolerated: the link may have been removed by someone else between the check and
    // the unlink.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        std::cerr << "ERROR (kavel_sim): cannot remove the stale link " << path << ": " << std::strerror(errno)
                  << std::endl;
        return false;
    }
    return true;
}

bool makeLink(const std::string& path, const std::string& target)
{
    // symlink refuses an existing path. It fails if something reappeared at path after
    // freeLinkPath cleared it.
    if (symlink(target.c_str(), path.c_str()) != 0) {
        std::cerr << "ERROR (kavel_sim): cannot create the link " << path << ": " << std::strerror(errno) << std::endl;
        return false;
    }
    return true;
}

void removeLink(const std::string& path, const std::string& target)
{
    char current[4096];
    const ssize_t n = readlink(path.c_str(), current, sizeof current - 1);
    // The link is removed only while it still points at this instrument's slave. A link that
    // another instance has since replaced survives. The comparison uses n because readlink leaves
    // the text unterminated.
    if (n > 0 && target == std::string(current, static_cast<std::size_t>(n)))
        unlink(path.c_str());
}

// The operator's view of the instrument: air and motor power as they change.
void logOutputs(std::uint32_t before, std::uint32_t now)
{
    // Air is reported only when the valve bits switch together to all set or all clear. A change
    // that leaves some set and some clear prints nothing. For example, before 0 and now all valve
    // bits gives "air on".
    const std::uint32_t air = sim::InstrumentMechanics::AIR_VALVES;
    if ((before & air) != (now & air) && ((now & air) == air || (now & air) == 0))
        std::cout << ((now & air) ? "air on" : "air off") << std::endl;
    for (const auto& motor : sim::InstrumentMechanics::scanToolMotors()) {
        // Each motor's power bit is 15 above its unit. For example, unit 1 is bit 16, 1u << 16.
        // Only a change of that bit is logged.
        const std::uint32_t bit = 1u << (15 + motor.unit);
        if ((before & bit) != (now & bit))
            std::cout << "power " << motor.name << ((now & bit) ? " on" : " off") << std::endl;
    }
}

} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    // Exit status 2 is for a bad command line. Every failure after parsing returns 1.
    if (!parse(argc, argv, settings))
        return 2;
    // Checked only after all arguments are parsed, so a bad option anywhere still fails even with
    // --help.
    if (settings.help) {
        std::cout << USAGE;
        return 0;
    }
    // The signals end the service; they are taken synchronously below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before any server or module thread exists, so every thread created later inherits
    // the mask. sigwait in this thread is then the only place SIGINT or SIGTERM is taken.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    sim::VirtualCrate instrument(settings.seed);
    // Set before the server starts, as the observer must be. last starts at 0, so the first report
    // lists every power bit and the air state already set. It runs under the crate's lock, so it
    // only prints.
    instrument.setOutputObserver([last = std::uint32_t{0}](std::uint32_t outputs) mutable {
        logOutputs(last, outputs);
        last = outputs;
    });
    // The server is built first, but its pty is opened only after freeLinkPath. Otherwise a stale
    // link to the very pty being reused would no longer look stale.
    sim::SerialCrateServer server(instrument.crate(), settings.server);
    if (!freeLinkPath(settings.link))
        return 1;
    if (!server.open()) {
        std::cerr << "ERROR (kavel_sim): no pseudo-terminal available" << std::endl;
        return 1;
    }
    // Kept for the whole run, because removeLink compares the link with it at shutdown.
    const std::string slave = server.slavePath();
    if (!makeLink(settings.link, slave))
        return 1;
    if (!server.start()) {
        // The link was already made, so it is taken down before returning.
        removeLink(settings.link, slave);
        std::cerr << "ERROR (kavel_sim): the crate controller did not start" << std::endl;
        return 1;
    }
    std::cout << "virtual crate 1 on " << slave << " as " << settings.link << std::endl;

    // Once false, the remaining modules and lines are not started and the program does not wait
    // for a signal. The cleanup below still runs for what was started.
    bool up = true;
    sim::McpdSyncBus bus;
    std::vector<std::unique_ptr<sim::McpdModule>> mcpds;
    for (std::size_t i = 0; up && i < settings.mcpdPorts.size(); ++i) {
        sim::McpdModule::Options options;
        options.port = settings.mcpdPorts[i];
        // Ids follow the order of the ports. Only id 0 is the timing master.
        options.id = static_cast<std::uint8_t>(i);
        options.seed = settings.seed;
        options.trace = settings.server.trace;
        options.master = i == 0;
        options.anyId = settings.mcpdAnyId;
        options.dataPort = settings.mcpdDataPort;
        options.bus = &bus;
        options.stream = settings.stream;
        // Each module's event stream gets its own seed (seed plus its index), so modules do not
        // produce identical streams.
        options.stream.seed = settings.seed + static_cast<std::uint32_t>(i);
        // Stored before open, so a module that fails to open or start is still destroyed by
        // mcpds.clear() at the end.
        mcpds.push_back(std::make_unique<sim::McpdModule>(options));
        up = mcpds.back()->open() && mcpds.back()->start();
        if (up)
            std::cout << "MCPD module " << i << " on 127.0.0.1:" << options.port << std::endl;
        else
            std::cerr << "ERROR (kavel_sim): cannot serve an MCPD module on 127.0.0.1:" << options.port << std::endl;
    }

    // The sample-environment instruments, each on a serial line of its own.
    sim::KD48PModel regulator;
    // Constructed whether or not --kd48p-link was given. It is opened only when the link is set.
    sim::KD48PServer regulatorServer(
        regulator, {.seed = settings.seed, .lineTime = settings.server.lineTime, .trace = settings.server.trace});
    sim::LinePeer::Options peerOptions;
    peerOptions.seed = settings.seed;
    peerOptions.trace = settings.server.trace;
    sim::LoggerPeer logger(sim::LoggerPeer::Settings{}, peerOptions);
    sim::PyrometerPeer pyrometer(sim::PyrometerPeer::Settings{}, peerOptions);
    // link refers into settings, which outlives the array. linked records whether makeLink
    // succeeded, so only links made here are removed.
    struct Line {
        const char* what;
        const std::string& link;
        std::function<bool()> open, start;
        std::function<void()> stop;
        std::function<std::string()> slave;
        bool linked = false;
    };
    Line lines[] = {
        {"KD48P regulator", settings.kd48pLink, [&] { return regulatorServer.open(); },
         [&] { return regulatorServer.start(); }, [&] { regulatorServer.stop(); },
         [&] { return regulatorServer.slavePath(); }},
        {"thermometer logger", settings.loggerLink, [&] { return logger.open(); }, [&] { return logger.start(); },
         [&] { logger.stop(); }, [&] { return logger.slavePath(); }},
        {"pyrometer", settings.pyrometerLink, [&] { return pyrometer.open(); }, [&] { return pyrometer.start(); },
         [&] { pyrometer.stop(); }, [&] { return pyrometer.slavePath(); }},
    };
    for (Line& line : lines) {
        if (!up || line.link.empty())
            continue;
        // Order matters: the link path is freed before the pty is opened (see freeLinkPath), and
        // the link must exist before the instrument starts. The && chain stops at the first
        // failure. linked is set only if makeLink was reached.
        up =
            freeLinkPath(line.link) && line.open() && (line.linked = makeLink(line.link, line.slave())) && line.start();
        if (up)
            std::cout << line.what << " on " << line.slave() << " as " << line.link << std::endl;
        else
            std::cerr << "ERROR (kavel_sim): the " << line.what << " did not start" << std::endl;
    }

    int signal = 0;
    // The wait happens only when everything started. On a startup failure the program goes
    // straight to cleanup.
    if (up) {
        std::cout << "kavel_sim ready" << std::endl;
        // Returns when SIGINT or SIGTERM arrives; these were blocked above, so their default
        // action never runs.
        sigwait(&stopSignals, &signal);
    }
    // stop is called for every line, including lines that were skipped or never opened.
    for (Line& line : lines) {
        line.stop();
        if (line.linked)
            removeLink(line.link, line.slave());
    }
    // The MCPD modules are destroyed before the crate server stops.
    mcpds.clear();
    server.stop();
    removeLink(settings.link, slave);
    if (!up)
        return 1;
    // Reached only after a clean run that ended by a signal.
    std::cout << "kavel_sim stopped after " << server.framesServed() << " commands" << std::endl;
    return 0;
}
