// A detector acquisition from the console: sets the MCPD modules up, acquires for a
// time or until interrupted, printing the event rate once a second, and writes one
// raw file per active tube.
#include "mesy/DataBuffer.h"
#include "mesy/DiscriminatedHistograms.h"
#include "mesy/EventFileWriter.h"
#include "mesy/MesyCommand.h"
#include "mesy/RotationHistograms.h"
#include "mesy/ViveRERCWSteadySample.h"
#include "mesy/ViveRERKAVELPowderGatedByMonitorPulse.h"
#include "platform/Pause.h"
#include "tools/ProgramOptions.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Reads the options into Settings and rejects combinations that contradict each other or the
// variant. run then settles the raw-file directory and the optional event file before any module
// is touched. It binds the command and data sockets, queries and sets up each module, builds the
// histogram store of the chosen variant and starts the acquisition on the lowest-id module. Once a
// second it prints rates until the time runs out or a signal sets interrupted. After the stop it
// reads the decoder's figures before the command object goes, then finishes the event file and
// writes the raw files. tables() builds the active, source and cell tables that the set-up store,
// the acquisition store and the event file header all share.
const char* const USAGE =
    "usage: kavel_detector --module ID@HOST:PORT [--module ...] --variant steady|fixed|gated|rotation\n"
    "                      [variant options] [--time S] [--out DIR] [--name BASE] [--overwrite]\n"
    "  --module ID@HOST:PORT  an MCPD module: its id (0 to 255), IPv4 address and UDP port;\n"
    "                         once per module; the lowest id is the timing master\n"
    "  --variant V      steady: a position x amplitude matrix per tube\n"
    "                   fixed: a position and an amplitude spectrum per tube\n"
    "                   gated: steady, counting only while the monitor pulse parameter\n"
    "                          reads 1 (one module, id 0)\n"
    "                   rotation: position spectra per rotation-angle bin\n"
    "  --tubes LIST     active tubes of every module, as 0-7,12 (default 0-63)\n"
    "  --window LOW:HIGH  the amplitude window of every tube (default 0:1023)\n"
    "  --gate-source N  gated: the header parameter source of the monitor pulse, 0 to 8\n"
    "                   (default 4: rear input 0, where the instrument's monitor pulse is wired)\n"
    "  --bins N         rotation: angle bins per rotation (default 36)\n"
    "  --rotation-cell MODULE:CELL  rotation: the input cell of the rotation pulse, 0 to 5 (default 0:4)\n"
    "  --rotation-buffer N  rotation: events kept between two pulses (default 1000000)\n"
    "  --time S         acquire S seconds (default: until SIGINT or SIGTERM)\n"
    "  --out DIR        the directory of the raw files (default .)\n"
    "  --name BASE      raw files BASE_raw<N>.dat, one per active tube (default detector)\n"
    "  --overwrite      replace the raw files of an earlier run of the same name; without it\n"
    "                   such files end the program before the start\n"
    "  --local IP       the local address of the command socket (default any)\n"
    "  --data-port P    the local UDP port of the data socket (default any free port)\n"
    "  --receive-buffer BYTES  the data socket's receive buffer to ask for (default 4194304)\n"
    "  --events FILE    also every neutron event of the run to FILE, a NeXus file (HDF5),\n"
    "                   written while acquiring; --overwrite replaces an earlier one\n";

// The last argument of the data socket UDPServerTimeOut; the name gives the unit as milliseconds.
constexpr int DATA_TIMEOUT_MS = 100;

// One --module as parsed. id indexes every per-module table, so those tables are sized to the
// highest id plus one.
struct Module {
    int id;
    std::string host;
    int port;
};

// The defaults match the usage text, except tubes: parse fills it with true before reading the
// options.
struct Settings {
    std::vector<Module> modules;
    std::string variant;
    // Index t is MPSD t / 8, channel t % 8, as tables() and listRawFiles split it.
    std::array<bool, 64> tubes{};
    std::array<int, 2> window{0, 1023};
    // The virtual instrument and the instrument wire the monitor pulse to rear input 0.
    long gateSource = Mesy::PARAMETER_REAR_DIGITAL_0;
    long bins = 36;
    std::array<int, 2> rotationCell{0, 4};
    long rotationBuffer = 1000000;
    // -1 keeps the acquisition loop running until SIGINT or SIGTERM.
    long seconds = -1;
    std::string out = ".";
    std::string name = "detector";
    bool overwrite = false;
    std::string local;
    // 0 is handed to UDPServerTimeOut as the port, which the usage text calls any free port.
    long dataPort = 0;
    long receiveBuffer = UDPServerTimeOut::RECEIVE_BUFFER_BYTES;
    // Empty means no event file; tables() also fills the monitor parameter slots only when this is
    // set.
    std::string events;
};

// The program name that every usage and error helper puts in front of its message.
const char* const PROGRAM = "kavel_detector";

// What each option accepts, as the usage errors name it.
const char* const MODULE = "a module as ID@HOST:PORT, as 0@192.168.168.121:54321";
const char* const MODULE_ID = "a module id from 0 to 255 before the @";
const char* const MODULE_HOST =
    "the module's IPv4 address in dotted decimal between the @ and the : (a host name is not looked up)";
