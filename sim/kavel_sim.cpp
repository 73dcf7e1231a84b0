// The virtual instrument: the scan tool's CAMAC crate behind a serial crate controller
// on a pseudo-terminal, reachable through a symbolic link (by default the tool's own
// port, /dev/camac_serial). Motors move and the monitor counts in real time.
#include "sim/SerialCrateServer.h"
#include "sim/VirtualCrate.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const USAGE = "usage: kavel_sim [--camac-link PATH] [--seed N] [--line-time] [--faults RATE]\n"
                          "                 [--fault-kinds noise,check,lost,error] [--trace] [--help]\n"
                          "The virtual instrument: the scan tool's CAMAC crate behind a serial crate controller on a\n"
                          "pseudo-terminal, until SIGINT or SIGTERM.\n"
                          "  --camac-link PATH  symbolic link to the crate's serial line (default /dev/camac_serial)\n"
                          "  --seed N           seed of the monitor's counting noise and of the faults (default 1)\n"
                          "  --line-time        replies take the time of the line's configured baud rate\n"
                          "  --faults RATE      share of replies (0 to 1) spoiled by an injected fault\n"
                          "  --fault-kinds K    which faults: noise before the echo, bad check byte, lost reply,\n"
                          "                     controller error bit (default all)\n"
                          "  --trace            hex dump of every frame on the error stream\n"
                          "  --help             this text\n";

struct Settings {
    std::string link = "/dev/camac_serial";
    std::uint32_t seed = 1;
    sim::SerialCrateServer::Options server;
    bool help = false;
};

bool parseNumber(const char* text, double& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0';
}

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
        else
            return false;
    }
    return kinds != 0;
}

// One entry per option; those with a value say what they accept.
struct Option {
    const char* name;
    const char* accepts; // null: the option takes no value
    bool (*apply)(const char* value, Settings& s);
};

const Option OPTIONS[] = {
    {"--camac-link", "a path",
     [](const char* v, Settings& s) {
         s.link = v;
         return !s.link.empty();
     }},
    {"--seed", "a whole number from 0 to 4294967295",
     [](const char* v, Settings& s) {
         double n = 0;
         if (!parseNumber(v, n) || n < 0 || n > 4294967295.0 || n != std::floor(n))
             return false;
         s.seed = static_cast<std::uint32_t>(n);
         return true;
     }},
    {"--faults", "a number from 0 to 1",
     [](const char* v, Settings& s) {
         double n = 0;
         if (!parseNumber(v, n) || !(n >= 0 && n <= 1))
             return false;
         s.server.faultRate = n;
         return true;
     }},
    {"--fault-kinds", "a comma-separated list of noise, check, lost and error",
     [](const char* v, Settings& s) { return parseKinds(v, s.server.faults); }},
    {"--line-time", nullptr,
     [](const char*, Settings& s) {
         s.server.lineTime = true;
         return true;
     }},
    {"--trace", nullptr,
     [](const char*, Settings& s) {
         s.server.trace = true;
         return true;
     }},
    {"--help", nullptr,
     [](const char*, Settings& s) {
         s.help = true;
         return true;
     }},
};

// False with a message that names the option and what it accepts.
bool parse(int argc, char** argv, Settings& s)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const Option* option = nullptr;
        for (const Option& o : OPTIONS)
            if (arg == o.name)
                option = &o;
        if (!option) {
            std::cerr << "kavel_sim: unknown option " << arg << "\n" << USAGE;
            return false;
        }
        const char* value = nullptr;
        if (option->accepts) {
            if (i + 1 >= argc) {
                std::cerr << "kavel_sim: " << arg << " needs a value: " << option->accepts << std::endl;
                return false;
            }
            value = argv[++i];
        }
        if (!option->apply(value, s)) {
            std::cerr << "kavel_sim: " << arg << " " << value << ": expects " << option->accepts << std::endl;
            return false;
        }
    }
    s.server.seed = s.seed;
    s.server.realTime = true;
    return true;
}

// A link we may replace: a symbolic link into /dev/pts whose pty is gone, left behind
// by a virtual instrument that was killed. Anything else is not ours.
bool isStaleLink(const std::string& path)
{
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    struct stat st {};
    return std::strncmp(target, "/dev/pts/", 9) == 0 && stat(target, &st) != 0;
}

// Checked before the pty is taken: the pty of a killed instrument may be the very one
// the new instrument gets, and its link would then no longer look stale.
bool freeLinkPath(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return true;
    if (!isStaleLink(path)) {
        std::cerr << "ERROR (kavel_sim): " << path << " exists and is not a stale link of the virtual instrument"
                  << std::endl;
        return false;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        std::cerr << "ERROR (kavel_sim): cannot remove the stale link " << path << ": " << std::strerror(errno)
                  << std::endl;
        return false;
    }
    return true;
}

bool makeLink(const std::string& path, const std::string& target)
{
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
    if (n > 0 && target == std::string(current, static_cast<std::size_t>(n)))
        unlink(path.c_str());
}

// The operator's view of the instrument: air and motor power as they change.
void logOutputs(std::uint32_t before, std::uint32_t now)
{
    const std::uint32_t air = sim::InstrumentMechanics::AIR_VALVES;
    if ((before & air) != (now & air) && ((now & air) == air || (now & air) == 0))
        std::cout << ((now & air) ? "air on" : "air off") << std::endl;
    for (const auto& motor : sim::InstrumentMechanics::scanToolMotors()) {
        const std::uint32_t bit = 1u << (15 + motor.unit);
        if ((before & bit) != (now & bit))
            std::cout << "power " << motor.name << ((now & bit) ? " on" : " off") << std::endl;
    }
}

} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    if (!parse(argc, argv, settings))
        return 2;
    if (settings.help) {
        std::cout << USAGE;
        return 0;
    }
    // The signals end the service; they are taken synchronously below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    sim::VirtualCrate instrument(settings.seed);
    instrument.setOutputObserver([last = std::uint32_t{0}](std::uint32_t outputs) mutable {
        logOutputs(last, outputs);
        last = outputs;
    });
    sim::SerialCrateServer server(instrument.crate(), settings.server);
    if (!freeLinkPath(settings.link))
        return 1;
    if (!server.open()) {
        std::cerr << "ERROR (kavel_sim): no pseudo-terminal available" << std::endl;
        return 1;
    }
    const std::string slave = server.slavePath();
    if (!makeLink(settings.link, slave))
        return 1;
    if (!server.start()) {
        removeLink(settings.link, slave);
        std::cerr << "ERROR (kavel_sim): the crate controller did not start" << std::endl;
        return 1;
    }
    std::cout << "virtual crate 1 on " << slave << " as " << settings.link << std::endl;
    std::cout << "kavel_sim ready" << std::endl;

    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
    removeLink(settings.link, slave);
    std::cout << "kavel_sim stopped after " << server.framesServed() << " commands" << std::endl;
    return 0;
}
