// A detector acquisition from the console: sets the MCPD modules up, acquires for a
// time or until interrupted, printing the event rate once a second, and writes one
// raw file per active tube.
#include "mesy/DiscriminatedHistograms.h"
#include "mesy/MesyCommand.h"
#include "mesy/RotationHistograms.h"
#include "mesy/ViveRERCWSteadySample.h"
#include "mesy/ViveRERKAVELPowderGatedByMonitorPulse.h"
#include "platform/Pause.h"
#include "tools/ProgramOptions.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const USAGE =
    "usage: kavel_detector --module ID@HOST:PORT [--module ...] --variant steady|fixed|gated|rotation\n"
    "                      [variant options] [--time S] [--out DIR] [--name BASE]\n"
    "  --module ID@HOST:PORT  an MCPD module: its id (0 to 255), IPv4 address and UDP port;\n"
    "                         once per module; the lowest id is the timing master\n"
    "  --variant V      steady: a position x amplitude matrix per tube\n"
    "                   fixed: a position and an amplitude spectrum per tube\n"
    "                   gated: steady, counting only while the monitor pulse parameter\n"
    "                          reads 1 (one module, id 0)\n"
    "                   rotation: position spectra per rotation-angle bin\n"
    "  --tubes LIST     active tubes of every module, as 0-7,12 (default 0-63)\n"
    "  --window LOW:HIGH  the amplitude window of every tube (default 0:1023)\n"
    "  --gate-source N  gated: the header parameter source of the monitor pulse, 0 to 8 (default 0)\n"
    "  --bins N         rotation: angle bins per rotation (default 36)\n"
    "  --rotation-cell MODULE:CELL  rotation: the input cell of the rotation pulse, 0 to 5 (default 0:4)\n"
    "  --rotation-buffer N  rotation: events kept between two pulses (default 1000000)\n"
    "  --time S         acquire S seconds (default: until SIGINT or SIGTERM)\n"
    "  --out DIR        the directory of the raw files (default .)\n"
    "  --name BASE      raw files BASE_raw<N>.dat, one per active tube (default detector)\n"
    "  --local IP       the local address of the command socket (default any)\n"
    "  --data-port P    the local UDP port of the data socket (default any free port)\n";

constexpr int DATA_TIMEOUT_MS = 100;

struct Module {
    int id;
    std::string host;
    int port;
};

struct Settings {
    std::vector<Module> modules;
    std::string variant;
    std::array<bool, 64> tubes{};
    std::array<int, 2> window{0, 1023};
    long gateSource = 0;
    long bins = 36;
    std::array<int, 2> rotationCell{0, 4};
    long rotationBuffer = 1000000;
    long seconds = -1;
    std::string out = ".";
    std::string name = "detector";
    std::string local;
    long dataPort = 0;
};

// "A:B" with both parts in low..high.
bool parsePair(const std::string& text, char separator, long low, long high, std::array<int, 2>& pair)
{
    const auto at = text.find(separator);
    long a = 0, b = 0;
    if (at == std::string::npos || !parseInteger(text.substr(0, at), low, high, a) ||
        !parseInteger(text.substr(at + 1), low, high, b))
        return false;
    pair = {static_cast<int>(a), static_cast<int>(b)};
    return true;
}

bool parseModule(const std::string& text, Module& module)
{
    const auto at = text.find('@');
    const auto colon = text.rfind(':');
    if (at == std::string::npos || colon == std::string::npos || colon < at)
        return false;
    long id = 0, port = 0;
    module.host = text.substr(at + 1, colon - at - 1);
    in_addr address{};
    if (!parseInteger(text.substr(0, at), 0, 255, id) || !parseInteger(text.substr(colon + 1), 1, 65535, port) ||
        inet_pton(AF_INET, module.host.c_str(), &address) != 1)
        return false;
    module.id = static_cast<int>(id);
    module.port = static_cast<int>(port);
    return true;
}

bool parseTubes(const std::string& text, std::array<bool, 64>& tubes)
{
    tubes.fill(false);
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        std::array<int, 2> range{};
        long one = 0;
        if (parseInteger(item, 0, 63, one))
            range = {static_cast<int>(one), static_cast<int>(one)};
        else if (!parsePair(item, '-', 0, 63, range) || range[0] > range[1])
            return false;
        for (int t = range[0]; t <= range[1]; ++t)
            tubes[t] = true;
    }
    return !text.empty() && text.back() != ',';
}