const char* const MODULE_PORT = "the module's UDP port, a whole number from 1 to 65535, after the :";
const char* const VARIANT = "one of the variants steady, fixed, gated or rotation";
const char* const TUBES = "tubes of a module, numbers from 0 to 63 (8 MPSDs of 8 tubes) and ranges LOW-HIGH, "
                          "separated by commas, as 0-7,12";
const char* const WINDOW = "an amplitude window LOW:HIGH, both from 0 to 1023, LOW not above HIGH";
const char* const GATE_SOURCE = "a header parameter source, a whole number from 0 to 8 (4: rear input 0)";
const char* const BINS = "angle bins per rotation, a whole number from 1 to 1000000";
const char* const ROTATION_CELL = "MODULE:CELL, a module id from 0 to 255 and an input cell from 0 to 5 "
                                  "(cells 6 and 7 are analog inputs)";
const char* const ROTATION_BUFFER = "events kept between two pulses, a whole number from 1 to 1000000000";
const char* const TIME = "whole seconds from 0 to 100000000";
const char* const OUT = "the directory of the raw files";
const char* const NAME = "a base name of the raw files, not empty and without /";
const char* const LOCAL = "a local IPv4 address in dotted decimal";
const char* const DATA_PORT = "a UDP port, a whole number from 1 to 65535";
const char* const RECEIVE_BUFFER = "bytes, a whole number from 1024 to 1073741824";
const char* const EVENTS = "the path of the NeXus event file to write";

// "A:B" with both parts in low..high.
bool parsePair(const std::string& text, char separator, long low, long high, std::array<int, 2>& pair)
{
    // Splits at the first separator and checks both parts against the same range, so "3:7" with
    // 0..1023 gives {3, 7}. The order of the two parts is left to the callers.
    const auto at = text.find(separator);
    long a = 0, b = 0;
    if (at == std::string::npos || !parseInteger(text.substr(0, at), low, high, a) ||
        !parseInteger(text.substr(at + 1), low, high, b))
        return false;
    // The pair is written only on success, so a rejected value leaves the earlier one in place.
    pair = {static_cast<int>(a), static_cast<int>(b)};
    return true;
}

// Answers what the text lacks to be a module, nullptr when it is one.
const char* parseModule(const std::string& text, Module& module)
{
    const auto at = text.find('@');
    const auto colon = text.rfind(':');
    if (at == std::string::npos || colon == std::string::npos || colon < at)
        return MODULE;
    long id = 0, port = 0;
    // The host is stored before it is checked. The caller throws the module away on any failure,
    // so that is harmless. The id, host and port are checked in that order, and the first fault
    // found is the one reported.
    module.host = text.substr(at + 1, colon - at - 1);
    in_addr address{};
    if (!parseInteger(text.substr(0, at), 0, 255, id))
        return MODULE_ID;
    if (inet_pton(AF_INET, module.host.c_str(), &address) != 1)
        return MODULE_HOST;
    if (!parseInteger(text.substr(colon + 1), 1, 65535, port))
        return MODULE_PORT;
    module.id = static_cast<int>(id);
    module.port = static_cast<int>(port);
    return nullptr;
}

// Clears every tube first, so the list replaces the default rather than adding to it. Overlapping
// items such as "0-7,3" just set a tube twice.
bool parseTubes(const std::string& text, std::array<bool, 64>& tubes)
{
    tubes.fill(false);
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        std::array<int, 2> range{};
        long one = 0;
        // A plain number is taken as a one-tube range. Otherwise the item must be LOW-HIGH with
        // LOW not above HIGH, so "7-3" fails.
        if (parseInteger(item, 0, 63, one))
            range = {static_cast<int>(one), static_cast<int>(one)};
        else if (!parsePair(item, '-', 0, 63, range) || range[0] > range[1])
            return false;
        for (int t = range[0]; t <= range[1]; ++t)
            tubes[t] = true;
    }
    // getline drops a trailing empty item, so a trailing comma and an empty text are rejected
    // here. An empty text would otherwise leave every tube off.
    return !text.empty() && text.back() != ',';
}

// The usage error of options that are missing or contradict each other or the variant;
// empty when there is none.
std::string contradiction(const Settings& s, const std::vector<std::string>& given)
{
    // given holds the option names that the option helper of parse has seen. --module and
    // --overwrite never enter it and are checked through Settings instead.
    const auto has = [&](const char* option) { return std::find(given.begin(), given.end(), option) != given.end(); };
    if (s.modules.empty())
        return missingOption(PROGRAM, "--module", MODULE);
    if (s.variant.empty())
        return missingOption(PROGRAM, "--variant", VARIANT);
    const std::string variant = "to --variant " + s.variant;
    if (s.variant != "gated" && has("--gate-source"))
        return notApplicable(PROGRAM, "--gate-source", variant + ": only the gated variant has a gate");
    for (const char* option : {"--bins", "--rotation-cell", "--rotation-buffer"})
        if (s.variant != "rotation" && has(option))
            return notApplicable(PROGRAM, option, variant + ": only the rotation variant bins by angle");
    // buildStore gives the gated store only the first source of module 0's row, so any other
    // module layout is refused.
    if (s.variant == "gated" && (s.modules.size() != 1 || s.modules[0].id != 0))
        return usageError(PROGRAM, "the gated variant serves exactly one module, with id 0");
    // tables() indexes the cell table by this module id, and that table has only as many rows as
    // the given ids need, so the id must be one that a --module gave.
    if (s.variant == "rotation" &&
        std::none_of(s.modules.begin(), s.modules.end(), [&](const Module& m) { return m.id == s.rotationCell[0]; }))
        return usageError(PROGRAM, "--rotation-cell names the module " + std::to_string(s.rotationCell[0]) +
                                       ", which no --module gives");
    return {};
}

