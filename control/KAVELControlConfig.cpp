/*
 * Reads and writes the KAVEL controller's configuration file, turning each item line into CAMAC
 * crates, I/O registers, step motor controllers, motors and counters held in the controller's
 * lists. readCfgFile skips comment and section lines, picks a reader from ITEMS by the line's
 * first word, and each reader parses its fields through ConfigLine before building its object. A
 * Reading carries the register and controller IDs seen so far, so a motor line can only refer to
 * modules defined on earlier lines. When fenceDeadCrates is set, a crate that does not come up is
 * taken out of service with one message, and the messages of objects built on it are captured and
 * dropped. writeCfgFile writes the header pieces and one line per object, naming registers and
 * controllers by their place in their lists (ireg1, oreg2, smc1), so the file it writes reads back
 * with matching references.
 */
#include "control/KAVELControl.h"

#include "camac/ParallelCamac.h"
#include "camac/Serial.h"
#include "camac/SerialCamac.h"
#include "control/ConfigLine.h"
#include "control/ErrorCapture.h"
#include "control/GateLetter.h"
#include "io/InterruptRegister.h"
#include "io/OutputRegister.h"
#include "positioner/AngleParallelMotor.h"
#include "positioner/CushionAPMotor.h"
#include "positioner/HarwellMotor.h"
#include "positioner/ParallelMotor.h"
#include "positioner/StepMotorController.h"
#include "scaler/HarwellCounter.h"
#include "scaler/MonitorCounter.h"
#include "scaler/PSDCounter.h"
#include "scaler/RTCCounter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <locale>
#include <map>
#include <sstream>
#include <unistd.h>

