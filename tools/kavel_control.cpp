// The controller daemon: builds the instrument from its configuration file and serves
// the command socket until a close request, SIGTERM, SIGINT or SIGHUP.
#include "camac/LineLock.h"
#include "camac/LockFile.h"
#include "control/KAVELControl.h"
#include "control/KAVELServer.h"
#include "control/RequestLog.h"
#include "platform/PciBus.h"
#include "platform/PortIO.h"
#include "sim/ParallelCardModel.h"
#include "sim/ParallelCrate.h"
#include "sim/TrumpPCIModel.h"
#include "sim/VirtualCrate.h"
#include "tools/ProgramOptions.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const DEFAULT_SOCKET = "/run/kavel/control.sock";

const char* const USAGE = "usage: kavel_control CONFIG [options]\n"
                          "  CONFIG             the controller configuration file\n"
                          "  --socket PATH      the command socket (default /run/kavel/control.sock)\n"
                          "  --socket-mode MODE its permission bits in octal (default 0660: owner and group)\n"
                          "  --backlog N        connections that may wait while one is served (default 8)\n"
                          "  --client-timeout S a client silent for S seconds is dropped (default 10)\n"
                          "  --save             at a clean end, write the configuration back to CONFIG;\n"
                          "                     refused at start when CONFIG could not be written back\n"
                          "  --verbose          log every request and its reply, not only the refused ones\n"
                          "  --simulate         parallel crates and analyser cards are simulated in this process;\n"
                          "                     serial crates come from kavel_sim\n"
                          "  --help             this text\n"
                          "Requests are served one at a time until \" CLOSE\", SIGTERM, SIGINT or SIGHUP; a moving\n"
                          "motor and a running count are then stopped and the socket removed. Before anything is\n"
                          "built the socket is set up and every crate's line and parallel card taken (lock files\n"
                          "in /run/lock, a lock on each serial device); a socket where a server listens, or a line\n"
                          "or card another program holds, is refused. Exit status: 0 clean end, 1 the\n"
                          "configuration, the socket or a lock failed, 2 wrong usage. The error stream logs each\n"
                          "refused request and why, and each move's start and end, one line each. The requests\n"
                          "are listed in docs/protocol.md and by the request help.\n";

struct Settings {
    std::string config;
    std::string socket = DEFAULT_SOCKET;
    mode_t mode = KAVELServer::DEFAULT_MODE;
    long backlog = 8;
    std::chrono::milliseconds clientTimeout = KAVELServer::DEFAULT_CLIENT_TIMEOUT;
    bool save = false;
    bool simulate = false;
    bool verbose = false;
};

// 0 to go on, -1 after --help, else the exit status.
int parse(int argc, char** argv, Settings& s)
{
    const auto take = [&s](const std::string& arg, bool hasValue, const std::string& value) {
        long n = 0;
        double d = 0;
        if (arg == "--save") {
            s.save = true;
            return 1;
        }
        if (arg == "--simulate") {
            s.simulate = true;
            return 1;
        }
        if (arg == "--verbose") {
            s.verbose = true;
            return 1;
        }
        if (arg.rfind("--", 0) != 0 && s.config.empty()) {
            s.config = arg;
            return 1;
        }
        if (arg == "--socket" && hasValue && !value.empty()) {
            s.socket = value;
        } else if (arg == "--socket-mode" && hasValue && parseInteger(value, 0, 0777, n, 8)) {
            s.mode = static_cast<mode_t>(n);
        } else if (arg == "--backlog" && hasValue && parseInteger(value, 1, 4096, n)) {
            s.backlog = n;
        } else if (arg == "--client-timeout" && hasValue && parseNumber(value, d) && d > 0 && d <= 3600) {
            s.clientTimeout = std::chrono::milliseconds(static_cast<long long>(d * 1000 + 0.5));
        } else {
            return 0;
        }
        return 2;
    };
    if (const int status = takeArguments(argc, argv, "kavel_control", USAGE, take); status != 0)
        return status;
    if (s.config.empty()) {
        std::cerr << "ERROR (kavel_control): name the configuration file\n" << USAGE;
        return 2;
    }
    return 0;
}