// 0 parsed, -1 help given, 2 usage error (named on the error stream).
int parse(int argc, char** argv, Settings& s)
{
    // Every tube is active unless --tubes follows, matching the 0-63 default.
    s.tubes.fill(true);
    std::vector<std::string> given;
    // Answers 1 for --overwrite, 2 for --module with its value, 0 for an argument it does not
    // know, and COMPLAINED after printing its own error. The other options answer whatever
    // takeValue gives.
    const auto take = [&](const std::string& arg, bool hasValue, const std::string& value) {
        const auto option = [&](const char* accepts, const std::function<bool()>& taken) {
            // The name is recorded even when its value is later refused, since contradiction only
            // asks whether the option was given.
            given.push_back(arg);
            // The string passed to the check is ignored, because each check reads the captured
            // value directly.
            return takeValue(PROGRAM, arg, hasValue, value, accepts, [&](const std::string&) { return taken(); });
        };
        if (arg == "--overwrite") {
            s.overwrite = true;
            return 1;
        }
        if (arg == "--module") {
            if (!hasValue) {
                std::cerr << missingValue(PROGRAM, arg, MODULE);
                return COMPLAINED;
            }
            Module module;
            if (const char* lacking = parseModule(value, module)) {
                std::cerr << wrongValue(PROGRAM, arg, value, lacking);
                return COMPLAINED;
            }
            // Two ids on one address would share its answers.
            for (const auto& m : s.modules) {
                // The first earlier module that clashes decides the message: if the ids match it
                // names the id, otherwise the host and port.
                if (m.id == module.id || (m.host == module.host && m.port == module.port)) {
                    std::cerr << usageError(PROGRAM, "--module \"" + value +
                                                         "\": " + (m.id == module.id ? "its id" : "its address") +
                                                         " is given twice; each module needs its own id and address");
                    return COMPLAINED;
                }
            }
            s.modules.push_back(module);
            return 2;
        }
        if (arg == "--variant")
            return option(VARIANT, [&] {
                // The variant is stored before it is judged. A wrong value makes the check false,
                // and takeValue reports that.
                s.variant = value;
                return value == "steady" || value == "fixed" || value == "gated" || value == "rotation";
            });
        if (arg == "--tubes")
            return option(TUBES, [&] { return parseTubes(value, s.tubes); });
        if (arg == "--window")
            return option(WINDOW,
                          [&] { return parsePair(value, ':', 0, 1023, s.window) && s.window[0] <= s.window[1]; });
        if (arg == "--gate-source")
            return option(GATE_SOURCE, [&] { return parseInteger(value, 0, 8, s.gateSource); });
        if (arg == "--bins")
            return option(BINS, [&] { return parseInteger(value, 1, 1000000, s.bins); });
        if (arg == "--rotation-cell")
            return option(ROTATION_CELL,
                          [&] { return parsePair(value, ':', 0, 255, s.rotationCell) && s.rotationCell[1] <= 5; });
        if (arg == "--rotation-buffer")
            return option(ROTATION_BUFFER, [&] { return parseInteger(value, 1, 1000000000, s.rotationBuffer); });
        if (arg == "--time")
            return option(TIME, [&] { return parseInteger(value, 0, 100000000, s.seconds); });
        if (arg == "--out")
            return option(OUT, [&] {
                s.out = value;
                return !value.empty();
            });
        if (arg == "--name")
            return option(NAME, [&] {
                s.name = value;
                return !value.empty() && value.find('/') == std::string::npos;
            });
        if (arg == "--local")
            return option(LOCAL, [&] {
                in_addr address{};
                s.local = value;
                return inet_pton(AF_INET, value.c_str(), &address) == 1;
            });
        if (arg == "--data-port")
            return option(DATA_PORT, [&] { return parseInteger(value, 1, 65535, s.dataPort); });
        if (arg == "--receive-buffer")
            return option(RECEIVE_BUFFER, [&] { return parseInteger(value, 1024, 1 << 30, s.receiveBuffer); });
        if (arg == "--events")
            return option(EVENTS, [&] {
                s.events = value;
                return !value.empty();
            });
        return 0;
    };
    // A nonzero status from takeArguments, for help or a usage error, is passed up unchanged.
    if (const int status = takeArguments(argc, argv, PROGRAM, USAGE, take))
        return status;
    const std::string wrong = contradiction(s, given);
    if (wrong.empty())
        return 0;
    // The first contradiction found is printed with the short usage, and the status is the
    // usage-error 2.
    std::cerr << wrong << shortUsage(PROGRAM, USAGE);
    return 2;
}

// The only state the handler touches. The acquisition loop reads it every 50 ms.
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