namespace {

using IOOperation::InterruptRegister;
using IOOperation::OutputRegister;
using Positioner::StepMotorController;

// Field ranges: what each value is passed on as.
constexpr long long BYTE_HIGH = 0xFF;
// Upper bound for fields cast to unsigned short: the ADC offset and the monitor warning level.
constexpr long long WORD_HIGH = 0xFFFF;
// Range for fields cast to int, so the cast never truncates.
constexpr long long INT_LOW = INT_MIN;
constexpr long long INT_HIGH = INT_MAX;
// Limits are written signed; any unsigned 32-bit position is a limit too.
constexpr long long LIMIT_LOW = INT32_MIN;
// A limit of -1 passes this range, is cast to unsigned int as 4294967295, and is cast back to
// int32_t as -1 when the file is written.
constexpr long long LIMIT_HIGH = UINT32_MAX;
// The x86 I/O space.
constexpr long long PORT_HIGH = 0xFFFF;
// The card's largest channel number: a counter holds one value per channel before the
// card refuses a number it does not have.
constexpr long long CHANNELS_HIGH = 2048;

// writeHeader indexes this list from 1, and the ranges 1-7, 8-12, 13-20 and 21-27 each end on a
// "Section" line. Adjacent string literals join into one entry, so each "# -KEYWORD" description
// counts as a single line. "EndSection SCALER" is not listed here because writeCfgFile writes it
// after the last counter.
const char* const HEADER[] = {
    "#This is the control file of KAVEL controller",
    "# the line starting with \"#\" sign is interpreted as comment.",
    "#",
    "#The section CAMAC contains the initialisation of CAMAC modules",
    "# -PCAM(parallel Camac) ID, port number set at the card in hexa, CAMAC crate number",
    "# -SCAM(serial Camac) ID, port (device): /dev/{device}, crate number, timeout in seconds [0.5], baud rate [2400], "
    "databits [7], parity [O as odd], stopbits [2]",
    "Section CAMAC",
    "EndSection CAMAC",
    "#IO devices:",
    "# -IRREG(interrupt register) ID, CAMAC device ID, station number",
    "# -OPREG(output register) ID, CAMAC device ID, station number, command and execute (1) / command, but separate "
    "execute (0)",
    "Section IODEV",
    "EndSection IODEV",
    "#Motors and motor controllers",
    "# -SMTRCTRL(step motor controller) ID, CAMAC device ID, station number",
    "# -HWMOTOR(harwell motor) name, CAMAC device ID, station number, low limit in general impulse, high limit in "
    "general impulse, output register ID, maximal accepted difference in pulses [0]",
    "# -PMOTOR(parallel motor) name, CAMAC device ID, \"CAMAC Ablesemodul\" station number [2], motor number in "
    "\"CAMAC Ablesemodul\", motor number in electronic unit (output), low limit in general impulse, high limit in "
    "general impulse, bit number of the encoder, output register ID, interrupt register ID, step motor controller ID, "
    "time to reach high speed from low in seconds, lowest speed of the motor in step/seconds, fastest speed of the "
    "motor in step/seconds, maximal accepted difference in pulses [0]",
    "# -APMOTOR(parallel motor, related to angle) name, CAMAC device ID, \"CAMAC Ablesemodul\" station number [2], "
    "motor number in \"CAMAC Ablesemodul\", motor number in electronic unit (output), low limit in general impulse, "
    "high limit in general impulse, bit number of the encoder, output register ID, interrupt register ID, step motor "
    "controller ID, time to reach high speed from low in seconds, lowest speed of the motor in step/seconds, fastest "
    "speed of the motor in step/seconds, maximal accepted difference in pulses [0], shift of degree coefficient, "
    "slope of degree coefficient, according to degree=slope*(pos-shift) equation",
    "# -CAPMOTOR(parallel motor, related to angle and operated with air-cushion) name, CAMAC device ID, \"CAMAC "
    "Ablesemodul\" station number [2], motor number in \"CAMAC Ablesemodul\", motor number in electronic unit "
    "(output), low limit in general impulse, high limit in general impulse, bit number of the encoder, output "
    "register ID, interrupt register ID, step motor controller ID, time to reach high speed from low in seconds, "
    "lowest speed of the motor in step/seconds, fastest speed of the motor in step/seconds, maximal accepted "
    "difference in pulses [0], shift of degree coefficient, slope of degree coefficient, according to "
    "degree=slope*(pos-shift) equation",
    "Section MOTOR",
    "EndSection MOTOR",
    "#Counters: detectors and timers",
    "# -PSDCOUNTER(TrumpPCI card) name, number of channels, low limit discriminator, high limit discriminator, gate "
    "mode: OFF/C(oincidence)/A(nti)C(oincidence), deadtime delay in us [1.6], serial number of the card [-1], "
    "adc_offset [2048], timeout in ms [0.1]",
    "# -MONCOUNTER (VORN monitor counter) name, CAMAC device ID, station number, low intensity warning level in cps, "
    "how_many_times [0..16]",
    "# -HWCOUNTER (Harwell preset counter) name, CAMAC device ID, station number, setup_codeword "
    "[A0N(ow)|A1N(ow)|BPU(lse)|A0(ne)X(t)|A1(ne)X(t)|LA(m ne)X(t)|A0C(arry)|A1C(arry)|LA(m )E(nable)]",
    "# -RTCCOUNTER (SEN RTC timer) name, CAMAC device ID, station number, frequency division "
    "[0(stop)/1/8/64/512/4096/32768/262144]",
    "Section SCALER",
};

// What one reading knows besides the lists: the register and controller IDs (an ID
// defined twice keeps its first object) and where SCAM settings are kept.
struct Reading {
    // Interrupt registers by the ID their IRREG line gave; motor lines resolve their interrupt
    // register field here.
    std::map<std::string, InterruptRegister*> interrupts;
    // Output registers by OPREG ID, resolved by HWMOTOR and the parallel motor lines.
    std::map<std::string, OutputRegister*> outputs;
    // Step motor controllers by SMTRCTRL ID, resolved by the parallel motor lines.
    std::map<std::string, StepMotorController*> controllers;
    // Refers to the controller's own map, so the settings a SCAM line asked for are still there
    // when writeCfgFile needs them for a line that never opened.
    std::map<const Camac*, SerialLineSettings>& serialLines;
};

// Returns null for an unknown ID, which the motor readers turn into their "does not exist"
// message.
template <class T> T* lookup(const std::map<std::string, T*>& table, const std::string& id)
{
    const auto it = table.find(id);
    return it == table.end() ? nullptr : it->second;
}

// Linear search; when two crates share a name, the first one added is found.
Camac* findCrate(const std::vector<Camac*>& camacs, const std::string& name)
{
    const auto it = std::find_if(camacs.begin(), camacs.end(), [&](const Camac* c) { return c->getName() == name; });
    return it == camacs.end() ? nullptr : *it;
}

// Returns false after reporting the failed field.
bool complete(const ConfigLine& line)
{
    // ConfigLine keeps the outcome of every field read so far, so the readers parse all fields
    // first and check once here.
    if (line.ok())
        return true;
    line.report();
    return false;
}

// The crate a complete line names; null after reporting the failed field or the unknown crate.
Camac* crateOf(KAVELControl& control, const ConfigLine& line, const std::string& name)
{
    // Field errors are reported before the crate is looked up, so a bad line never also reports a
    // missing crate.
    if (!complete(line))
        return nullptr;
    Camac* crate = findCrate(control.camacs, name);
    if (!crate)
        std::cerr << "ERROR: at line " << line.keyword() << ": the \"" << name << "\" ID camac is not exist!\n";
    return crate;
}

// The one line that replaces every message of a crate found dead and of its objects.
void reportOutOfService(const Camac& camac, const std::string& where, const std::string& reason)
{
    std::cerr << "ERROR (KAVELControl::readCfgFile): the crate " << camac.getName() << " on " << where
              << " is out of service: " << reason << std::endl;
}

// Why a serial crate controller did not come up, looked for after the fact.
std::string serialFailure(const SerialCamac& camac, const std::string& device)
{
    // The line being open means the device itself worked and only the crate did not answer.
    if (camac.getLine() && camac.getLine()->isOpen())
        return "no crate controller answers";
    // Opens the device again only to learn why it failed; O_NOCTTY keeps it from becoming the
    // controlling terminal and O_NONBLOCK keeps the open from waiting.
    const int fd = ::open(("/dev/" + device).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    // A device that opens and is a terminal points to its settings being refused; one that opens
    // and is not a terminal is reported as such.
    const bool terminal = isatty(fd) != 0;
    ::close(fd);
    return terminal ? "its line settings were refused" : "not a terminal";
}

// Only the ID is required; a missing port or crate number leaves it at 0.
bool readParallelCamac(KAVELControl& control, ConfigLine& line, Reading&)
{
    std::string id;
    long long port = 0;
    long long crate = 0;
    line.text("ID", id);
    if (!line.atEnd())
        line.hexadecimal("I/O port", 0, PORT_HIGH, port);
    if (!line.atEnd())
        line.integer("crate number", 0, BYTE_HIGH, crate);
    if (!complete(line))
        return false;
    // The port range fits unsigned int and the crate range fits unsigned char, so neither cast
    // drops bits.
    auto* camac = new ParallelCamac(id, static_cast<unsigned char>(crate), static_cast<unsigned int>(port));
    // The crate is kept even if it turns out dead, so later lines naming it still find it and
    // build their objects on it.
    control.camacs.push_back(camac);
    // Without fencing, Reset prints its own messages and the crate's state is not checked.
    if (!control.fenceDeadCrates) {
        camac->Reset();
        return true;
    }
    std::string messages;
    int error = 0;
    {
        // Reset's messages are held back until it is known whether the crate came up.
        ErrorCapture capture;
        camac->Reset();
        // errno is read right after Reset, before the capture ends and other calls can change it.
        error = errno;
        messages = capture.text();
    }
    // A live crate gets its held-back messages printed as if nothing had been captured.
    if (camac->isOpened()) {
        std::cerr << messages << std::flush;
        return true;
    }
    camac->takeOutOfService();
    std::ostringstream where;
    where << "the parallel card at port 0x" << std::hex << camac->getPort();
    reportOutOfService(*camac, where.str(), std::strerror(error));
    // A dead crate is not a reading error, so the rest of the file is still read.
    return true;
}

// Fields are optional from the device onward; a missing timeout or parity keeps the value
// SerialLineSettings starts with, and a missing device keeps "camac_serial".
bool readSerialCamac(KAVELControl& control, ConfigLine& line, Reading& reading)
{
    std::string id;
    SerialLineSettings settings;
    settings.device = "camac_serial";
    long long crate = 0;
    long long baudrate = 0;
    long long databits = 0;
    long long stopbits = 0;
    line.text("ID", id);
    if (!line.atEnd())
        line.text("device", settings.device);
    if (!line.atEnd())
        line.integer("crate number", 0, BYTE_HIGH, crate);
    if (!line.atEnd())
        line.real("timeout", settings.timeout);
    if (!line.atEnd())
        line.integer("baud rate", INT_LOW, INT_HIGH, baudrate);
    if (!line.atEnd())
        line.integer("data bits", INT_LOW, INT_HIGH, databits);
    if (!line.atEnd())
        line.letter("parity", settings.parity);
    if (!line.atEnd())
        line.integer("stop bits", INT_LOW, INT_HIGH, stopbits);
    if (!complete(line))
        return false;
    settings.baudrate = static_cast<int>(baudrate);
    settings.databits = static_cast<int>(databits);
    settings.stopbits = static_cast<int>(stopbits);
    // Building through one lambda lets the same construction run inside or outside the capture
    // below.
    const auto build = [&] {
        return new SerialCamac(settings.device, static_cast<unsigned char>(crate), id, settings.timeout,
                               settings.baudrate, settings.databits, settings.parity, settings.stopbits);
    };
    SerialCamac* camac = nullptr;
    std::string messages;
    if (control.fenceDeadCrates) {
        // Messages printed while the serial crate is built are held until its state is known.
        ErrorCapture capture;
        camac = build();
        messages = capture.text();
    } else {
        camac = build();
    }
    control.camacs.push_back(camac);
    // Keyed by the object, so writeCfgFile can find what this line asked for.
    reading.serialLines[camac] = settings;
    // Without fencing, messages is empty, so this only returns true.
    if (!control.fenceDeadCrates || camac->isReady()) {
        std::cerr << messages << std::flush;
        return true;
    }
    camac->takeOutOfService();
    reportOutOfService(*camac, "/dev/" + settings.device, serialFailure(*camac, settings.device));
    return true;
}

// The fields every register and step motor controller line has.
struct ModuleFields {
    std::string id;
    std::string crate;
    long long station = 0;
};

// Errors are not checked here; the caller reads its own extra fields and then checks the whole
// line.
ModuleFields readModule(ConfigLine& line)
{
    ModuleFields fields;
    line.text("ID", fields.id);
    line.text("crate name", fields.crate);
    line.integer("station", 0, BYTE_HIGH, fields.station);
    return fields;
}

// Builds the module of a complete line on its crate with make(crate, station), and keeps
// it in the controller's list and under its ID.
template <class T, class Make>
bool addModule(KAVELControl& control, ConfigLine& line, const ModuleFields& f, std::vector<T*>& list,
               std::map<std::string, T*>& ids, Make make)
{
    Camac* crate = crateOf(control, line, f.crate);
    if (!crate)
        return false;
    // The station range is 0-255, so the cast keeps its value.
    T* module = make(*crate, static_cast<unsigned char>(f.station));
    list.push_back(module);
    // emplace leaves an existing ID in place, so a duplicate ID still adds its module to the list
    // but references resolve to the first one.
    ids.emplace(f.id, module);
    return true;
}

bool readInterruptRegister(KAVELControl& control, ConfigLine& line, Reading& reading)
{
    return addModule(control, line, readModule(line), control.interruptRegisters, reading.interrupts,
                     [](Camac& crate, unsigned char station) { return new InterruptRegister(crate, station); });
}

bool readOutputRegister(KAVELControl& control, ConfigLine& line, Reading& reading)
{
    const ModuleFields f = readModule(line);
    long long execute = 0;
    // Any nonzero flag means command and execute; 0 means a separate execute.
    line.integer("execute flag", INT_LOW, INT_HIGH, execute);
    return addModule(
        control, line, f, control.outputRegisters, reading.outputs,
        [&](Camac& crate, unsigned char station) { return new OutputRegister(crate, station, execute != 0); });
}

bool readStepMotorController(KAVELControl& control, ConfigLine& line, Reading& reading)
{
    return addModule(control, line, readModule(line), control.stepMotorControllers, reading.controllers,
                     [](Camac& crate, unsigned char station) { return new StepMotorController(crate, station); });
}

// Every field is required; the crate and the output register must already be defined.
bool readHarwellMotor(KAVELControl& control, ConfigLine& line, Reading& reading)
{
    std::string name, crateName, outputId;
    long long station = 0, low = 0, high = 0, tolerance = 0;
    line.text("name", name);
    line.text("crate name", crateName);
    line.integer("station", 0, BYTE_HIGH, station);
    line.integer("low limit", LIMIT_LOW, LIMIT_HIGH, low);
    line.integer("high limit", LIMIT_LOW, LIMIT_HIGH, high);
    line.text("output register ID", outputId);
    line.integer("tolerance", INT_LOW, INT_HIGH, tolerance);
    if (!complete(line))
        return false;
    Camac* crate = findCrate(control.camacs, crateName);
    OutputRegister* output = lookup(reading.outputs, outputId);
    // One message covers both lookups, so it names both the crate and the register whatever
    // failed.
    if (!crate || !output) {
        std::cerr << "ERROR: at line HWMOTOR: the \"" << crateName << "\" ID camac or the \"" << outputId
                  << "\" output register label does not exist!\n";
        return false;
    }
    control.motors.push_back(
        new Positioner::HarwellMotor(*crate, name, static_cast<unsigned char>(station), static_cast<unsigned int>(low),
                                     static_cast<unsigned int>(high), *output, static_cast<int>(tolerance)));
    return true;
}

// PMOTOR, APMOTOR and CAPMOTOR.
bool readParallelMotor(KAVELControl& control, ConfigLine& line, Reading& reading)
{
    std::string name, crateName, outputId, interruptId, controllerId;
    long long readoutStation = 0, readoutSub = 0, unit = 0, low = 0, high = 0, bits = 0;
    long long startSpeed = 0, topSpeed = 0, tolerance = 0;
    double ramp = 0.0, shift = 0.0, slope = 0.0;
    // ITEMS sends only PMOTOR, APMOTOR and CAPMOTOR here, so anything but PMOTOR is an angle
    // motor.
    const bool angle = line.keyword() != "PMOTOR";
    line.text("name", name);
    line.text("crate name", crateName);
    line.integer("read-out module station", 0, BYTE_HIGH, readoutStation);
    line.integer("motor number in the read-out module", 0, BYTE_HIGH, readoutSub);
    line.integer("motor number in the electronic unit", 0, BYTE_HIGH, unit);
    line.integer("low limit", LIMIT_LOW, LIMIT_HIGH, low);
    line.integer("high limit", LIMIT_LOW, LIMIT_HIGH, high);
    line.integer("encoder bits", INT_LOW, INT_HIGH, bits);
    line.text("output register ID", outputId);
    line.text("interrupt register ID", interruptId);
    line.text("step motor controller ID", controllerId);
    line.real("ramp time", ramp);
    line.integer("lowest speed", INT_LOW, INT_HIGH, startSpeed);
    line.integer("fastest speed", INT_LOW, INT_HIGH, topSpeed);
    line.integer("tolerance", INT_LOW, INT_HIGH, tolerance);
    // Reading shift and slope only for angle motors means a PMOTOR line with extra fields is not
    // read past its tolerance.
    if (angle) {
        line.real("shift", shift);
        line.real("slope", slope);
    }
    if (!complete(line))
        return false;
    Camac* crate = findCrate(control.camacs, crateName);
    OutputRegister* output = lookup(reading.outputs, outputId);
    InterruptRegister* interrupts = lookup(reading.interrupts, interruptId);
    StepMotorController* controller = lookup(reading.controllers, controllerId);
    if (!crate || !output || !interrupts || !controller) {
        std::cerr << "ERROR: at line " << line.keyword() << ": the \"" << crateName << "\" ID camac or the \""
                  << outputId << "\" output register,\n\tor the \"" << interruptId << "\" interrupt register, or the \""
                  << controllerId << "\" step motor controller label does not exist!\n";
        return false;
    }
    // The motor number in the read-out module is passed first, and writeCfgFile writes it back
    // from getAddress.
    const auto sub = static_cast<unsigned char>(readoutSub);
    const auto unitNumber = static_cast<unsigned char>(unit);
    // The constructors take the high limit before the low one, so the two are passed in that
    // order.
    const auto first = static_cast<unsigned int>(high);
    const auto second = static_cast<unsigned int>(low);
    const auto station = static_cast<unsigned char>(readoutStation);
    const auto start = static_cast<int>(startSpeed);
    const auto top = static_cast<int>(topSpeed);
    const auto tol = static_cast<int>(tolerance);
    const auto encoderBits = static_cast<int>(bits);
    Positioner::Motor* motor = nullptr;
    // Any keyword left after PMOTOR and APMOTOR is CAPMOTOR, the only other one routed here.
    if (line.keyword() == "PMOTOR")
        motor = new Positioner::ParallelMotor(*crate, name, sub, unitNumber, first, second, *output, *interrupts,
                                              *controller, ramp, start, top, station, tol, encoderBits);
    else if (line.keyword() == "APMOTOR")
        motor =
            new Positioner::AngleParallelMotor(*crate, name, sub, unitNumber, first, second, *output, *interrupts,
                                               *controller, ramp, start, top, shift, slope, station, tol, encoderBits);
    else
        motor = new Positioner::CushionAPMotor(*crate, name, sub, unitNumber, first, second, *output, *interrupts,
                                               *controller, ramp, start, top, shift, slope, station, tol, encoderBits);
    control.motors.push_back(motor);
    return true;
}

// Every field is required, including those the header marks with a default in brackets.
bool readPSDCounter(KAVELControl& control, ConfigLine& line, Reading&)
{
    std::string name;
    long long channels = 0, low = 0, high = 0, serial = 0, offset = 0;
    char letter = 0;
    double delay = 0.0, timeout = 0.0;
    line.text("name", name);
    // Bounded by the largest channel number the card has, 2048.
    line.integer("number of channels", 0, CHANNELS_HIGH, channels);
    line.integer("low discriminator", INT_LOW, INT_HIGH, low);
    line.integer("high discriminator", INT_LOW, INT_HIGH, high);
    line.letter("gate mode", letter);
    line.real("dead-time delay", delay);
    line.integer("serial number", INT_LOW, INT_HIGH, serial);
    line.integer("ADC offset", 0, WORD_HIGH, offset);
    line.real("timeout", timeout);
    if (!complete(line))
        return false;
    GATE_MODE gate = GATE_UNKNOWN;
    // An unknown gate letter stops the reading with no message from this function.
    if (!gateOfLetter(letter, gate))
        return false;
    // The two 0.0 arguments are fixed, not taken from the line.
    control.psdCounters.push_back(new Scaler::PSDCounter(
        name, 0.0, 0.0, static_cast<int>(channels), static_cast<int>(low), static_cast<int>(high), gate, delay,
        static_cast<int>(serial), timeout, static_cast<unsigned short>(offset)));
    return true;
}

bool readMonitorCounter(KAVELControl& control, ConfigLine& line, Reading&)
{
    std::string name, crateName;
    long long station = 0, level = 0, repeat = 0;
    line.text("name", name);
    line.text("crate name", crateName);
    line.integer("station", 0, BYTE_HIGH, station);
    line.integer("warning level", 0, WORD_HIGH, level);
    line.integer("repeat count", 0, BYTE_HIGH, repeat);
    // crateOf checks the whole line first, so field errors are reported before any crate lookup.
    Camac* crate = crateOf(control, line, crateName);
    if (!crate)
        return false;
    // The boolean and zero arguments are fixed for every monitor counter; only the station,
    // warning level and repeat count come from the line.
    control.monitorCounters.push_back(new Scaler::MonitorCounter(name, *crate, static_cast<unsigned char>(station),
                                                                 false, 0, true, static_cast<unsigned short>(level),
                                                                 static_cast<unsigned char>(repeat), true, true));
    return true;
}

bool readHarwellCounter(KAVELControl& control, ConfigLine& line, Reading&)
{
    std::string name, crateName, code;
    long long station = 0;
    line.text("name", name);
    line.text("crate name", crateName);
    line.integer("station", 0, BYTE_HIGH, station);
    // Kept as text and converted by str2code, which writeCfgFile reverses with code2str.
    line.text("code word", code);
    Camac* crate = crateOf(control, line, crateName);
    if (!crate)
        return false;
    control.harwellCounters.push_back(new Scaler::HarwellCounter(name, *crate, static_cast<unsigned char>(station), 0,
                                                                 Scaler::HarwellCounter::str2code(code), true));
    return true;
}

bool readRTCCounter(KAVELControl& control, ConfigLine& line, Reading&)
{
    std::string name, crateName;
    long long station = 0, division = 0;
    line.text("name", name);
    line.text("crate name", crateName);
    line.integer("station", 0, BYTE_HIGH, station);
    // The written division, such as 64, is turned into a divisor code by num2div; divisionOf turns
    // it back when writing.
    line.integer("frequency division", INT_LOW, INT_HIGH, division);
    Camac* crate = crateOf(control, line, crateName);
    if (!crate)
        return false;
    control.rtcCounters.push_back(new Scaler::RTCCounter(name, *crate, static_cast<unsigned char>(station), 0,
                                                         Scaler::RTCCounter::num2div(static_cast<int>(division)),
                                                         true));
    return true;
}

using ItemReader = bool (*)(KAVELControl&, ConfigLine&, Reading&);

struct Item {
    const char* keyword;
    ItemReader read;
};

// Keywords must match the line's first word exactly; a line whose keyword is not here ends the
// reading.
constexpr Item ITEMS[] = {
    {"PCAM", readParallelCamac},           {"SCAM", readSerialCamac},
    {"IRREG", readInterruptRegister},      {"OPREG", readOutputRegister},
    {"SMTRCTRL", readStepMotorController}, {"HWMOTOR", readHarwellMotor},
    {"PMOTOR", readParallelMotor},         {"APMOTOR", readParallelMotor},
    {"CAPMOTOR", readParallelMotor},       {"PSDCOUNTER", readPSDCounter},
    {"MONCOUNTER", readMonitorCounter},    {"HWCOUNTER", readHarwellCounter},
    {"RTCCOUNTER", readRTCCounter},
};

// Whether an item line names a crate out of service in its crate field.
bool namesDeadCrate(const KAVELControl& control, const std::string& text)
{
    // The crate name is the third word of every crate-based item line, after the keyword and the
    // ID or name; for "HWMOTOR m1 cr1 ..." it is "cr1".
    std::istringstream words(text);
    std::string keyword, id, crateName;
    words >> keyword >> id >> crateName;
    // PCAM and SCAM define crates and PSDCOUNTER has no crate, so their third word is no crate
    // name.
    if (keyword == "PCAM" || keyword == "SCAM" || keyword == "PSDCOUNTER")
        return false;
    const Camac* crate = findCrate(control.camacs, crateName);
    return crate && crate->isOutOfService();
}

// The 1-based place of object in list; 0 when the list does not hold it.
template <class T> std::size_t placeOf(const std::vector<T*>& list, const T* object)
{
    // The 1-based place matches the ireg1, oreg1 and smc1 names writeCfgFile gives.
    const auto it = std::find(list.begin(), list.end(), object);
    return it == list.end() ? 0 : static_cast<std::size_t>(it - list.begin()) + 1;
}

template <class T> void writeNames(std::ostream& out, const T& counter)
{
    // Every name the counter holds goes out, each after a space.
    for (const std::string& name : counter.getNames())
        out << ' ' << name;
}

// The division factor of a divisor code.
long long divisionOf(Scaler::RTCCounter::DIVISOR code)
{
    // Each code after DIV_1 multiplies by 8, so a code two places after DIV_1 runs the loop twice
    // and gives 64.
    long long factor = 1;
    for (int d = Scaler::RTCCounter::DIV_1; d < code; ++d)
        factor *= 8;
    // DIV_STOP is written as 0, the number the RTCCOUNTER line uses for stop.
    return code == Scaler::RTCCounter::DIV_STOP ? 0 : factor;
}

void writeHeader(std::ostream& out, std::size_t from, std::size_t to)
{
    // Both bounds are 1-based and inclusive: (8, 12) writes HEADER[7] to HEADER[11].
    for (std::size_t i = from; i <= to; ++i)
        out << HEADER[i - 1] << '\n';
}

} // namespace

std::string KAVELControl::getNextRelevantLine(std::ifstream& in)
{
    std::string line;
    for (;;) {
        // Only a '#' in the first column marks a comment; an indented '#' line goes to the caller.
        std::getline(in, line);
        // An empty line is returned as well, and readCfgFile skips it.
        if (line.empty() || line[0] != '#')
            return line;
        // Looking ahead on a stream that already met the end would fail it.
        if (in.eof() || in.peek() == std::ifstream::traits_type::eof())
            return {};
    }
}

bool KAVELControl::readCfgFile(std::ifstream& in)
{
    if (in.fail())
        return false;
    // Rewinds, so a stream read before is read again from its start.
    in.seekg(0);
    if (in.fail())
        return false;
    // Each reading starts with empty ID tables, so IDs from an earlier reading are unknown to this
    // one.
    Reading reading{{}, {}, {}, serialLines};
    // The end is found by looking ahead, so that a whole reading leaves the stream usable
    // for the next one.
    while (!in.eof() && in.peek() != std::ifstream::traits_type::eof()) {
        const std::string text = getNextRelevantLine(in);
        // A line containing "Section" anywhere is skipped, covering both Section and EndSection
        // lines; sections are not enforced, so items may appear in any order that defines
        // references first.
        if (text.empty() || text.find("Section") != std::string::npos)
            continue;
        ConfigLine line(text);
        const auto item = std::find_if(std::begin(ITEMS), std::end(ITEMS),
                                       [&](const Item& i) { return line.keyword() == i.keyword; });
        // Objects built from earlier lines stay in the controller's lists when reading stops here.
        if (item == std::end(ITEMS))
            return false;
        // The crate's line already said it: its objects' own complaints would only
        // repeat it. A line that is refused still says why.
        if (fenceDeadCrates && namesDeadCrate(*this, text)) {
            std::string messages;
            bool ok = false;
            {
                ErrorCapture capture;
                // The reader's messages are captured so that, on success, they are dropped.
                ok = item->read(*this, line, reading);
                messages = capture.text();
            }
            if (!ok) {
                std::cerr << messages << std::flush;
                return false;
            }
            continue;
        }
        if (!item->read(*this, line, reading))
            return false;
    }
    // Running into the end of the file is not a failure; only a stream error is.
    return !in.bad();
}

// Fails as soon as an object cannot be described; the text built so far is still written, so the
// file is then cut short.
bool KAVELControl::writeCfgFile(std::ofstream& out)
{
    if (out.fail())
        return false;
    // Built apart from the caller's stream, so that its formatting settings cannot change
    // the file; what was built goes out even when an object cannot be described.
    std::ostringstream text;
    // The classic locale writes a '.' decimal point and no digit grouping, as the readers expect.
    text.imbue(std::locale::classic());
    // Every exit goes through here, so what was built always reaches the caller's stream.
    const auto finish = [&](bool ok) {
        out << text.str();
        out.flush();
        return ok && !out.fail();
    };

    writeHeader(text, 1, 7);
    for (Camac* camac : camacs) {
        if (auto* parallel = dynamic_cast<ParallelCamac*>(camac)) {
            // The port goes out in hexadecimal with a 0x prefix and the stream returns to decimal
            // before the crate number.
            text << "\tPCAM " << parallel->getName() << " 0x" << std::hex << parallel->getPort() << std::dec << ' '
                 << static_cast<int>(parallel->getCrate()) << '\n';
            continue;
        }
        auto* serial = dynamic_cast<SerialCamac*>(camac);
        // A crate that is neither parallel nor serial cannot be written.
        if (!serial)
            return finish(false);
        SerialLineSettings settings;
        const Serial* line = serial->getLine();
        if (line && line->isOpen()) {
            settings.device = line->getPortName();
            // The timeout is written as the per-trial timeout times the trial limit.
            settings.timeout = line->getTimeout() * serial->getTrialLimit();
            line->getCommParameters(settings.baudrate, settings.databits, settings.parity, settings.stopbits);
        } else {
            // A line that did not open reports nothing; its SCAM line tells what it was asked.
            const auto asked = serialLines.find(serial);
            if (asked == serialLines.end())
                return finish(false);
            settings = asked->second;
        }
        text << "\tSCAM " << serial->getName() << ' ' << settings.device << ' ' << static_cast<int>(serial->getCrate())
             << ' ' << settings.timeout << ' ' << settings.baudrate << ' ' << settings.databits << ' '
             << settings.parity << ' ' << settings.stopbits << '\n';
    }

    writeHeader(text, 8, 12);
    std::size_t k = 0;
    // Registers get new IDs from their place in the list, not the IDs they were read with; the
    // motor lines below use the same numbering.
    for (const InterruptRegister* reg : interruptRegisters)
        text << "\tIRREG ireg" << ++k << ' ' << reg->getCamac().getName() << ' ' << static_cast<int>(reg->getStation())
             << '\n';
    k = 0;
    for (const OutputRegister* reg : outputRegisters)
        text << "\tOPREG oreg" << ++k << ' ' << reg->getCamac().getName() << ' ' << static_cast<int>(reg->getStation())
             << ' ' << (reg->isCommandAndExecute() ? 1 : 0) << '\n';

    writeHeader(text, 13, 20);
    k = 0;
    for (const StepMotorController* controller : stepMotorControllers)
        text << "\tSMTRCTRL smc" << ++k << ' ' << controller->getCrate().getName() << ' '
             << static_cast<int>(controller->getStation()) << '\n';
    for (Positioner::Motor* motor : motors) {
        // Limits go back to signed 32 bits, matching the signed form the readers accept.
        const auto low = static_cast<std::int32_t>(motor->getLowLimit());
        const auto high = static_cast<std::int32_t>(motor->getHighLimit());
        if (auto* harwell = dynamic_cast<Positioner::HarwellMotor*>(motor)) {
            // The output register is written by place, so it must be one the controller lists.
            const std::size_t output = placeOf(outputRegisters, &harwell->getOutputRegister());
            if (output == 0)
                return finish(false);
            text << "\tHWMOTOR " << harwell->getName() << ' ' << harwell->getCrate().getName() << ' '
                 << static_cast<int>(harwell->getAddress()) << ' ' << low << ' ' << high << " oreg" << output << ' '
                 << harwell->getTolerance() << '\n';
            continue;
        }
        const char* keyword = nullptr;
        const Positioner::AngleMotor* angle = nullptr;
        // Checked in this order so each motor gets the most specific keyword that fits it.
        if (auto* cushion = dynamic_cast<Positioner::CushionAPMotor*>(motor)) {
            keyword = "CAPMOTOR";
            angle = cushion;
        } else if (auto* angled = dynamic_cast<Positioner::AngleParallelMotor*>(motor)) {
            keyword = "APMOTOR";
            angle = angled;
        } else if (dynamic_cast<Positioner::ParallelMotor*>(motor)) {
            keyword = "PMOTOR";
        } else {
            return finish(false);
        }
        auto* parallel = dynamic_cast<Positioner::ParallelMotor*>(motor);
        // Each referenced module must be in the controller's lists, or there is no place number to
        // write.
        const std::size_t output = placeOf(outputRegisters, &parallel->getOutputRegister());
        const std::size_t interrupts = placeOf(interruptRegisters, &parallel->getInterruptRegister());
        const std::size_t controller = placeOf(stepMotorControllers, &parallel->getController());
        if (output == 0 || interrupts == 0 || controller == 0)
            return finish(false);
        // The unit number as the line gave it: 0 is kept as 0.
        const auto unit = static_cast<unsigned char>(parallel->getUnitIndex() + 1);
        // Fields follow the order readParallelMotor reads them, so the line reads back to the same
        // motor.
        text << '\t' << keyword << ' ' << parallel->getName() << ' ' << parallel->getCrate().getName() << ' '
             << static_cast<int>(parallel->getReadoutStation()) << ' ' << static_cast<int>(parallel->getAddress())
             << ' ' << static_cast<int>(unit) << ' ' << low << ' ' << high << ' ' << parallel->getEncoderBits()
             << " oreg" << output << " ireg" << interrupts << " smc" << controller << ' ' << parallel->getRampTime()
             << ' ' << parallel->getStartSpeed() << ' ' << parallel->getTopSpeed() << ' ' << parallel->getTolerance();
        if (angle)
            text << ' ' << angle->getShift() << ' ' << angle->getSlope();
        text << '\n';
    }

    writeHeader(text, 21, 27);
    for (Scaler::PSDCounter* psd : psdCounters) {
        int channels = 0, low = 0, high = 0, serialNumber = 0;
        // A counter that learnt a new channel number from the card answers the second time.
        if (!psd->GetChannel(&channels, &low, &high) && !psd->GetChannel(&channels, &low, &high))
            return finish(false);
        // letterOfGate gives 0 for a gate mode with no letter.
        const char gate = letterOfGate(psd->getGate());
        if (gate == 0 || !psd->About(nullptr, nullptr, nullptr, &serialNumber, nullptr))
            return finish(false);
        // Failure markers are no settings.
        const double delay = psd->getDTimeDelay();
        const int offset = psd->getOffset();
        if (delay < 0.0 || offset < 0)
            return finish(false);
        text << "\tPSDCOUNTER";
        writeNames(text, *psd);
        // The timeout field is the poll count times 10 / 1000, so a count of 10 is written as 0.1.
        text << ' ' << channels << ' ' << low << ' ' << high << ' ' << gate << ' ' << delay << ' ' << serialNumber
             << ' ' << offset << ' ' << static_cast<double>(psd->getPollCount()) * 10.0 / 1000.0 << '\n';
    }
    for (const Scaler::MonitorCounter* monitor : monitorCounters) {
        text << "\tMONCOUNTER ";
        writeNames(text, *monitor);
        text << ' ' << monitor->getCamac().getName() << ' ' << static_cast<int>(monitor->getStation()) << ' '
             << monitor->getLevel() << ' ' << static_cast<int>(monitor->getRepeatCount()) << '\n';
    }
    for (const Scaler::HarwellCounter* harwell : harwellCounters) {
        // A word without flags has no mnemonic; "0" reads back as that word.
        std::string code = Scaler::HarwellCounter::code2str(harwell->getControlWord());
        if (code.empty())
            code = "0";
        text << "\tHWCOUNTER ";
        writeNames(text, *harwell);
        text << ' ' << harwell->getCamac().getName() << ' ' << static_cast<int>(harwell->getStation()) << ' ' << code
             << '\n';
    }
    for (const Scaler::RTCCounter* rtc : rtcCounters) {
        text << "\tRTCCOUNTER ";
        writeNames(text, *rtc);
        text << ' ' << rtc->getCamac().getName() << ' ' << static_cast<int>(rtc->getStation()) << ' '
             << divisionOf(rtc->GetFrequencyDivisor()) << '\n';
    }
    // Closes the last section, which HEADER leaves open.
    text << "EndSection SCALER\n";
    return finish(true);
}