// 0 parsed, 1 help, 2 usage error.
int parse(int argc, char** argv, Settings& s)
{
    s.tubes.fill(true);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
            return 1;
        if (i + 1 >= argc)
            return 2;
        const std::string value = argv[++i];
        bool ok = true;
        std::array<int, 2> pair{};
        if (arg == "--module") {
            Module module;
            ok = parseModule(value, module);
            for (const auto& m : s.modules)
                ok = ok && m.id != module.id;
            s.modules.push_back(module);
        } else if (arg == "--variant") {
            s.variant = value;
            ok = value == "steady" || value == "fixed" || value == "gated" || value == "rotation";
        } else if (arg == "--tubes") {
            ok = parseTubes(value, s.tubes);
        } else if (arg == "--window") {
            ok = parsePair(value, ':', 0, 1023, pair) && pair[0] <= pair[1];
            s.window = pair;
        } else if (arg == "--gate-source") {
            ok = parseInteger(value, 0, 8, s.gateSource);
        } else if (arg == "--bins") {
            ok = parseInteger(value, 1, 1000000, s.bins);
        } else if (arg == "--rotation-cell") {
            ok = parsePair(value, ':', 0, 255, s.rotationCell) && s.rotationCell[1] <= 5;
        } else if (arg == "--rotation-buffer") {
            ok = parseInteger(value, 1, 1000000000, s.rotationBuffer);
        } else if (arg == "--time") {
            ok = parseInteger(value, 0, 100000000, s.seconds);
        } else if (arg == "--out") {
            s.out = value;
        } else if (arg == "--name") {
            s.name = value;
            ok = !value.empty() && value.find('/') == std::string::npos;
        } else if (arg == "--local") {
            in_addr address{};
            s.local = value;
            ok = inet_pton(AF_INET, value.c_str(), &address) == 1;
        } else if (arg == "--data-port") {
            ok = parseInteger(value, 1, 65535, s.dataPort);
        } else {
            ok = false;
        }
        if (!ok)
            return 2;
    }
    return s.modules.empty() || s.variant.empty() ? 2 : 0;
}

volatile std::sig_atomic_t interrupted = 0;

void onSignal(int)
{
    interrupted = 1;
}

std::string named(const Module& m)
{
    return "the module " + std::to_string(m.id) + " at " + m.host + ":" + std::to_string(m.port);
}

struct Tables {
    Mesy::ViveRER::ActiveTable active;
    Mesy::ViveRER::SourceTable sources;
    Mesy::ViveRER::CellTable cells;
    std::vector<std::array<int, 2>> windows;
};

Tables tables(const Settings& s, int modules)
{
    Tables t;
    t.active.resize(static_cast<std::size_t>(modules));
    for (const auto& m : s.modules)
        for (int tube = 0; tube < 64; ++tube)
            t.active[m.id][tube / 8][tube % 8] = s.tubes[tube];
    const std::size_t tubes =
        s.modules.size() * static_cast<std::size_t>(std::count(s.tubes.begin(), s.tubes.end(), true));
    t.windows.assign(tubes, s.window);
    const Mesy::PARAMETER_SRC u = Mesy::PARAMETER_UNUSED;
    t.sources.assign(t.active.size(), {u, u, u, u});
    t.cells.resize(t.active.size());
    if (s.variant == "gated")
        t.sources[0][0] = static_cast<Mesy::PARAMETER_SRC>(s.gateSource);
    if (s.variant == "rotation") {
        const auto cell = static_cast<Mesy::INPUT_TYP>(s.rotationCell[1]);
        auto& pulse = t.cells[s.rotationCell[0]];
        if (cell == Mesy::INPUT_REAR_DIGITAL_0 || cell == Mesy::INPUT_REAR_DIGITAL_1)
            pulse.SetEachRearDigitEdge(cell, cell == Mesy::INPUT_REAR_DIGITAL_0);
        else
            pulse.SetEachEdge(cell);
    }
    return t;
}

std::unique_ptr<Mesy::ViveRER> buildStore(const Settings& s, const Tables& t, const std::string& name)
{
    if (s.variant == "steady")
        return std::make_unique<Mesy::ViveRERCWSteadySample>(t.active, t.sources, t.cells, t.windows, name);
    if (s.variant == "fixed")
        return std::make_unique<Mesy::DiscriminatedHistograms>(t.active, t.sources, t.cells, t.windows, name);
    if (s.variant == "gated")
        return std::make_unique<Mesy::ViveRERKAVELPowderGatedByMonitorPulse>(t.active, t.windows, t.sources[0][0], 0,
                                                                             name, true, 0);
    return std::make_unique<Mesy::RotationHistograms>(t.active, t.sources, t.cells, t.windows, static_cast<int>(s.bins),
                                                      s.rotationCell, name, static_cast<int>(s.rotationBuffer));
}