// modules is the highest id plus one, so ids that no --module names keep default rows. windows
// holds one entry per active tube across the given modules: two modules with tubes 0-7,12 give 2 ×
// 9 = 18.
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
    // Each module gets four header parameter slots, all unused to start with.
    t.sources.assign(t.active.size(), {u, u, u, u});
    t.cells.resize(t.active.size());
    if (s.variant == "gated")
        t.sources[0][0] = static_cast<Mesy::PARAMETER_SRC>(s.gateSource);
    // The event file logs the monitor counters: the unused header parameters carry them.
    for (auto& row : t.sources) {
        int next = Mesy::PARAMETER_MONITOR_0;
        for (auto& slot : row) {
            while (std::find(row.begin(), row.end(), next) != row.end())
                ++next;
            if (s.events.empty() || slot != u || next > Mesy::PARAMETER_MONITOR_3)
                continue;
            slot = static_cast<Mesy::PARAMETER_SRC>(next++);
        }
    }
    if (s.variant == "rotation") {
        // The cell number is cast straight to INPUT_TYP. The two rear digital inputs take
        // SetEachRearDigitEdge, with the flag true only for input 0, and every other cell takes
        // SetEachEdge.
        const auto cell = static_cast<Mesy::INPUT_TYP>(s.rotationCell[1]);
        auto& pulse = t.cells[s.rotationCell[0]];
        if (cell == Mesy::INPUT_REAR_DIGITAL_0 || cell == Mesy::INPUT_REAR_DIGITAL_1)
            pulse.SetEachRearDigitEdge(cell, cell == Mesy::INPUT_REAR_DIGITAL_0);
        else
            pulse.SetEachEdge(cell);
    }
    return t;
}

// Built without a name: the program writes the raw files itself, to learn whether
// they were written.
std::unique_ptr<Mesy::ViveRER> buildStore(const Settings& s, const Tables& t)
{
    // parse accepts only four variants, so the final return serves rotation.
    if (s.variant == "steady")
        return std::make_unique<Mesy::ViveRERCWSteadySample>(t.active, t.sources, t.cells, t.windows, "");
    if (s.variant == "fixed")
        return std::make_unique<Mesy::DiscriminatedHistograms>(t.active, t.sources, t.cells, t.windows, "");
    if (s.variant == "gated")
        return std::make_unique<Mesy::ViveRERKAVELPowderGatedByMonitorPulse>(t.active, t.windows, t.sources[0][0], 0,
                                                                             "", true, 0);
    return std::make_unique<Mesy::RotationHistograms>(t.active, t.sources, t.cells, t.windows, static_cast<int>(s.bins),
                                                      s.rotationCell, "", static_cast<int>(s.rotationBuffer));
}

std::string rawFile(const std::string& base, std::uint32_t number)
{
    // Numbering starts at 1: base "out/detector" and 3 give "out/detector_raw3.dat".
    return base + "_raw" + std::to_string(number) + ".dat";
}

// The number N of a file BASE_rawN.dat, 0 for any other name.
std::uint32_t rawNumber(const std::string& file, const std::string& base)
{
    const std::string head = base + "_raw", tail = ".dat";
    // The name must be strictly longer than the head and tail together, so at least one digit
    // exists, which also makes digits[0] a valid read.
    if (file.size() <= head.size() + tail.size() || file.compare(0, head.size(), head) != 0 ||
        file.compare(file.size() - tail.size(), tail.size(), tail) != 0)
        return 0;
    long number = 0;
    const std::string digits = file.substr(head.size(), file.size() - head.size() - tail.size());
    // A leading zero is refused, so each number has one spelling: "detector_raw12.dat" gives 12,
    // while "detector_raw012.dat" and "detector_raw0.dat" give 0 and are not counted.
    if (digits[0] == '0' || !parseInteger(digits, 1, 1000000000, number))
        return 0;
    return static_cast<std::uint32_t>(number);
}

// The raw files of earlier runs must neither be overwritten unasked nor outlive a
// replacement as a stale part of the set; all this is settled before the modules start.
// Answers the exit status, 0 to go on; stale receives the files a replacement leaves.
int prepareOutput(const Settings& s, std::uint32_t tubes, std::vector<std::string>& stale)
{
    const char* const who = "ERROR (kavel_detector): ";
    std::error_code error;
    // An existing directory is no error for create_directories. A file in the way is caught by the
    // is_directory check below.
    std::filesystem::create_directories(s.out, error);
    if (error) {
        std::cerr << who << "cannot create the directory " << s.out << ": " << error.message() << std::endl;
        return 1;
    }
    if (!std::filesystem::is_directory(s.out, error)) {
        std::cerr << who << s.out << " is not a directory" << std::endl;
        return 1;
    }
    // Permissions alone do not tell: a read-only mount refuses root too.
    std::string probe = (std::filesystem::path(s.out) / ".kavel_detector_XXXXXX").string();
    // mkstemp creates a file of a unique name, which proves the directory is writable. The probe
    // is then closed and deleted.
    const int fd = mkstemp(probe.data());
    if (fd < 0) {
        std::cerr << who << "cannot write into the directory " << s.out << ": " << std::strerror(errno) << std::endl;
        return 1;
    }
    close(fd);
    unlink(probe.c_str());

    std::vector<std::pair<std::uint32_t, std::string>> earlier;
    // Every entry whose name parses as this base's raw file is collected with its number.
    for (const auto& entry : std::filesystem::directory_iterator(s.out, error))
        if (const auto number = rawNumber(entry.path().filename().string(), s.name))
            earlier.emplace_back(number, entry.path().string());
    // Sorting by number puts the lowest-numbered file first, and that is the one the message
    // names.
    std::sort(earlier.begin(), earlier.end());
    if (earlier.empty())
        return 0;
    if (!s.overwrite) {
        std::cerr << who << s.out << " already holds raw files named " << s.name << " (" << earlier.front().second;
        if (earlier.size() > 1)
            std::cerr << " and " << earlier.size() - 1 << " more";
        std::cerr << "); --overwrite replaces them" << std::endl;
        return 1;
    }
    for (const auto& [number, file] : earlier) {
        // Files numbered above this run's tube count will not be overwritten. They are kept for
        // removal once the new files exist: an earlier 20-tube run against 8 tubes now leaves
        // files 9 to 20. The other files will be replaced and must therefore be regular files.
        if (number > tubes)
            stale.push_back(file);
        else if (!std::filesystem::is_regular_file(file, error)) {
            std::cerr << who << "cannot replace " << file << ": it is not a regular file" << std::endl;
            return 1;
        }
    }
    return 0;
}