// The hardware in the PC for --simulate: behind each PCAM line's port an interface card
// with a crate of each crate number the lines name there (crate 2 as the instrument's
// parallel crate with its Harwell motor, any other as the scan tool's crate), and an
// analyser card for each PSDCOUNTER line's serial number. The crates run on the steady
// clock.
class Simulation {
public:
    Simulation()
    {
        platform::PortIO::use(platform::PortIO::Backend::Simulated);
        platform::PciBus::use(platform::PciBus::Backend::Simulated);
    }
    ~Simulation()
    {
        running = false;
        if (clock.joinable())
            clock.join();
        for (auto& [port, card] : cards)
            platform::PortIO::detach(*card);
    }
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    bool build(std::ifstream& config)
    {
        std::string line;
        while (std::getline(config, line)) {
            std::istringstream fields(line);
            std::string keyword, id;
            fields >> keyword >> id;
            if (keyword == "PCAM") {
                unsigned port = 0, crate = 0;
                fields >> std::hex >> port >> std::dec >> crate;
                if (!addCrate(port, crate))
                    return false;
            } else if (keyword == "PSDCOUNTER") {
                int channels = 0, low = 0, high = 0, serial = 0;
                char gate = 0;
                double delay = 0;
                fields >> channels >> low >> high >> gate >> delay >> serial;
                if (!addAnalyser(serial))
                    return false;
            }
        }
        config.clear();
        config.seekg(0);
        running = true;
        clock = std::thread([this] { tick(); });
        return true;
    }

private:
    bool addCrate(unsigned port, unsigned crate)
    {
        if (crate < 1 || crate > sim::ParallelCardModel::MAX_CRATES) {
            std::cerr << "ERROR (kavel_control): no simulated crate " << crate << " on a parallel card" << std::endl;
            return false;
        }
        sim::CrateModel* model = nullptr;
        if (crate == sim::ParallelCrate::CRATE) {
            parallelCrates.push_back(std::make_unique<sim::ParallelCrate>());
            model = &parallelCrates.back()->crate();
        } else {
            virtualCrates.push_back(std::make_unique<sim::VirtualCrate>(virtualCrates.size() + 1, crate));
            model = &virtualCrates.back()->crate();
        }
        models.push_back(model);
        auto found = cards.find(port);
        if (found != cards.end())
            return found->second->addCrate(*model);
        auto card = std::make_unique<sim::ParallelCardModel>(*model);
        if (!platform::PortIO::attach(port, sim::ParallelCardModel::PORTS, *card)) {
            std::cerr << "ERROR (kavel_control): no room for a simulated parallel card at port 0x" << std::hex << port
                      << std::dec << std::endl;
            return false;
        }
        std::cout << "simulated parallel card at port 0x" << std::hex << port << std::dec << ", crate " << crate
                  << std::endl;
        cards.emplace(port, std::move(card));
        return true;
    }

    bool addAnalyser(int serial)
    {
        sim::TrumpPCIModel::Options options;
        options.serialNumber = static_cast<std::uint32_t>(serial);
        analysers.push_back(std::make_unique<sim::TrumpPCIModel>(options));
        const std::uint32_t base = 0xE000 + 0x100 * static_cast<std::uint32_t>(analysers.size() - 1);
        if (!analysers.back()->plugIn(base)) {
            std::cerr << "ERROR (kavel_control): no room for a simulated analyser card" << std::endl;
            return false;
        }
        std::cout << "simulated analyser card " << serial << std::endl;
        return true;
    }

    void tick()
    {
        auto last = std::chrono::steady_clock::now();
        while (running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const auto now = std::chrono::steady_clock::now();
            for (sim::CrateModel* model : models)
                model->advance(now - last);
            last = now;
        }
    }

    // Declared before the cards that keep references to them.
    std::vector<std::unique_ptr<sim::ParallelCrate>> parallelCrates;
    std::vector<std::unique_ptr<sim::VirtualCrate>> virtualCrates;
    std::vector<sim::CrateModel*> models;
    std::map<unsigned, std::unique_ptr<sim::ParallelCardModel>> cards;
    std::vector<std::unique_ptr<sim::TrumpPCIModel>> analysers;
    std::atomic<bool> running{false};
    std::thread clock;
};