int run(const Settings& s)
{
    int modules = 0;
    for (const auto& m : s.modules)
        modules = std::max(modules, m.id + 1);
    if (s.variant == "gated" && (s.modules.size() != 1 || s.modules[0].id != 0)) {
        std::cerr << "ERROR (kavel_detector): the gated variant serves exactly one module, with id 0" << std::endl;
        return 2;
    }
    if (s.variant == "rotation" &&
        (s.rotationCell[0] >= modules || std::none_of(s.modules.begin(), s.modules.end(),
                                                      [&](const Module& m) { return m.id == s.rotationCell[0]; }))) {
        std::cerr << "ERROR (kavel_detector): the rotation cell's module " << s.rotationCell[0] << " is not given"
                  << std::endl;
        return 2;
    }
    std::error_code error;
    std::filesystem::create_directories(s.out, error);
    if (!std::filesystem::is_directory(s.out)) {
        std::cerr << "ERROR (kavel_detector): cannot use the directory " << s.out << std::endl;
        return 1;
    }

    std::vector<std::string> ips;
    std::vector<int> ports, ids;
    for (const auto& m : s.modules) {
        ips.push_back(m.host);
        ports.push_back(m.port);
        ids.push_back(m.id);
    }
    UDPClient client(0, s.local, ips, ports, ids);
    UDPServerTimeOut data(static_cast<int>(s.dataPort), ips, ports, ids, DATA_TIMEOUT_MS);
    if (client.GetLocalPort() == 0 || data.GetLocalPort() == 0) {
        std::cerr << "ERROR (kavel_detector): cannot open the command and data sockets" << std::endl;
        return 1;
    }
    const Tables t = tables(s, modules);
    std::vector<unsigned char> mcpds(ids.begin(), ids.end());
    std::vector<unsigned char> mpsds{0, 1, 2, 3, 4, 5, 6, 7};
    const auto master = static_cast<unsigned char>(*std::min_element(ids.begin(), ids.end()));
    {
        // The set-up runs against the same tables without tubes, so that a module
        // that fails leaves no raw files behind.
        Mesy::DiscriminatedHistograms setup(Mesy::ViveRER::ActiveTable(t.active.size()), t.sources, t.cells, {}, "");
        Mesy::MesyCommand command(client, data, setup, mcpds, mpsds, master);
        for (const auto& m : s.modules) {
            std::string version, fpga;
            std::array<bool, 8> present{};
            const auto id = static_cast<unsigned char>(m.id);
            if (!command.MCPDGenGetAbout(version, fpga, present, id)) {
                std::cerr << "ERROR (kavel_detector): " << named(m) << " does not answer" << std::endl;
                return 1;
            }
            if (!command.SetupModule(id)) {
                std::cerr << "ERROR (kavel_detector): " << named(m) << " refused its set-up" << std::endl;
                return 1;
            }
            std::cout << "module " << m.id << " at " << m.host << ":" << m.port << ": firmware " << version << ", FPGA "
                      << fpga << ", MPSDs";
            for (int i = 0; i < 8; ++i)
                if (present[i])
                    std::cout << " " << i;
            std::cout << std::endl;
        }
    }
    const std::string name = (std::filesystem::path(s.out) / s.name).string();
    auto store = buildStore(s, t, name);
    auto command = std::make_unique<Mesy::MesyCommand>(client, data, *store, mcpds, mpsds, master);

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    if (!command->MCPDDAQStart()) {
        std::cerr << "ERROR (kavel_detector): the master module " << int{master} << " did not start the acquisition"
                  << std::endl;
        return 1;
    }

    using platform::Pause;
    using namespace std::chrono_literals;
    const auto& counts = command->GetDecoder();
    const auto begin = Pause::now();
    auto lastTick = begin;
    std::uint64_t lastEvents = 0;
    long elapsed = 0;
    while (!interrupted && (s.seconds < 0 || elapsed < s.seconds)) {
        Pause::sleep(50ms);
        const auto now = Pause::now();
        if (now - lastTick < 1s)
            continue;
        const double span = std::chrono::duration<double>(now - lastTick).count();
        const std::uint64_t events = counts.neutronEvents();
        ++elapsed;
        std::cout << elapsed << " s: " << static_cast<std::uint64_t>((events - lastEvents) / span + 0.5)
                  << " events/s, " << counts.lostBuffers() << " lost buffers" << std::endl;
        lastTick += 1s;
        lastEvents = events;
    }
    const double seconds = std::chrono::duration<double>(Pause::now() - begin).count();
    int status = 0;
    if (!command->MCPDDAQStop()) {
        std::cerr << "WARNING (kavel_detector): the master module " << int{master} << " did not confirm the stop"
                  << std::endl;
        status = 1;
    }
    // The receive thread ends with the command object, before the store goes.
    const std::uint64_t neutrons = counts.neutronEvents(), triggers = counts.triggerEvents(),
                        buffers = counts.buffers(), lost = counts.lostBuffers(), foreign = counts.foreignDatagrams(),
                        ignored = counts.ignoredBuffers();
    command.reset();
    std::cout << "acquired " << neutrons << " neutron events and " << triggers << " trigger events in " << buffers
              << " buffers over " << std::fixed << std::setprecision(1) << seconds << " s; " << lost
              << " lost buffers, " << ignored << " buffers not decoded, " << foreign
              << " datagrams from elsewhere dropped" << std::endl;
    const std::uint32_t tubes = store->GetActiveCount();
    store.reset();
    for (std::uint32_t t = 1; t <= tubes; ++t) {
        if (!std::filesystem::exists(name + "_raw" + std::to_string(t) + ".dat"))
            return 1;
    }
    if (tubes > 0)
        std::cout << "raw files: " << name << "_raw1.dat to " << name << "_raw" << tubes << ".dat" << std::endl;
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    return runProgram(argc, argv, USAGE, parse, run);
}