// Module and tube of each raw file, in the store's dense tube order.
void listRawFiles(const Settings& s, int modules, const std::string& base)
{
    // The count is raised before each use, so the first file is 1. Ids without a --module are
    // skipped, keeping the numbering dense over the given modules only.
    std::uint32_t number = 0;
    for (int m = 0; m < modules; ++m) {
        if (std::none_of(s.modules.begin(), s.modules.end(), [&](const Module& given) { return given.id == m; }))
            continue;
        for (int tube = 0; tube < 64; ++tube)
            if (s.tubes[tube])
                std::cout << "raw file " << rawFile(base, ++number) << ": module " << m << ", tube " << tube
                          << " (MPSD " << tube / 8 << ", channel " << tube % 8 << ")" << std::endl;
    }
}

// Writes the raw files, or, when that fails, keeps the data in a directory of their own
// under the temporary directory. Answers the exit status.
int writeRawFiles(const Settings& s, int modules, Mesy::ViveRER& store, const std::vector<std::string>& stale)
{
    const std::uint32_t tubes = store.GetActiveCount();
    // With no active tube there is nothing to write, and the status is success.
    if (tubes == 0)
        return 0;
    const std::string base = (std::filesystem::path(s.out) / s.name).string();
    std::string why;
    if (store.write_raw_as(base, &why)) {
        std::cout << "raw files: " << rawFile(base, 1) << " to " << rawFile(base, tubes) << std::endl;
        listRawFiles(s, modules, base);
        for (const auto& file : stale) {
            std::error_code error;
            // remove answers false without an error when the file is already gone, and no message
            // is printed then.
            if (std::filesystem::remove(file, error))
                std::cout << "removed " << file << " of an earlier run" << std::endl;
            else if (error)
                std::cerr << "WARNING (kavel_detector): cannot remove " << file
                          << " of an earlier run: " << error.message() << std::endl;
        }
        return 0;
    }
    std::error_code error;
    // The template's trailing X's are replaced by mkdtemp, which creates a fresh directory for the
    // rescued files.
    std::string fallback = (std::filesystem::temp_directory_path(error) / "kavel_detector_XXXXXX").string();
    std::string fallbackWhy;
    if (!error && mkdtemp(fallback.data())) {
        const std::string kept = (std::filesystem::path(fallback) / s.name).string();
        if (store.write_raw_as(kept, &fallbackWhy)) {
            std::cerr << "ERROR (kavel_detector): the raw files were not written (" << why << "); the data are kept in "
                      << rawFile(kept, 1) << " to " << rawFile(kept, tubes) << std::endl;
            listRawFiles(s, modules, kept);
            // The status stays 1 even though the data survived, because they are not where the run
            // was asked to put them.
            return 1;
        }
    } else {
        // The cause is temp_directory_path's error if it failed, and otherwise the errno that
        // mkdtemp set.
        fallbackWhy = "a directory " + fallback + ": " + (error ? error.message() : std::strerror(errno));
    }
    std::cerr << "ERROR (kavel_detector): the raw files were not written (" << why << "), nor kept elsewhere ("
              << fallbackWhy << "): the data are lost" << std::endl;
    return 1;
}

// The figures of the gate: events it let through and its open share of the module time.
void reportGate(const Settings& s, const Mesy::ViveRERKAVELPowderGatedByMonitorPulse& gate,
                const Mesy::DataBufferDecoder::ModuleFigures& module)
{
    std::cout << "gate: " << module.kept << " events accepted";
    // The open share runs from the gate's first time to the module's last buffer time. With no
    // gate seen, or no time between them, no share can be formed.
    const unsigned long until = module.lastTime, from = gate.GetFirstGateTime();
    if (!gate.GateSeen() || until <= from) {
        std::cout << "; too few buffers to tell how long it was open" << std::endl;
        return;
    }
    // An open time of 300 over a span of 1000 gives 30.0 %.
    const double share = 100.0 * static_cast<double>(gate.GetOpenTime(until)) / static_cast<double>(until - from);
    std::cout << ", open " << std::fixed << std::setprecision(1) << share << " % of the time" << std::endl;
    // Below 1 % the gate most likely never saw the pulse, so the warning names the source in use.
    if (share < 1)
        std::cerr << "WARNING (kavel_detector): the gate was open for " << std::fixed << std::setprecision(1) << share
                  << " % of the time only: is the monitor pulse on parameter source " << s.gateSource
                  << " (--gate-source)?" << std::endl;
}