// The crates' serial lines and parallel cards the configuration names, taken from its
// text before anything is built, and held for the daemon's life.
class InstrumentLocks {
public:
    // false, with the message, when one of them cannot be had.
    bool take(std::ifstream& config)
    {
        bool ok = true;
        std::string line;
        while (ok && std::getline(config, line)) {
            std::istringstream fields(line);
            std::string keyword, id, where;
            fields >> keyword >> id;
            if (keyword == "SCAM") {
                if (!(fields >> where))
                    where = "camac_serial";
                ok = takeLine(id, where);
            } else if (keyword == "PCAM" && fields >> where) {
                char* end = nullptr;
                const unsigned long port = std::strtoul(where.c_str(), &end, 16);
                ok = *end != '\0' || takeCard(id, static_cast<unsigned>(port));
            }
        }
        config.clear();
        config.seekg(0);
        return ok;
    }

private:
    // Crates on one line, however it is named, share its lock.
    bool takeLine(const std::string& crate, const std::string& device)
    {
        auto lock = std::make_unique<LineLock>(device);
        std::error_code error;
        const std::string real = std::filesystem::canonical(lock->devicePath(), error).string();
        if (!error && lineDevices.count(real) != 0)
            return true;
        switch (lock->acquire()) {
        case LineLock::Result::Locked:
            lines.push_back(std::move(lock));
            if (!error)
                lineDevices.insert(real);
            return true;
        case LineLock::Result::NoDevice:
            return true; // the crate tells, when it cannot open it
        case LineLock::Result::Busy:
            std::cerr << "ERROR (kavel_control): the line " << lock->devicePath() << " of crate " << crate
                      << " is in use by " << lock->holderText() << std::endl;
            return false;
        case LineLock::Result::Failed:
            break;
        }
        std::cerr << "ERROR (kavel_control): cannot lock the line " << lock->devicePath() << " of crate " << crate
                  << ": " << lock->reason() << std::endl;
        return false;
    }

    // Crates on one card share its lock.
    bool takeCard(const std::string& crate, unsigned port)
    {
        if (cards.count(port) != 0)
            return true;
        std::ostringstream name;
        name << "0x" << std::hex << port;
        auto lock = std::make_unique<LockFile>(std::string(LineLock::SYSTEM_LOCK_DIR) + "/LCK..port_" + name.str());
        switch (lock->acquire()) {
        case LockFile::Result::Locked:
            cards.emplace(port, std::move(lock));
            return true;
        case LockFile::Result::Busy:
            std::cerr << "ERROR (kavel_control): the parallel card at port " << name.str() << " of crate " << crate
                      << " is in use by " << lock->holderText() << std::endl;
            return false;
        case LockFile::Result::Failed:
            break;
        }
        std::cerr << "ERROR (kavel_control): cannot lock the parallel card at port " << name.str() << " of crate "
                  << crate << ": " << lock->reason() << std::endl;
        return false;
    }

    std::vector<std::unique_ptr<LineLock>> lines;
    std::set<std::string> lineDevices;
    std::map<unsigned, std::unique_ptr<LockFile>> cards;
};

// The file --save writes back: a link's target.
std::filesystem::path saveTarget(const std::string& config)
{
    std::error_code error;
    std::filesystem::path target = std::filesystem::canonical(config, error);
    return error ? std::filesystem::path(config) : target;
}

// Why the configuration could not be written back at the end, empty when it could: the
// save creates a file beside it and renames that over it, so both are tried now, before
// the operator's changes are made in vain.
std::string saveRefusal(const std::filesystem::path& target)
{
    struct stat file {};
    const bool exists = stat(target.c_str(), &file) == 0;
    if (exists && S_ISDIR(file.st_mode))
        return std::strerror(EISDIR);
    if (exists && access(target.c_str(), W_OK) != 0)
        return std::strerror(errno);
    std::string probe = target.string() + ".XXXXXX";
    const int fd = mkstemp(probe.data());
    if (fd < 0)
        return std::strerror(errno);
    close(fd);
    unlink(probe.c_str());
    // In a sticky directory only the owner of the file or of the directory may replace it.
    struct stat directory {};
    const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : ".";
    if (exists && stat(parent.c_str(), &directory) == 0 && (directory.st_mode & S_ISVTX) && geteuid() != 0 &&
        file.st_uid != geteuid() && directory.st_uid != geteuid())
        return std::strerror(EPERM);
    return "";
}

// Beside the file (a link's target), then renamed over it, so that a failure leaves the
// old file whole.
bool saveConfig(const std::string& config, KAVELControl& control)
{
    const std::filesystem::path target = saveTarget(config);
    std::string temporary = target.string() + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        std::cerr << "ERROR (kavel_control): cannot write beside " << target.string() << ": " << std::strerror(errno)
                  << std::endl;
        return false;
    }
    struct stat info {};
    if (stat(target.c_str(), &info) == 0)
        fchmod(fd, info.st_mode & 07777);
    bool written;
    {
        std::ofstream out(temporary);
        written = control.writeCfgFile(out);
        out.flush();
        written = written && out.good();
    }
    written = written && fsync(fd) == 0;
    close(fd);
    if (!written || std::rename(temporary.c_str(), target.c_str()) != 0) {
        std::cerr << "ERROR (kavel_control): the configuration could not be written back to " << target.string()
                  << std::endl;
        unlink(temporary.c_str());
        return false;
    }
    std::cout << "configuration written back to " << target.string() << std::endl;
    return true;
}

