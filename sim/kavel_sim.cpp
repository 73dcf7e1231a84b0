// The virtual instrument: the scan tool's CAMAC crate behind a serial crate controller
// on a pseudo-terminal, reachable through a symbolic link (by default the tool's own
// port, /dev/camac_serial). Motors move and the monitor counts in real time.
#include "sim/LoggerPeer.h"
#include "sim/PyrometerPeer.h"
#include "sim/SerialCrateServer.h"
#include "sim/VirtualCrate.h"

#include <cerrno>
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
                          "                 [--fault-kinds noise,check,lost,error] [--trace]\n"
                          "  --camac-link PATH  symbolic link to the crate's serial line (default /dev/camac_serial)\n"
                          "  --seed N           seed of the monitor's counting noise and of the faults (default 1)\n"
                          "  --line-time        replies take the time of the line's configured baud rate\n"
                          "  --faults RATE      share of replies (0 to 1) spoiled by an injected fault\n"
                          "  --fault-kinds K    which faults: noise before the echo, bad check byte, lost reply,\n"
                          "                     controller error bit (default all)\n"
                          "  --trace            hex dump of every frame on the error stream\n"
                          "  --logger-link PATH     link to the thermometer logger's serial line (576000 baud)\n"
                          "  --pyrometer-link PATH  link to the pyrometer's serial line (address 1, 9600 baud)\n";

struct Settings {
    std::string link = "/dev/camac_serial";
    std::uint32_t seed = 1;
    sim::SerialCrateServer::Options server;
    std::string loggerLink, pyrometerLink;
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

bool parse(int argc, char** argv, Settings& s)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        double number = 0;
        if (arg == "--camac-link" && hasValue) {
            s.link = argv[++i];
        } else if (arg == "--seed" && hasValue && parseNumber(argv[++i], number) && number >= 0 &&
                   number <= 4294967295.0) {
            s.seed = static_cast<std::uint32_t>(number);
        } else if (arg == "--faults" && hasValue && parseNumber(argv[++i], number) && number >= 0 && number <= 1) {
            s.server.faultRate = number;
        } else if (arg == "--fault-kinds" && hasValue && parseKinds(argv[++i], s.server.faults)) {
        } else if (arg == "--line-time") {
            s.server.lineTime = true;
        } else if ((arg == "--logger-link" || arg == "--pyrometer-link") && hasValue && argv[i + 1][0] != '\0') {
            (arg == "--logger-link" ? s.loggerLink : s.pyrometerLink) = argv[++i];
        } else if (arg == "--trace") {
            s.server.trace = true;
        } else {
            return false;
        }
    }
    s.server.seed = s.seed;
    s.server.realTime = true;
    return !s.link.empty();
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

bool makeLink(const std::string& path, const std::string& target)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!isStaleLink(path)) {
            std::cerr << "ERROR (kavel_sim): " << path << " exists and is not a stale link of the virtual instrument"
                      << std::endl;
            return false;
        }
        unlink(path.c_str());
    }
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
    if (!parse(argc, argv, settings)) {
        std::cerr << USAGE;
        return 2;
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

    // The sample-environment instruments on serial lines of their own.
    sim::LinePeer::Options peerOptions;
    peerOptions.seed = settings.seed;
    peerOptions.trace = settings.server.trace;
    sim::LoggerPeer logger(sim::LoggerPeer::Settings{}, peerOptions);
    sim::PyrometerPeer pyrometer(sim::PyrometerPeer::Settings{}, peerOptions);
    const std::pair<sim::LinePeer*, const std::string*> peers[] = {{&logger, &settings.loggerLink},
                                                                   {&pyrometer, &settings.pyrometerLink}};
    bool peersUp = true;
    for (const auto& [peer, link] : peers) {
        if (link->empty() || !peersUp)
            continue;
        peersUp = peer->open() && makeLink(*link, peer->slavePath()) && peer->start();
        if (peersUp)
            std::cout << (peer == &logger ? "thermometer logger" : "pyrometer") << " on " << peer->slavePath() << " as "
                      << *link << std::endl;
    }
    int signal = 0;
    if (peersUp) {
        std::cout << "kavel_sim ready" << std::endl;
        sigwait(&stopSignals, &signal);
    }
    for (const auto& [peer, link] : peers) {
        peer->stop();
        if (!link->empty())
            removeLink(*link, peer->slavePath());
    }
    server.stop();
    removeLink(settings.link, slave);
    if (!peersUp)
        return 1;
    std::cout << "kavel_sim stopped after " << server.framesServed() << " commands" << std::endl;
    return 0;
}