// The data of one second, for the receive buffer it needs.
struct Traffic {
    // Cumulative counts from the decoder. Trigger events are counted together with neutrons, and
    // ignored buffers together with foreign datagrams.
    std::uint64_t buffers = 0, events = 0, lost = 0, other = 0;

    static Traffic of(const Mesy::DataBufferDecoder& d)
    {
        return {d.buffers(), d.neutronEvents() + d.triggerEvents(), d.lostBuffers(),
                d.ignoredBuffers() + d.foreignDatagrams()};
    }
    // Bytes and datagrams per second between two readings span seconds apart; a lost
    // buffer is taken as large as the average one received.
    std::pair<double, double> rate(const Traffic& before, double span) const
    {
        // Each buffer counts its header and each event its words, at two bytes per word.
        const double received = static_cast<double>(buffers - before.buffers);
        double bytes =
            static_cast<double>(Mesy::DataBuffer::HEADER_WORDS * 2) * received +
            static_cast<double>(Mesy::DataBuffer::EVENT_WORDS * 2) * static_cast<double>(events - before.events);
        const double lostNow = static_cast<double>(lost - before.lost);
        if (received > 0)
            bytes += lostNow * bytes / received;
        // The datagram rate counts received, lost and unrelated datagrams alike.
        return {bytes / span, (received + lostNow + static_cast<double>(other - before.other)) / span};
    }
};

// The system reports twice the size it granted; it grants at most net.core.rmem_max
// unless root asks.
void warnReceiveBuffer(const Settings& s, int obtained, std::uint64_t need, double bytesPerSecond)
{
    // Half the need, rounded up, because the size reported back is double the size asked for: a
    // need of 1000001 gives 500001.
    const std::uint64_t ask = (need + 1) / 2;
    std::string limit = "?";
    // If the file cannot be read, limit stays "?".
    std::ifstream("/proc/sys/net/core/rmem_max") >> limit;
    std::cerr << "WARNING (kavel_detector): the data socket's receive buffer of " << obtained << " bytes is below the "
              << need << " bytes that a tenth of a second at " << static_cast<std::uint64_t>(bytesPerSecond)
              << " bytes/s needs; buffers may be lost: ";
    const bool root = geteuid() == 0;
    // Root is told only to ask for more. Others are told to ask for more only when their request
    // was below ask, and always to raise the sysctl limit.
    if (root || static_cast<std::uint64_t>(s.receiveBuffer) < ask)
        std::cerr << "ask with --receive-buffer " << ask << " or more" << (root ? " " : " and ");
    if (root)
        std::cerr << "(root is not held to net.core.rmem_max, now " << limit << ")" << std::endl;
    else
        std::cerr << "raise net.core.rmem_max (now " << limit << ") to " << ask
                  << " or more: sysctl -w net.core.rmem_max=" << ask << std::endl;
}

// The tubes as the --tubes list gives them: "0-7,12".
std::string tubeList(const std::array<bool, 64>& tubes)
{
    std::string list;
    for (int t = 0; t < 64; ++t) {
        // Only the first tube of each run starts an item. The while then extends it to the run's
        // last tube, so tubes 0 to 7 and 12 give "0-7,12". With no tube on, the list is empty.
        if (!tubes[t] || (t > 0 && tubes[t - 1]))
            continue;
        int last = t;
        while (last + 1 < 64 && tubes[last + 1])
            ++last;
        list += (list.empty() ? "" : ",") + std::to_string(t) + (last > t ? "-" + std::to_string(last) : "");
    }
    return list;
}

Mesy::EventFileWriter::Setup eventSetup(const Settings& s, int modules)
{
    Mesy::EventFileWriter::Setup setup;
    for (const auto& m : s.modules) {
        setup.modules.push_back(m.id);
        setup.addresses.push_back(m.host + ":" + std::to_string(m.port));
    }
    // The tables are built again from the same settings, so the event file records the same active
    // tubes and monitor sources as the store.
    const Tables t = tables(s, modules);
    setup.active = t.active;
    setup.sources = t.sources;
    setup.window = s.window;
    setup.variant = s.variant;
    setup.settings = {{"tubes", tubeList(s.tubes)},
                      {"time", s.seconds < 0 ? "until stopped" : std::to_string(s.seconds) + " s"},
                      {"raw_files", (std::filesystem::path(s.out) / s.name).string() + "_raw<N>.dat"}};
    if (s.variant == "gated")
        setup.settings.emplace_back("gate_source", std::to_string(s.gateSource));
    if (s.variant == "rotation") {
        setup.settings.emplace_back("bins", std::to_string(s.bins));
        setup.settings.emplace_back("rotation_cell",
                                    std::to_string(s.rotationCell[0]) + ":" + std::to_string(s.rotationCell[1]));
    }
    return setup;
}

// The event file of a run; one that never saw the acquisition start is removed again.
struct EventFile {
    std::unique_ptr<Mesy::EventFileWriter> writer;
    bool started = false;

    EventFile() = default;
    EventFile(const EventFile&) = delete;
    EventFile& operator=(const EventFile&) = delete;
    ~EventFile()
    {
        // A writer exists only after a successful open. Without a start, the half-made file is
        // closed and deleted, and any error from either step is ignored.
        if (!writer || started)
            return;
        std::string ignored;
        writer->close(ignored);
        std::error_code error;
        std::filesystem::remove(writer->path(), error);
    }