std::atomic<KAVELServer*> serving{nullptr};

void onStopSignal(int)
{
    if (KAVELServer* server = serving.load())
        server->requestStop();
}

} // namespace

int main(int argc, char** argv)
{
    // Installed set-user-id root for the port requests, the daemon is root only around
    // them: its socket, files and everything else belong to the user who runs it.
    if (geteuid() != getuid() && seteuid(getuid()) != 0) {
        std::cerr << "ERROR (kavel_control): cannot give up the effective user id: " << std::strerror(errno)
                  << std::endl;
        return 1;
    }
    Settings settings;
    if (const int status = parse(argc, argv, settings); status != 0)
        return status < 0 ? 0 : status;

    std::ifstream config(settings.config);
    if (!config) {
        std::cerr << "ERROR (kavel_control): cannot read the configuration file " << settings.config << ": "
                  << std::strerror(errno) << std::endl;
        return 1;
    }
    if (settings.save) {
        const std::filesystem::path target = saveTarget(settings.config);
        if (const std::string why = saveRefusal(target); !why.empty()) {
            std::cerr << "ERROR (kavel_control): --save: the configuration file " << target.string()
                      << " cannot be written back: " << why << std::endl;
            return 1;
        }
    }
    // Outlives the controller, whose motors' watchers report to it.
    RequestLog log(std::cerr, settings.verbose, RequestLog::errorStreamIsJournal());
    Positioner::Motor::observer = &log;
    // The socket and the locks come before any hardware: a second daemon must not touch
    // the first one's instrument.
    KAVELServer server(settings.socket, static_cast<std::int32_t>(settings.backlog));
    server.setSocketMode(settings.mode);
    server.setClientTimeout(settings.clientTimeout);
    server.setExchangeObserver(
        [&log](const std::string& request, const std::string& reply) { log.exchanged(request, reply); });
    serving = &server;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // A closed session ends the daemon as safely as SIGTERM.
    sigaction(SIGHUP, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const int listening = server.initsocket(server.socketPath, server.backlog);
    if (listening < 0) {
        std::cerr << "ERROR (kavel_control): the command socket " << settings.socket << " cannot be set up"
                  << std::endl;
        serving = nullptr;
        return 1;
    }
    const auto abandon = [&] {
        close(listening);
        server.removeSocketFile();
        serving = nullptr;
        return 1;
    };
    InstrumentLocks locks;
    if (!locks.take(config))
        return abandon();

    // The simulated hardware outlives the controller built on it.
    std::unique_ptr<Simulation> simulation;
    if (settings.simulate) {
        simulation = std::make_unique<Simulation>();
        if (!simulation->build(config))
            return abandon();
    }
    KAVELControl control;
    // A crate that cannot be reached is said once and does not hold up the others.
    control.fenceDeadCrates = true;
    if (!control.readCfgFile(config)) {
        std::cerr << "ERROR (kavel_control): the configuration file " << settings.config
                  << " has a line that cannot be used" << std::endl;
        return abandon();
    }
    config.close();
    std::cout << "configuration read: " << control.camacs.size() << " crates, " << control.motors.size() << " motors, "
              << control.psdCounters.size() + control.monitorCounters.size() + control.harwellCounters.size() +
                     control.rtcCounters.size()
              << " counters" << std::endl;

    std::cout << "kavel_control ready on " << settings.socket << std::endl;

    int status = 0;
    for (;;) {
        const int result = server.accept_and_close_loop(listening, control);
        if (server.closing || server.stopRequested())
            break;
        // One client's broken connection does not end the instrument's service.
        if (result == 0)
            continue;
        std::cerr << "ERROR (kavel_control): accepting connections failed" << std::endl;
        status = 1;
        break;
    }
    close(listening);
    // Nothing moves or counts on unwatched once the daemon has gone.
    control.CommandIP("stop");
    control.endCounts();
    server.removeSocketFile();
    if (status == 0 && settings.save && !saveConfig(settings.config, control))
        status = 1;
    std::cout << "kavel_control stopped" << std::endl;
    // A late signal finds nothing to stop.
    serving = nullptr;
    return status;
}
