// The controller daemon: builds the instrument from its configuration file and serves
// the command socket until a close request, SIGTERM or SIGINT.
#include "control/KAVELControl.h"
#include "control/KAVELServer.h"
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
                          "  --simulate         parallel crates and analyser cards are simulated in this process;\n"
                          "                     serial crates come from kavel_sim\n"
                          "  --help             this text\n"
                          "Requests are served one at a time until \" CLOSE\", SIGTERM or SIGINT; a moving motor is\n"
                          "then stopped and the socket removed. Exit status: 0 clean end, 1 the configuration\n"
                          "or the socket failed, 2 wrong usage.\n";

struct Settings {
    std::string config;
    std::string socket = DEFAULT_SOCKET;
    mode_t mode = KAVELServer::DEFAULT_MODE;
    long backlog = 8;
    std::chrono::milliseconds clientTimeout = KAVELServer::DEFAULT_CLIENT_TIMEOUT;
    bool save = false;
    bool simulate = false;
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
    // The simulated hardware outlives the controller built on it.
    std::unique_ptr<Simulation> simulation;
    if (settings.simulate) {
        simulation = std::make_unique<Simulation>();
        if (!simulation->build(config))
            return 1;
    }
    KAVELControl control;
    // A crate that cannot be reached is said once and does not hold up the others.
    control.fenceDeadCrates = true;
    if (!control.readCfgFile(config)) {
        std::cerr << "ERROR (kavel_control): the configuration file " << settings.config
                  << " has a line that cannot be used" << std::endl;
        return 1;
    }
    config.close();
    std::cout << "configuration read: " << control.camacs.size() << " crates, " << control.motors.size() << " motors, "
              << control.psdCounters.size() + control.monitorCounters.size() + control.harwellCounters.size() +
                     control.rtcCounters.size()
              << " counters" << std::endl;

    KAVELServer server(settings.socket, static_cast<std::int32_t>(settings.backlog));
    server.setSocketMode(settings.mode);
    server.setClientTimeout(settings.clientTimeout);
    serving = &server;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const int listening = server.initsocket(server.socketPath, server.backlog);
    if (listening < 0) {
        std::cerr << "ERROR (kavel_control): the command socket " << settings.socket << " cannot be set up"
                  << std::endl;
        serving = nullptr;
        return 1;
    }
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
    // Nothing moves on unwatched once the daemon has gone.
    control.CommandIP("stop");
    server.removeSocketFile();
    if (status == 0 && settings.save && !saveConfig(settings.config, control))
        status = 1;
    std::cout << "kavel_control stopped" << std::endl;
    // A late signal finds nothing to stop.
    serving = nullptr;
    return status;
}