    // Ends the file after the acquisition: the rest of the events, the histograms, the
    // end time. Answers the exit status.
    int finish(Mesy::ViveRER& store)
    {
        std::string cause;
        // Stopping comes first, so that writeHistograms and close run after the writer has stopped
        // taking events.
        writer->stop();
        const bool histograms = writer->writeHistograms(store, cause);
        std::string closing;
        const bool closed = writer->close(closing);
        if (!histograms || !closed) {
            // A failed close is reported before a histogram failure, because its message is what
            // is shown whenever closing failed.
            std::cerr << "ERROR (kavel_detector): the event file is incomplete: " << (closed ? cause : closing)
                      << std::endl;
            return 1;
        }
        std::cout << "event file " << writer->path() << ": " << writer->writtenEvents() << " neutron events"
                  << std::endl;
        // A complete file still fails the run when events were dropped, since it no longer holds
        // every event.
        if (writer->dropped() > 0) {
            std::cerr << "ERROR (kavel_detector): " << writer->dropped() << " neutron events are missing from the event file "
                      << writer->path() << ": it fell behind the rate" << std::endl;
            return 1;
        }
        return 0;
    }
};

int run(const Settings& s)
{
    // Ids 0 and 3 give 4 rows, with rows 1 and 2 left inactive.
    int modules = 0;
    for (const auto& m : s.modules)
        modules = std::max(modules, m.id + 1);
    // One raw file per active tube of each given module, the same count that prepareOutput
    // compares file numbers against.
    const auto tubes = static_cast<std::uint32_t>(s.modules.size()) *
                       static_cast<std::uint32_t>(std::count(s.tubes.begin(), s.tubes.end(), true));
    std::vector<std::string> stale;
    // Checked before any socket or module is touched, so a bad directory or an existing run stops
    // the program with nothing started.
    if (const int status = prepareOutput(s, tubes, stale))
        return status;
    EventFile events;
    if (!s.events.empty()) {
        std::error_code error;
        if (!s.overwrite && std::filesystem::exists(s.events, error)) {
            std::cerr << "ERROR (kavel_detector): the event file " << s.events
                      << " already exists; --overwrite replaces it" << std::endl;
            return 1;
        }
        events.writer = std::make_unique<Mesy::EventFileWriter>(s.events, eventSetup(s, modules));
        std::string cause;
        if (!events.writer->open(cause)) {
            // Dropping the writer keeps the EventFile destructor from closing and deleting a file
            // that never opened.
            events.writer.reset();
            std::cerr << "ERROR (kavel_detector): cannot write the event file: " << cause << std::endl;
            return 1;
        }
    }

    std::vector<std::string> ips;
    std::vector<int> ports, ids;
    for (const auto& m : s.modules) {
        ips.push_back(m.host);
        ports.push_back(m.port);
        ids.push_back(m.id);
    }
    // A port held by another process would receive the data: nothing starts then.
    UDPClient client(0, s.local, ips, ports, ids);
    if (!client.IsBound()) {
        std::cerr << "ERROR (kavel_detector): cannot open the command socket"
                  << (s.local.empty() ? "" : " on " + s.local) << ": " << std::strerror(client.GetLocalError())
                  << std::endl;
        return 1;
    }
    UDPServerTimeOut data(static_cast<int>(s.dataPort), ips, ports, ids, DATA_TIMEOUT_MS);
    if (!data.IsBound()) {
        std::cerr << "ERROR (kavel_detector): cannot bind the data socket to port " << s.dataPort << ": "
                  << std::strerror(data.GetLocalError()) << std::endl;
        return 1;
    }
    // The size actually obtained is what the later receive-buffer warnings compare against.
    const int receiveBuffer = data.SetReceiveBuffer(static_cast<int>(s.receiveBuffer));
    std::cout << "data socket on port " << data.GetLocalPort() << ": receive buffer " << receiveBuffer << " bytes"
              << std::endl;

    const Tables t = tables(s, modules);
    std::vector<unsigned char> mcpds(ids.begin(), ids.end());
    std::vector<unsigned char> mpsds{0, 1, 2, 3, 4, 5, 6, 7};
    // The lowest id becomes the master, as the usage text states.
    const auto master = static_cast<unsigned char>(*std::min_element(ids.begin(), ids.end()));
    {
        // A set-up store with an empty active table lets a MesyCommand query and configure the
        // modules. The block ends it before the acquisition command is built on the same sockets.
        Mesy::DiscriminatedHistograms setup(Mesy::ViveRER::ActiveTable(t.active.size()), t.sources, t.cells, {}, "");
        Mesy::MesyCommand command(client, data, setup, mcpds, mpsds, master);
        for (const auto& m : s.modules) {
            std::string version, fpga;
            std::array<bool, 8> present{};
            const auto id = static_cast<unsigned char>(m.id);
            if (!command.MCPDGenGetAbout(version, fpga, present, id)) {
                const int answered = command.AnsweredId();
                // A module that answered with another id is named with the --module value that
                // would match it.
                if (answered >= 0 && answered != m.id) {
                    const std::string address = m.host + ":" + std::to_string(m.port);
                    std::cerr << "ERROR (kavel_detector): the module at " << address << " answered with id " << answered
                              << ", not the id " << m.id << " given (--module " << answered << "@" << address << ")"
                              << std::endl;
                } else {
                    std::cerr << "ERROR (kavel_detector): " << named(m) << " does not answer" << std::endl;
                }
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
    auto store = buildStore(s, t);
    auto command = std::make_unique<Mesy::MesyCommand>(client, data, *store, mcpds, mpsds, master);
    if (events.writer)
        command->SetEventSink(events.writer.get());

    // The handlers are installed just before the start. Until then, SIGINT and SIGTERM keep their
    // default action. No flags or mask are set.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A failed start returns with events.started still false, so the event file is deleted.
    if (!command->MCPDDAQStart()) {
        std::cerr << "ERROR (kavel_detector): the master module " << int{master} << " did not start the acquisition"
                  << std::endl;
        return 1;
    }
    if (events.writer) {
        // The start's answer carries the module clock at the start.
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        // Pairs the module clock of the start's answer with the wall clock in nanoseconds. started
        // then keeps the file when the run ends.
        events.writer->anchor(Mesy::MesyCommand::Lastcommandtime,
                              std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
        events.started = true;
    }

    using platform::Pause;
    using namespace std::chrono_literals;
    const auto& counts = command->GetDecoder();
    const auto begin = Pause::now();
    auto lastTick = begin;
    std::uint64_t lastKept = 0;
    Traffic lastTraffic;
    bool bufferWarned = false;
    long elapsed = 0;
    // --time 0 skips the loop entirely. Otherwise elapsed counts one-second ticks, so the run ends
    // after S ticks.
    while (!interrupted && (s.seconds < 0 || elapsed < s.seconds)) {
        Pause::sleep(50ms);
        const auto now = Pause::now();
        // A tick is taken only once a full second has passed since the last tick mark, checked
        // every 50 ms.
        if (now - lastTick < 1s)
            continue;
        const double span = std::chrono::duration<double>(now - lastTick).count();
        const std::uint64_t kept = counts.keptEvents();
        const Traffic traffic = Traffic::of(counts);
        ++elapsed;
        // The events kept since the last tick, over the real span, rounded to the nearest whole
        // number.
        std::cout << elapsed << " s: " << static_cast<std::uint64_t>((kept - lastKept) / span + 0.5) << " events/s, "
                  << counts.lostBuffers() << " lost buffers" << std::endl;
        const auto [bytesPerSecond, datagramsPerSecond] = traffic.rate(lastTraffic, span);
        const std::uint64_t need = UDPServerTimeOut::ReceiveBufferNeed(bytesPerSecond, datagramsPerSecond);
        // The warning is given at most once per run, on the first tick whose need exceeds the
        // obtained buffer.
        if (!bufferWarned && need > static_cast<std::uint64_t>(receiveBuffer)) {
            warnReceiveBuffer(s, receiveBuffer, need, bytesPerSecond);
            bufferWarned = true;
        }
        // The mark advances by exactly one second rather than to now, so sleep overshoot does not
        // add up over the ticks.
        lastTick += 1s;
        lastKept = kept;
        lastTraffic = traffic;
    }
    const double seconds = std::chrono::duration<double>(Pause::now() - begin).count();
    int status = 0;
    // A stop that is not confirmed only sets the status: the data are still reported and written.
    if (!command->MCPDDAQStop()) {
        std::cerr << "WARNING (kavel_detector): the master module " << int{master} << " did not confirm the stop"
                  << std::endl;
        status = 1;
    }
    // The receive thread ends with the command object, before the store is read.
    const std::uint64_t kept = counts.keptEvents(), triggers = counts.triggerEvents(), buffers = counts.buffers(),
                        lost = counts.lostBuffers(), foreign = counts.foreignDatagrams(),
                        ignored = counts.ignoredBuffers();
    std::vector<Mesy::DataBufferDecoder::ModuleFigures> figures;
    // figures is indexed by module id, rows without a module included, matching the loops below.
    for (int m = 0; m < modules; ++m)
        figures.push_back(counts.moduleFigures(m));
    command.reset();
    std::cout << "acquired " << kept << " neutron events and " << triggers << " trigger events in " << buffers
              << " buffers over " << std::fixed << std::setprecision(1) << seconds << " s; " << lost
              << " lost buffers, " << ignored << " buffers not decoded, " << foreign
              << " datagrams from elsewhere dropped" << std::endl;
    for (const auto& m : s.modules) {
        const auto& f = figures[static_cast<std::size_t>(m.id)];
        std::cout << "module " << m.id << ": " << f.buffers << " buffers, " << f.neutrons << " neutron events, "
                  << f.kept << " kept, " << f.lost << " lost buffers" << std::endl;
    }
    // Only the gated store has a gate to report, and it always serves module 0.
    if (const auto* gate = dynamic_cast<const Mesy::ViveRERKAVELPowderGatedByMonitorPulse*>(store.get()))
        reportGate(s, *gate, figures[0]);
    if (lost > 0)
        std::cerr << "WARNING (kavel_detector): " << lost
                  << " buffers were lost; their events are missing from the raw files" << std::endl;
    // The event file is finished before the raw files are written, both from the same store.
    const int eventStatus = events.writer ? events.finish(*store) : 0;
    const int written = writeRawFiles(s, modules, *store, stale);
    // A raw-file failure decides the status first, then the event file, then an unconfirmed stop.
    return written != 0 ? written : eventStatus != 0 ? eventStatus : status;
}

} // namespace

int main(int argc, char** argv)
{
    return runParsedProgram(argc, argv, parse, run);
}
