#include "tools/MonochromatorScan.h"

#include "camac/Camac.h"
#include "io/InterruptRegister.h"
#include "io/OutputRegister.h"
#include "platform/Pause.h"
#include "positioner/AngleParallelMotor.h"
#include "positioner/CushionAPMotor.h"
#include "positioner/Motor.h"
#include "positioner/ParallelMotor.h"
#include "positioner/StepMotorController.h"
#include "rawdata/KAVELRawData.h"
#include "scaler/MonitorCounter.h"
#include "tools/CleanStart.h"
#include "tools/DefaultFile.h"
#include "tools/ProgramOptions.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <limits>
#include <unistd.h>

using Positioner::Motor;

namespace {

const unsigned char OUTPUT_STATION = 14;
const unsigned char INTERRUPT_STATION = 13;
const unsigned char MONITOR_STATION = 8;
const unsigned char CONTROLLER_STATION = 4;
const unsigned char READOUT_STATION = 2;
const unsigned int AIR_VALVES = 0x30000000;
// The limit switch lines of the powered motor and the air pressure line.
const std::uint32_t WATCHED_LINES = 0x13;
// The air pressure takes a fraction of a second to fall.
const std::chrono::milliseconds SETTLE_BOUND(3000);
// The monitor's end-of-run report may be lost on a failing line; past the counting
// time plus this margin the point is stopped and recorded as it stands.
const std::chrono::seconds COUNT_MARGIN(10);
// The watcher honours a stop request within a pass, or retries the emergency stop six
// times a second apart; past this the tool goes on without it.
const std::chrono::seconds STOP_WAIT(20);
const int PAUSE_SLICES = 10;
const std::chrono::milliseconds PAUSE_SLICE = std::chrono::milliseconds(1000) / PAUSE_SLICES;
const int UNKNOWN_POSITION = static_cast<int>(Motor::POSITION_UNKNOWN);

enum class MotorKind { Parallel, Angle, Cushion };

struct MotorSetup {
    const char* name;
    MotorKind kind;
    unsigned char readoutSub;
    unsigned char unit;
    unsigned int limit1;
    unsigned int limit2;
    double rampTime;
    int startSpeed;
    int topSpeed;
    int encoderBits;
    double shift;
    double slope;
};

const MotorSetup MOTORS[] = {
    {"MTilt", MotorKind::Parallel, 1, 1, 1000, 4150, 1.0, 144, 2445, 13, 0, 0},
    {"MShift", MotorKind::Parallel, 2, 3, 200, 7000, 1.0, 144, 2445, 13, 0, 0},
    {"MRotate", MotorKind::Angle, 3, 5, 23568, 39051, 2.0, 228, 1590, 16, 36445.0, -1.0 / 180},
    {"DArmRotate", MotorKind::Cushion, 4, 6, 0, 4289, 2.0, 228, 1590, 16, 7074.0, -0.01},
};

bool slotHeld()
{
    return Motor::MOVING_motor.load() != nullptr;
}

// /dev/null, put in the console's place by a stop signal.
int quietConsole = -1;

extern "C" void takeStopSignal(int signal)
{
    const int error = errno;
    MonochromatorScan::stopSignal = signal;
    // A read under way returns interrupted; one about to begin must not wait for a line.
    if (quietConsole >= 0)
        dup2(quietConsole, STDIN_FILENO);
    errno = error;
}

const char* signalName(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

std::string duration(double seconds)
{
    const long total = std::lround(seconds);
    std::string text;
    if (total >= 3600)
        text += std::to_string(total / 3600) + " h ";
    if (total >= 60)
        text += std::to_string(total / 60 % 60) + " min ";
    return text + std::to_string(total % 60) + " s";
}

} // namespace

std::atomic<int> MonochromatorScan::stopSignal{0};

std::size_t MonochromatorScan::motorIndex(const std::string& name)
{
    for (std::size_t m = 0; m < std::size(MOTORS); ++m)
        if (name == MOTORS[m].name)
            return m;
    return SIZE_MAX;
}

std::string MonochromatorScan::motorNames()
{
    std::string names;
    for (const MotorSetup& s : MOTORS)
        names += (names.empty() ? "" : ", ") + std::string(s.name);
    return names;
}

std::string MonochromatorScan::durationText(double seconds)
{
    return duration(seconds);
}

void MonochromatorScan::installStopHandlers()
{
    if (quietConsole < 0)
        quietConsole = open("/dev/null", O_RDONLY | O_CLOEXEC);
    struct sigaction action {};
    action.sa_handler = takeStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no restart: the console read returns and the dialogue ends
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed terminal or session: the same safe stop.
    sigaction(SIGHUP, &action, nullptr);
}

MonochromatorScan::MonochromatorScan(Camac& crate, std::string outputName, std::istream& in, std::ostream& out)
    : outputName(std::move(outputName)), in(in), out(out)
{
    outputRegister = std::make_unique<IOOperation::OutputRegister>(crate, OUTPUT_STATION, true);
    // The drivers and the air are off now: the interrupt state is taken only from settled lines.
    if (!CleanStart::settleLines(crate, INTERRUPT_STATION, WATCHED_LINES, SETTLE_BOUND))
        std::cerr << "WARNING (commod at monochromator_scan): the limit and air lines did not fall with the drivers "
                     "off; the limit switches may be misread"
                  << std::endl;
    interruptRegister = std::make_unique<IOOperation::InterruptRegister>(crate, INTERRUPT_STATION);
    monitor =
        std::make_unique<Scaler::MonitorCounter>("Monitor", crate, MONITOR_STATION, false, 1, true, 5, 7, true, true);
    controller = std::make_unique<Positioner::StepMotorController>(crate, CONTROLLER_STATION);
    auto& o = *outputRegister;
    auto& i = *interruptRegister;
    auto& c = *controller;
    for (const MotorSetup& s : MOTORS) {
        switch (s.kind) {
        case MotorKind::Parallel:
            motors.push_back(new Positioner::ParallelMotor(crate, s.name, s.readoutSub, s.unit, s.limit1, s.limit2, o,
                                                           i, c, s.rampTime, s.startSpeed, s.topSpeed, READOUT_STATION,
                                                           0, s.encoderBits));
            break;
        case MotorKind::Angle:
            motors.push_back(new Positioner::AngleParallelMotor(crate, s.name, s.readoutSub, s.unit, s.limit1, s.limit2,
                                                                o, i, c, s.rampTime, s.startSpeed, s.topSpeed, s.shift,
                                                                s.slope, READOUT_STATION, 0, s.encoderBits));
            break;
        case MotorKind::Cushion:
            motors.push_back(new Positioner::CushionAPMotor(crate, s.name, s.readoutSub, s.unit, s.limit1, s.limit2, o,
                                                            i, c, s.rampTime, s.startSpeed, s.topSpeed, s.shift,
                                                            s.slope, READOUT_STATION, 0, s.encoderBits));
            break;
        }
    }
    rawData = std::make_unique<KAVELRawData>();
    rawData->comments[0] = "Monochromator setup";
    positions.assign(motors.size(), 0);
}

MonochromatorScan::~MonochromatorScan()
{
    rawData.reset();
    // The motors go with their list, while the registers they use still exist: a motor
    // left behind would still be the class-wide display owner of a crate that is gone.
    for (Motor* m : motors)
        delete m;
    motors.clear();
    monitor.reset();
    interruptRegister.reset();
    outputRegister.reset();
    controller.reset();
}

int MonochromatorScan::run()
{
    if (!begin(true))
        return DIMENSION_ERROR;
    while (!interrupted() && menu()) {
    }
    if (interrupted())
        return safeStop();
    out << "Program finished" << std::endl;
    return allMeasured ? FINISHED : FAILED;
}

bool MonochromatorScan::begin(bool touchDefault)
{
    readDefaultHead();
    if (monitor->getDimensions().size() != 1) {
        out << "ERROR: (commod at monochromator_scan): The monitor counter dimension is supposed to be 1 instead of "
            << monitor->getDimensions().size() << "!" << std::endl;
        return false;
    }
    std::vector<std::string> captions = {"Counts", "Time-sec"};
    rawData->addCounterHead(monitor->getNames()[0], monitor->getCounterNo(), 0, captions);
    for (std::size_t m = 0; m < motors.size(); ++m) {
        positions[m] = static_cast<int>(position(m));
        rawData->addMotor(motors[m]->getName(), positions[m], false, nullptr);
        if (touchDefault)
            updateDefault(m);
    }
    return true;
}

void MonochromatorScan::readDefaultHead()
{
    static const char* const labels[] = {
        "Monochromator-sample collimator: ", "Monochromator-sample slits: ", "Sample holder: ", "Sample environment: ",
        "Sample-detector slits: ",           "Detector position: "};
    std::ifstream file("default");
    if (!file) {
        const int error = errno;
        std::error_code ignored;
        std::cerr << "WARNING (commod at monochromator_scan): ";
        if (!std::filesystem::exists("default", ignored))
            std::cerr << "there is no file \"default\" in " << std::filesystem::current_path(ignored).string();
        else
            std::cerr << "the file \"default\" cannot be read: " << std::strerror(error);
        std::cerr << "; the set-up lines stay empty, the snapshot period is 0 and the motor positions are not kept "
                     "in a file"
                  << std::endl;
    }
    std::string line;
    for (int k = 0; k < 6; ++k) {
        line.clear();
        if (file)
            std::getline(file, line);
        rawData->comments[k + 1] = line;
        out << labels[k] << line << std::endl;
    }
    long period = 0;
    if (!(file >> period))
        period = 0;
    out << "Snapshot will be taken each " << period << "th seconds during the measurement" << std::endl;
}

// One word of the console as a whole number; refused names a word that is not one.
MonochromatorScan::Read MonochromatorScan::readInteger(int& value, std::string& refused)
{
    refused.clear();
    std::string word;
    in >> std::ws;
    for (int c = in.peek(); c != std::char_traits<char>::eof() && !std::isspace(c); c = in.peek())
        word.push_back(static_cast<char>(in.get()));
    if (word.empty())
        return Read::End;
    long parsed = 0;
    if (parseInteger(word, INT_MIN, INT_MAX, parsed)) {
        value = static_cast<int>(parsed);
        return Read::Ok;
    }
    refused = word;
    // Not a number: drop the rest of the line and let the menu come back.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    return in.eof() ? Read::End : Read::Bad;
}

bool MonochromatorScan::menu()
{
    for (std::size_t m = 0; m < motors.size(); ++m)
        out << "Motor " << MOTORS[m].name << "(" << m + 1 << ") position: " << positions[m] << std::endl;
    out << "Switch on compressed air(5)" << std::endl;
    out << "Finish (6)" << std::endl;
    out << "Which one would you like to move/leave the program?" << std::flush;
    int choice = 0;
    std::string refused;
    const Read read = readInteger(choice, refused);
    static const char* const CHOICES = " is not a menu choice: choose 1 to 4 for a motor, 5 for the compressed air, "
                                       "6 to finish";
    if (!refused.empty())
        std::cerr << "ERROR (commod at monochromator_scan): \"" << refused << "\"" << CHOICES << std::endl;
    switch (read) {
    case Read::End:
        out << std::endl;
        return false;
    case Read::Bad:
        out << std::endl;
        return true;
    case Read::Ok:
        break;
    }
    if (choice < 1)
        std::cerr << "ERROR (commod at monochromator_scan): " << choice << CHOICES << std::endl;
    if (choice >= 1 && choice <= 4)
        scan(static_cast<std::size_t>(choice - 1));
    else if (choice == 5)
        switchAir();
    else if (choice > 5)
        return false;
    return true;
}

void MonochromatorScan::switchAir()
{
    outputRegister->Set(AIR_VALVES, false);
    out << "Write any character and type ENTER to switch compressed air off: " << std::flush;
    char any = 0;
    in >> any;
    outputRegister->Reset(AIR_VALVES);
}

namespace {

// A move: accelerating over the ramp time toward the top speed (a short move never
// reaches it), seen by the once-a-second watcher, then the settling second.
double moveSeconds(const MotorSetup& s, long long from, long long to)
{
    if (from == to)
        return 1.0;
    const double distance = static_cast<double>(std::llabs(to - from));
    // Up and down the ramp cover topSpeed * rampTime together.
    const double rampsDistance = s.topSpeed * s.rampTime;
    const double travel = distance < rampsDistance ? std::sqrt(4 * distance * s.rampTime / s.topSpeed)
                                                   : distance / s.topSpeed + s.rampTime;
    return std::max(1.0, std::ceil(travel)) + 1.0;
}

// The count: the time counted plus the serial traffic of set-up, start and final read.
double countEstimate(int time)
{
    return std::max(time, 0) + 0.5;
}

} // namespace

double MonochromatorScan::estimateSeconds(std::size_t m, long long initial, long long start, long long step,
                                          long long points, int time)
{
    const MotorSetup& s = MOTORS[m];
    const long long here = positions[m] == UNKNOWN_POSITION ? initial : positions[m];
    return moveSeconds(s, here, initial) + moveSeconds(s, initial, start) +
           static_cast<double>(points - 1) * moveSeconds(s, 0, step) + static_cast<double>(points) * countEstimate(time);
}

double MonochromatorScan::pointSeconds(std::size_t m, long long step, const Preset& preset) const
{
    // Counted to the monitor, the next count takes about as long as the last.
    const int time = preset.byMonitor ? static_cast<int>(std::lround(countSeconds)) : static_cast<int>(preset.time);
    return moveSeconds(MOTORS[m], 0, step) + countEstimate(time);
}

bool MonochromatorScan::measurePoint(std::size_t done, std::size_t total, const std::vector<std::size_t>& shown,
                                     std::size_t paced, long long step, const Preset& preset, bool& counted)
{
    counted = count(preset);
    if (interrupted())
        return false;
    record();
    if (pointRecorded)
        pointRecorded(done);
    reportProgress(done, total, shown, counted, pointSeconds(paced, step, preset));
    return true;
}

void MonochromatorScan::reportProgress(std::size_t done, std::size_t total, const std::vector<std::size_t>& shown,
                                       bool counted, double perPoint)
{
    out << "point " << done << " of " << total << ":";
    for (std::size_t m : shown) {
        out << ' ' << MOTORS[m].name << ' ';
        if (positions[m] == UNKNOWN_POSITION)
            out << "unknown";
        else
            out << positions[m];
        out << ',';
    }
    out << ' ' << monitor->getNames()[0] << ' ';
    if (counted)
        out << counts[0] << " counts";
    else
        out << "not counted";
    out << ", " << duration(perPoint * static_cast<double>(total - done)) << " left" << std::endl;
}

// The first position of the scan (the initial one, then the points in order) beyond a
// limit of the motor, named with the limit; empty when every one lies within.
std::string MonochromatorScan::outsideLimits(std::size_t m, long long initial, long long start, long long end,
                                             long long step) const
{
    const Motor& motor = *motors[m];
    const long long low = motor.getLowLimit(), high = motor.getHighLimit();
    auto beyond = [&](const std::string& what, long long p) {
        if (p < low)
            return what + " " + std::to_string(p) + " lies below the low limit " + std::to_string(low) + " of " +
                   MOTORS[m].name;
        if (p > high)
            return what + " " + std::to_string(p) + " lies above the high limit " + std::to_string(high) + " of " +
                   MOTORS[m].name;
        return std::string();
    };
    if (std::string why = beyond("the initial position", initial); !why.empty())
        return why;
    const long long steps = (end - start) / step;
    if (steps < 0)
        return "";
    if (std::string why = beyond("the point", start); !why.empty())
        return why;
    // The points run one way from a start within the limits: the first beyond is the one
    // after the last within.
    const long long last = start + steps * step;
    if (last >= low && last <= high)
        return "";
    const long long within = step > 0 ? (high - start) / step : (start - low) / -step;
    return beyond("the point", start + (within + 1) * step);
}

void MonochromatorScan::scan(std::size_t m)
{
    out << "Please specify the initial_position starting position end_position step time_s:" << std::endl;
    int values[5] = {0, 0, 0, 0, 0};
    for (int& v : values) {
        std::string refused;
        const Read read = readInteger(v, refused);
        if (!refused.empty())
            std::cerr << "ERROR (commod at monochromator_scan): \"" << refused
                      << "\" is not a whole number; the scan is not started" << std::endl;
        if (read != Read::Ok)
            return;
    }
    const long long initial = values[0], start = values[1], end = values[2], step = values[3];
    const int time = values[4];
    if (step == 0) {
        out << "A scan needs a step other than 0" << std::endl;
        return;
    }
    if (const std::string outside = outsideLimits(m, initial, start, end, step); !outside.empty()) {
        std::cerr << "ERROR (commod at monochromator_scan): " << outside << "; the scan is not started" << std::endl;
        return;
    }
    out << "Scanning will be performed from " << start << " to " << end << " with " << step << " steps measuring "
        << time << " s at each positions " << std::endl;
    out << "Before scan, motor will be moved to " << initial << " position" << std::endl;
    const long long steps = (end - start) / step;
    if (steps >= 0)
        out << "Scan of " << MOTORS[m].name << ": " << steps + 1 << " points, estimated duration "
            << duration(estimateSeconds(m, initial, start, step, steps + 1, time)) << std::endl;
    std::vector<long long> targets;
    for (long long k = 0; k <= steps; ++k)
        targets.push_back(start + k * step);
    Preset preset;
    preset.time = time;
    scanPoints(m, initial, targets, 0, preset);
}

MonochromatorScan::Ended MonochromatorScan::scanPoints(std::size_t m, long long initial,
                                                       const std::vector<long long>& targets, std::size_t first,
                                                       const Preset& preset)
{
    scanned = m;
    measured.clear();
    moveAndSettle(m, initial);
    for (std::size_t k = first; k < targets.size() && !interrupted(); ++k) {
        // A point measured where the motor happened to stand is recorded as it is, but
        // the scan did not measure what was asked for.
        if (!moveAndSettle(m, targets[k]) && !interrupted())
            allMeasured = false;
        if (interrupted())
            return Ended::Interrupted;
        bool counted = false;
        if (!measurePoint(k + 1, targets.size(), {m}, m, targets.size() > 1 ? targets[1] - targets[0] : 0, preset,
                          counted))
            return Ended::Interrupted;
        const bool located = positions[m] != UNKNOWN_POSITION;
        if (counted && located) {
            // Counted to the monitor every point has the same counts: the peak is in the rate.
            const long value = preset.byMonitor
                                   ? std::lround(static_cast<double>(counts[0]) / std::max(countSeconds, 1e-3))
                                   : static_cast<long>(counts[0]);
            measured.push_back({positions[m], value});
        }
        if (!counted && !located) {
            std::cerr << "ERROR (commod at monochromator_scan): neither the position of " << MOTORS[m].name
                      << " nor the monitor counts could be read: the crate does not answer; the scan is ended"
                      << std::endl;
            return Ended::CrateLost;
        }
        if (stopRequested())
            return Ended::StopFile;
    }
    if (interrupted())
        return Ended::Interrupted;
    if (!targets.empty()) {
        const MotorSetup& s = MOTORS[m];
        if (preset.byMonitor)
            out << "Counted to " << preset.monitor << " monitor counts a point: the peak is that of counts per second"
                << std::endl;
        out << PeakSummary(measured).describe(s.kind != MotorKind::Parallel, s.shift, s.slope) << std::endl;
    }
    return Ended::Done;
}

bool MonochromatorScan::moveAndSettle(std::size_t m, long long target)
{
    Motor& motor = *motors[m];
    if (target != static_cast<long long>(static_cast<int>(position(m)))) {
        if (motor.moveTo(static_cast<std::uint32_t>(target)))
            out << "The move of the motor started to " << target << " position" << std::endl;
        else
            std::cerr << "ERROR: at motor move" << std::endl;
    }
    while (slotHeld()) {
        out << "\tActual position: " << motor.getLastPosition() << " pulses" << std::endl;
        if (!pauseUnlessInterrupted()) {
            stopMove(m);
            return false;
        }
    }
    if (!pauseUnlessInterrupted())
        return false;
    positions[m] = static_cast<int>(position(m));
    out << "\tFinal position: " << positions[m] << " pulses" << std::endl;
    updateDefault(m);
    return positions[m] != UNKNOWN_POSITION &&
           std::llabs(static_cast<long long>(static_cast<std::uint32_t>(positions[m])) - target) <= motor.getTolerance();
}

// One second, in slices, so that a stop signal is taken at once.
bool MonochromatorScan::pauseUnlessInterrupted()
{
    for (int slice = 0; slice < PAUSE_SLICES; ++slice) {
        if (interrupted())
            return false;
        platform::Pause::sleep(PAUSE_SLICE);
    }
    return !interrupted();
}

void MonochromatorScan::stopMove(std::size_t m)
{
    Motor::stop_indicator = true;
    const auto deadline = platform::Pause::now() + STOP_WAIT;
    while (slotHeld() && platform::Pause::now() < deadline)
        platform::Pause::micros(10000);
    if (slotHeld())
        std::cerr << "ERROR (commod at monochromator_scan): " << MOTORS[m].name
                  << " did not confirm the stop; its driver power goes off with the output register" << std::endl;
}

// True when the point's counts are this point's own, read at the end of its run.
bool MonochromatorScan::count(const Preset& preset)
{
    out << "Start programming the detectors up..." << std::endl;
    // The mode changes only between runs; a refused change is a preset not honoured.
    if (monitor->getOpMode() != preset.byMonitor && !monitor->ChangeOpMode(preset.byMonitor)) {
        out << "Error at setpreset of the monitor counter" << std::endl;
        allMeasured = false;
    }
    const unsigned long wanted =
        preset.byMonitor ? preset.monitor : static_cast<unsigned long>(static_cast<long>(preset.time));
    if (!monitor->SetPreset(wanted)) {
        out << "Error at setpreset of the monitor counter" << std::endl;
        allMeasured = false; // counted, but not for the time asked
    }
    bool running = monitor->Setup();
    if (!running)
        out << "Error at monitor configuration" << std::endl;
    out << "Start detector" << std::endl;
    const long t0 = static_cast<long>(platform::Pause::calendarTime());
    if (!monitor->Start()) {
        out << "Error at monitor start" << std::endl;
        running = false;
    }
    out << "Start time: " << Write_Time(t0) << std::endl;
    const auto started = platform::Pause::now();

    // The module ends the run on the preset it holds, whatever was asked for. Counted to
    // the monitor, the time is open: the margin runs from a read of this run that shows
    // the preset reached (a count left from an earlier run never starts it).
    const bool byMonitor = monitor->getOpMode();
    auto deadline = byMonitor ? platform::Pause::Duration::max()
                              : platform::Pause::now() +
                                    std::chrono::seconds(static_cast<long long>(monitor->GetPreset())) + COUNT_MARGIN;
    unsigned long values[2] = {0, 0};
    bool finished = false;
    bool finalRead = false;
    double remaining = 0;
    // The run ended between the poll before the one that saw the end and that one.
    auto ended = started;
    auto reached = platform::Pause::Duration::max();
    while (!finished && !interrupted()) {
        ended = platform::Pause::now();
        const bool read = monitor->GetCounts(values, &remaining, finished);
        if (!read)
            out << "Something wrong.." << std::endl;
        if (finished)
            finalRead = read;
        else if (byMonitor && running && read && values[0] >= monitor->GetPreset() &&
                 deadline == platform::Pause::Duration::max()) {
            deadline = platform::Pause::now() + COUNT_MARGIN;
            reached = ended;
        } else if (platform::Pause::now() > deadline) {
            std::cerr << "ERROR: the monitor did not report the end of counting; it is stopped" << std::endl;
            break;
        }
    }
    const long t1 = static_cast<long>(platform::Pause::calendarTime());
    if (monitor->getState() == Scaler::COUNTING)
        finalRead = monitor->Stop(values);
    const auto end = finished ? ended : std::min(reached, platform::Pause::now());
    countSeconds = std::chrono::duration<double>(end - started).count();
    // The second value is the elapsed part of the preset: counted to the monitor that is
    // counts, and the row's time is the tool's own.
    if (byMonitor)
        values[1] = static_cast<unsigned long>(std::lround(countSeconds));
    // Counts are this point's only after a set-up and start of this point and a good final
    // read; otherwise the counter's failure marker, never the previous point's counts.
    const bool measuredHere = running && finalRead;
    if (measuredHere) {
        counts[0] = values[0];
        counts[1] = values[1];
    } else {
        counts[0] = counts[1] = Scaler::MonitorCounter::READ_FAILED;
        allMeasured = false;
    }
    rawData->start_times.push_back(t0);
    rawData->end_times.push_back(t1);
    out << "Final counts: " << counts[0] << " " << counts[1] << std::endl;
    return measuredHere;
}

void MonochromatorScan::record()
{
    std::vector<long> row = {static_cast<long>(counts[0]), static_cast<long>(counts[1])};
    rawData->addCounts(monitor->getNames()[0], row, nullptr);
    for (std::size_t m = 0; m < motors.size(); ++m)
        rawData->addMotor(motors[m]->getName(), positions[m], false, nullptr);
    if (positions[scanned] == UNKNOWN_POSITION)
        allMeasured = false;
    errno = 0;
    const bool written = firstRow ? rawData->WriteNewSample(outputName, true, 1) : rawData->WriteNewItem(true);
    if (!written) {
        const int error = errno;
        std::cerr << "ERROR (commod at monochromator_scan): the data file " << outputName
                  << "_1.dat was not written: " << (error ? std::strerror(error) : "the point is incomplete")
                  << std::endl;
        allMeasured = false;
        // The row goes with the next point's write, not into it.
        rawData->clear_motors(true, true);
        rawData->start_times.clear();
        rawData->end_times.clear();
        rawData->clear_counters(true);
        return;
    }
    // Until a row is in the file, the next one starts the sample with its head.
    firstRow = false;
}

bool MonochromatorScan::stopRequested()
{
    std::FILE* stop = std::fopen("stop", "r");
    if (!stop)
        return false;
    std::fclose(stop);
    std::remove("stop");
    out << "Scan stopped by user request" << std::endl;
    return true;
}

void MonochromatorScan::updateDefault(std::size_t m)
{
    // A position that could not be read must not replace the one in the file.
    if (positions[m] == UNKNOWN_POSITION)
        return;
    Motor& motor = *motors[m];
    auto* angleMotor = dynamic_cast<Positioner::AngleParallelMotor*>(&motor);
    const double angle = angleMotor ? angleMotor->getAPosition() : 0.0;
    update_default_file(motor.getName(), positions[m], angleMotor != nullptr, angle, motor.getLowLimit(),
                        motor.getHighLimit());
}

// Everything recorded so far stays; the motor is stopped, the monitor and the air are
// off and "default" shows where the motor stands.
int MonochromatorScan::safeStop()
{
    const int signal = stopSignal.load();
    if (slotHeld() && scanned < motors.size())
        stopMove(scanned);
    if (monitor->getState() == Scaler::COUNTING) {
        unsigned long ignored[2];
        monitor->Stop(ignored);
    }
    outputRegister->Reset(AIR_VALVES);
    std::string where;
    if (scanned < motors.size() && !slotHeld()) {
        positions[scanned] = static_cast<int>(position(scanned));
        updateDefault(scanned);
        where = "; " + std::string(MOTORS[scanned].name) + " stands at " + std::to_string(positions[scanned]);
    }
    std::cerr << "WARNING (commod at monochromator_scan): the scan was interrupted by " << signalName(signal) << where
              << std::endl;
    return 128 + signal;
}

// While a motor moves, its watcher owns the read-out: use the last position it saw.
std::uint32_t MonochromatorScan::position(std::size_t m)
{
    Motor& motor = *motors[m];
    if (slotHeld())
        return motor.getLastPosition();
    return motor.getposition();
}
