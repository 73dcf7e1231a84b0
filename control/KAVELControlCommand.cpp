/*
 * Interprets one protocol request: the first word is the command and the rest are its arguments,
 * read with ProtocolText::next. CommandIP rejects words missing from ProtocolTable, offers the
 * rest to the added requests, handles stop itself, and otherwise dispatches on the first letter to
 * the crate, motor or counter handler. The counter handler runs while holding the count runner's
 * lock. Replies begin with one of four codes: "0" not understood, "1 0" not found or refused, "1
 * -1" wrong motor kind, "1 1" followed by values. While any motor moves, positions come from the
 * stored value rather than the module.
 */
#include "control/KAVELControl.h"

#include "camac/Camac.h"
#include "control/CountRunner.h"
#include "control/GateLetter.h"
#include "control/ProtocolTable.h"
#include "control/ProtocolText.h"
#include "io/InterruptRegister.h"
#include "io/OutputRegister.h"
#include "mca/TrumpPCI.h"
#include "platform/Pause.h"
#include "positioner/AngleMotor.h"
#include "positioner/AngleParallelMotor.h"
#include "positioner/CushionAPMotor.h"
#include "positioner/HarwellMotor.h"
#include "positioner/Motor.h"
#include "positioner/ParallelMotor.h"
#include "positioner/StepMotorController.h"
#include "scaler/CamacCounter.h"
#include "scaler/HarwellCounter.h"
#include "scaler/MonitorCounter.h"
#include "scaler/PSDCounter.h"
#include "scaler/RTCCounter.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <locale>
#include <optional>

namespace {

using Positioner::Motor;

// Reply codes that begin every answer; handlers append values after DONE.
const std::string UNKNOWN_COMMAND = "0";
const std::string NOT_FOUND = "1 0";
const std::string WRONG_KIND = "1 -1";
const std::string DONE = "1 1";

using ProtocolText::next;
using ProtocolText::text;

std::string flag(bool value)
{
    return value ? "1" : "0";
}

std::string lowered(std::string word)
{
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    for (char& c : word)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word;
}

bool anyMotorMoving()
{
    // MOVING_motor is non-null exactly while some motor moves.
    return Motor::MOVING_motor.load() != nullptr;
}

// While a motor moves the read-out module is its watcher's: the stored position stands in.
unsigned int positionOf(Motor& motor)
{
    return anyMotorMoving() ? motor.getLastPosition() : motor.getposition();
}

// A motor whose crate, or a crate of one of its modules, is out of service: it cannot
// move, and asking it would only wait for retries that cannot succeed.
bool cannotMove(Motor& motor)
{
    if (motor.getCrate().isOutOfService())
        return true;
    if (auto* parallel = dynamic_cast<Positioner::ParallelMotor*>(&motor))
        return parallel->getOutputRegister().getCamac().isOutOfService() ||
               parallel->getInterruptRegister().getCamac().isOutOfService() ||
               parallel->getController().getCrate().isOutOfService();
    if (auto* harwell = dynamic_cast<Positioner::HarwellMotor*>(&motor))
        return harwell->getOutputRegister().getCamac().isOutOfService();
    return false;
}

// Degrees to pulses, truncated toward zero; false when the angle has no position on the
// motor's scale (no slope, or beyond the 32-bit range).
bool pulsesOf(const Positioner::AngleMotor& motor, double degrees, unsigned int& pulses)
{
    // The angle is turned into pulses through slope and shift. With slope 0.01 and shift 1000, 2.5
    // degrees gives 250 + 1000 = 1250 pulses. -12 degrees gives -200 and is refused. A zero slope
    // yields an infinite or NaN value, which isfinite rejects.
    const double value = std::trunc(degrees / motor.getSlope() + motor.getShift());
    if (!std::isfinite(value) || value < 0.0 || value > std::numeric_limits<unsigned int>::max())
        return false;
    pulses = static_cast<unsigned int>(value);
    return true;
}

double degreesOf(const Positioner::AngleMotor& motor, unsigned int pulses)
{
    // Inverse of pulsesOf: with slope 0.01 and shift 1000, 1250 pulses gives 0.01 × 250 = 2.5
    // degrees.
    return motor.getSlope() * (static_cast<double>(pulses) - motor.getShift());
}

// An integer preset the counter's register type holds; false for one it cannot.
template <typename T> bool presetValue(long long value, T& preset)
{
    // The negative test comes first, so the unsigned cast only sees non-negative values. For an
    // unsigned char preset, 300 is refused and 255 is accepted.
    if (value < 0 || static_cast<unsigned long long>(value) > std::numeric_limits<T>::max())
        return false;
    preset = static_cast<T>(value);
    return true;
}

// The preset requests, which every CAMAC counter answers alike; none for another request.
template <typename T>
std::optional<std::string> presetReply(const std::string& command, std::istringstream& args,
                                       Scaler::CamacCounter<T>& counter)
{
    if (command == "cgp")
        return DONE + ' ' + text(counter.GetPreset());
    if (command == "csp") {
        T preset = 0;
        // When the value does not fit, SetPreset is never called and the reply is "1 0".
        return "1 " + flag(presetValue(next<long long>(args), preset) && counter.SetPreset(preset));
    }
    return std::nullopt;
}

template <typename Counter> bool holdsName(const Counter* counter, const std::string& name)
{
    const auto& names = counter->getNames();
    // A counter may carry several names; any one of them finds it.
    return std::find(names.begin(), names.end(), name) != names.end();
}

template <typename Counter> Counter* findCounter(const std::vector<Counter*>& counters, const std::string& name)
{
    for (Counter* counter : counters)
        if (holdsName(counter, name))
            return counter;
    return nullptr;
}

template <typename Counter>
void listCounters(std::string& reply, const std::vector<Counter*>& counters, const char* kind)
{
    for (const Counter* counter : counters) {
        // Each counter is listed as its name count, then its names, then the kind word.
        reply += text(counter->getNames().size()) + ' ';
        for (const std::string& name : counter->getNames())
            reply += name + ' ';
        reply += kind;
    }
}

template <typename Counter> void rename(Counter* counter, const std::string& from, const std::string& to)
{
    std::vector<std::string> names = counter->getNames();
    // Every occurrence of the old name in the list is replaced, not just the first.
    std::replace(names.begin(), names.end(), from, to);
    counter->setNames(std::move(names));
}

const char* kindWord(Motor* motor)
{
    // The tests run in this order and the first type that matches gives the word; a motor of none
    // of these types is listed as ERROR.
    if (dynamic_cast<Positioner::HarwellMotor*>(motor))
        return "HWMOTOR ";
    if (dynamic_cast<Positioner::CushionAPMotor*>(motor))
        return "CAPMOTOR ";
    if (dynamic_cast<Positioner::AngleParallelMotor*>(motor))
        return "APMOTOR ";
    if (dynamic_cast<Positioner::ParallelMotor*>(motor))
        return "PMOTOR ";
    return "ERROR ";
}

} // namespace

std::string KAVELControl::CommandIP(std::string request)
{
    std::istringstream args(std::move(request));
    std::string command;
    // An empty or blank request is not understood.
    if (!(args >> command))
        return UNKNOWN_COMMAND;
    // The table is the protocol: a word it does not list is not understood.
    if (!ProtocolTable::find(command))
        return UNKNOWN_COMMAND;
    // Added requests are answered first; for a word they do not handle, nullopt lets the original
    // set take it.
    if (auto reply = do_added_operation(command, args))
        return *reply;
    if (command == "stop") {
        // stop raises the stop flag and then waits, checking every 10 ms, until no motor moves. It
        // answers "1" even when nothing was moving.
        if (!motors.empty() && anyMotorMoving()) {
            Motor::stop_indicator = true;
            while (anyMotorMoving())
                platform::Pause::sleep(std::chrono::milliseconds(10));
        }
        return "1";
    }
    // Dispatch accepts either case of the first letter; each handler lowers the whole word itself.
    switch (command[0]) {
    case 'k':
    case 'K':
        return do_camac_operation(command, args);
    case 'm':
    case 'M':
        return do_motor_operation(command, args);
    case 'c':
    case 'C': {
        // A count's thread may be using the counter.
        CountRunner::Use use(*countRunner);
        return do_counter_operation(command, args);
    }
    default:
        return UNKNOWN_COMMAND;
    }
}

std::string KAVELControl::do_camac_operation(std::string command, std::istringstream& args)
{
    command = lowered(std::move(command));
    if (command == "klist") {
        // Reply shape: "1 N name name ...", each name followed by a space.
        std::string reply = "1 " + text(camacs.size()) + ' ';
        for (const Camac* camac : camacs)
            reply += camac->getName() + ' ';
        return reply;
    }
    if (command != "kcn" && command != "kr")
        return UNKNOWN_COMMAND;

    const std::string name = next<std::string>(args);
    // If two crates share a name, the first one in the list is used.
    const auto found = std::find_if(camacs.begin(), camacs.end(), [&](Camac* c) { return c->getName() == name; });
    Camac* camac = found == camacs.end() ? nullptr : *found;
    if (command == "kcn") {
        const std::string newName = next<std::string>(args);
        // A missing crate and a missing new name give the same "1 0".
        if (!camac || newName.empty())
            return NOT_FOUND;
        camac->setName(newName);
        return DONE;
    }
    if (!camac)
        return NOT_FOUND;
    // kr answers "1 1 1" when the reset succeeded and "1 1 0" when it did not.
    return DONE + ' ' + flag(camac->Reset());
}

std::string KAVELControl::do_motor_operation(std::string command, std::istringstream& args)
{
    command = lowered(std::move(command));
    if (command == "mlist") {
        std::string reply = "1 " + text(motors.size()) + ' ';
        for (Motor* motor : motors)
            reply += motor->getName() + ' ' + kindWord(motor);
        return reply;
    }
    if (command == "mias")
        return motors.empty() || anyMotorMoving() ? NOT_FOUND : DONE;

    // The motor type each word needs; it is checked with dynamic_cast once the motor is found.
    enum class Kind { Any, Angle, Cushion, Harwell };
    static const std::vector<std::pair<std::string, Kind>> commands = {
        {"mcn", Kind::Any},   {"mpp", Kind::Any},     {"mpa", Kind::Angle},   {"mgllp", Kind::Any},
        {"mghlp", Kind::Any}, {"mglla", Kind::Angle}, {"mghla", Kind::Angle}, {"msllp", Kind::Any},
        {"mshlp", Kind::Any}, {"mslla", Kind::Angle}, {"mshla", Kind::Angle}, {"mmp", Kind::Any},
        {"mma", Kind::Angle}, {"msza", Kind::Angle},  {"mea", Kind::Cushion}, {"mgs", Kind::Harwell},
    };
    const auto entry =
        std::find_if(commands.begin(), commands.end(), [&](const auto& c) { return c.first == command; });
    if (entry == commands.end())
        return UNKNOWN_COMMAND;

    const std::string name = next<std::string>(args);
    const auto found = std::find_if(motors.begin(), motors.end(), [&](Motor* m) { return m->getName() == name; });
    // An unknown motor name gives "1 0" before any kind check, so "1 -1" only ever refers to an
    // existing motor.
    if (found == motors.end())
        return NOT_FOUND;
    Motor* motor = *found;
    auto* angle = dynamic_cast<Positioner::AngleMotor*>(motor);
    auto* cushion = dynamic_cast<Positioner::CushionAPMotor*>(motor);
    auto* harwell = dynamic_cast<Positioner::HarwellMotor*>(motor);
    // Once past this switch, the angle, cushion or harwell pointer that the command uses is
    // non-null.
    switch (entry->second) {
    case Kind::Angle:
        if (!angle)
            return WRONG_KIND;
        break;
    case Kind::Cushion:
        if (!cushion)
            return WRONG_KIND;
        break;
    case Kind::Harwell:
        if (!harwell)
            return WRONG_KIND;
        break;
    case Kind::Any:
        break;
    }

    if (command == "mcn") {
        const std::string newName = next<std::string>(args);
        if (newName.empty())
            return NOT_FOUND;
        motor->setName(newName);
        return DONE;
    }
    // No position is known for a motor on a crate out of service: none is made up.
    if ((command == "mpp" || command == "mpa") && motor->getCrate().isOutOfService())
        return NOT_FOUND;
    // Moves to a motor that cannot move answer "1 1 0" at once, without asking the hardware.
    if ((command == "mmp" || command == "mma" || command == "mea") && cannotMove(*motor))
        return DONE + " 0";
    if (command == "mpp")
        return DONE + ' ' + text(positionOf(*motor));
    if (command == "mpa")
        return DONE + ' ' + text(degreesOf(*angle, positionOf(*motor)));
    if (command == "mgllp")
        return DONE + ' ' + text(motor->getLowLimit());
    if (command == "mghlp")
        return DONE + ' ' + text(motor->getHighLimit());
    if (command == "mglla" || command == "mghla") {
        // With a negative slope, higher angles lie at lower pulses. For slope -0.01, mghla gives
        // (true) == (false), which is false, so the low pulse limit is converted.
        const bool high = (command == "mghla") == (angle->getSlope() >= 0.0);
        return DONE + ' ' + text(degreesOf(*angle, high ? motor->getHighLimit() : motor->getLowLimit()));
    }
    if (command == "msllp" || command == "mshlp")
        return DONE + ' ' + flag(motor->setLimit(static_cast<unsigned int>(next<long long>(args)), command == "mshlp"));
    if (command == "mslla" || command == "mshla") {
        unsigned int pulses = 0;
        // An angle with no pulse position on the motor's scale answers "1 1 0" and changes no
        // limit.
        if (!pulsesOf(*angle, next<double>(args), pulses))
            return DONE + " 0";
        const bool high = (command == "mshla") == (angle->getSlope() >= 0.0);
        return DONE + ' ' + flag(motor->setLimit(pulses, high));
    }
    if (command == "mmp")
        return DONE + ' ' + flag(motor->moveTo(static_cast<unsigned int>(next<long long>(args))));
    if (command == "mma") {
        unsigned int pulses = 0;
        if (!pulsesOf(*angle, next<double>(args), pulses))
            return DONE + " 0";
        return DONE + ' ' + flag(motor->moveTo(pulses));
    }
    if (command == "msza") {
        // The argument becomes the new zero. With slope 0.01 and shift 1000, an argument of 1
        // gives shift 1100, and the pulse position that read 1 degree now reads 0. A zero slope
        // gives a non-finite shift, which answers "1 0".
        const double shift = angle->getShift() + next<double>(args) / angle->getSlope();
        if (!std::isfinite(shift))
            return NOT_FOUND;
        angle->setShift(shift);
        return DONE;
    }
    if (command == "mea")
        return DONE + ' ' + flag(!anyMotorMoving() && cushion->CushionOnOff(true, true));
    // mgs
    const bool unreadable = !anyMotorMoving() && motor->getposition() == Motor::POSITION_UNKNOWN;
    const unsigned int status = unreadable ? Positioner::HarwellMotor::READ_FAILED : harwell->getStatus();
    std::ostringstream hex;
    hex << std::hex << status;
    return DONE + " 0x" + hex.str();
}

std::string KAVELControl::do_counter_operation(std::string command, std::istringstream& args)
{
    command = lowered(std::move(command));
    if (command == "clist") {
        const std::size_t total =
            psdCounters.size() + monitorCounters.size() + harwellCounters.size() + rtcCounters.size();
        std::string reply = "1 " + text(total) + ' ';
        listCounters(reply, psdCounters, " PSDCOUNTER ");
        listCounters(reply, monitorCounters, " MONCOUNTER ");
        listCounters(reply, harwellCounters, " HWCOUNTER ");
        listCounters(reply, rtcCounters, " RTCCOUNTER ");
        return reply;
    }
    if (command != "ccn" && command != "cgp" && command != "csp" && command != "ccsp" && command != "cgsp")
        return UNKNOWN_COMMAND;

    const std::string name = next<std::string>(args);
    if (command == "ccn") {
        const std::string newName = next<std::string>(args);
        if (newName.empty())
            return NOT_FOUND;
        // A rename goes to the first counter holding the name, searched in the order PSD, monitor,
        // Harwell, RTC.
        if (auto* c = findCounter(psdCounters, name))
            rename(c, name, newName);
        else if (auto* c = findCounter(monitorCounters, name))
            rename(c, name, newName);
        else if (auto* c = findCounter(harwellCounters, name))
            rename(c, name, newName);
        else if (auto* c = findCounter(rtcCounters, name))
            rename(c, name, newName);
        else
            return NOT_FOUND;
        return DONE;
    }

    // The other requests use the same search order, so a name held in two lists reaches the
    // earlier one.
    if (Scaler::PSDCounter* psd = findCounter(psdCounters, name)) {
        if (command == "cgp") {
            double truePreset = 0.0, livePreset = 0.0;
            const bool ok = psd->GetPresets(&truePreset, &livePreset);
            // Reply shape: "1 ok true-preset live-preset", with both values printed even when
            // reading failed.
            return "1 " + flag(ok) + ' ' + text(truePreset) + ' ' + text(livePreset);
        }
        if (command == "csp") {
            const double truePreset = next<double>(args);
            const double livePreset = next<double>(args);
            return "1 " + flag(psd->ChangePresets(truePreset, livePreset)) + ' ';
        }
        if (command == "ccsp") {
            const char letter = next<char>(args);
            const int channels = next<int>(args);
            const int low = next<int>(args);
            const int high = next<int>(args);
            GATE_MODE gate = GATE_UNKNOWN;
            // An unknown gate letter answers "1 0" before the channel settings are touched.
            if (!gateOfLetter(letter, gate))
                return NOT_FOUND;
            // The gate is only changed when the channel change succeeded.
            return "1 " + flag(psd->ChangeChannel(channels, low, high) && psd->ChangeGate(gate));
        }
        // cgsp
        int channels = 0, low = 0, high = 0;
        GATE_MODE gate = GATE_UNKNOWN;
        const bool ok = psd->GetChannel(&channels, &low, &high);
        if (ok)
            gate = static_cast<TrumpPCI*>(psd)->getGate();
        const char letter = letterOfGate(gate);
        // '!' stands in the reply for a gate with no letter.
        return "1 " + flag(ok && gate != GATE_UNKNOWN) + ' ' + (letter ? letter : '!') + ' ' + text(channels) + ' ' +
               text(low) + ' ' + text(high);
    }

    if (Scaler::MonitorCounter* monitor = findCounter(monitorCounters, name)) {
        // presetReply handles cgp and csp. What it leaves are ccsp, handled next, and cgsp,
        // answered by the final return.
        if (auto reply = presetReply(command, args, *monitor))
            return *reply;
        if (command == "ccsp") {
            const char mode = next<char>(args);
            const long long levelArg = next<long long>(args);
            const long long repeatArg = next<long long>(args);
            unsigned short level = 0;
            unsigned char repeat = 0;
            // The level must fit an unsigned short and the repeat count an unsigned char. A repeat
            // of 300 fails here, and nothing is changed.
            const bool readable = presetValue(levelArg, level) && presetValue(repeatArg, repeat);
            // Mode 'C' selects ChangeOpMode(true) and any other letter selects false; cgsp reports
            // them back as C or T.
            return "1 " + flag(readable && monitor->ChangeOpMode(mode == 'C') &&
                               monitor->SetIntensityParameters(true, level, repeat, true));
        }
        return DONE + ' ' + (monitor->getOpMode() ? "C" : "T") + ' ' + text(monitor->getLevel()) + ' ' +
               text(static_cast<unsigned>(monitor->getRepeatCount()));
    }

    if (Scaler::HarwellCounter* harwell = findCounter(harwellCounters, name)) {
        if (auto reply = presetReply(command, args, *harwell))
            return *reply;
        if (command == "ccsp")
            return "1 " + flag(harwell->SetControlRegister(Scaler::HarwellCounter::str2code(next<std::string>(args))));
        // cgsp reply: the control word as text, in double quotes.
        return DONE + " \"" + Scaler::HarwellCounter::code2str(harwell->getControlWord()) + '"';
    }

    if (Scaler::RTCCounter* rtc = findCounter(rtcCounters, name)) {
        if (auto reply = presetReply(command, args, *rtc))
            return *reply;
        if (command == "ccsp") {
            const auto division = Scaler::RTCCounter::num2div(next<int>(args));
            rtc->setDivisorBits(Scaler::RTCCounter::divisorBitsOf(division));
            // RTC ccsp always answers "1 1"; setting the divisor bits reports no failure.
            return DONE;
        }
        const int code = rtc->GetFrequencyDivisor();
        unsigned long division = 0;
        // The division is 8 to the power code - 1: code 1 gives 1, code 3 gives 1 << 6 = 64. A
        // code of zero or less leaves 0.
        if (code > 0)
            division = 1ul << (3 * (code - 1));
        return DONE + ' ' + text(division);
    }
    // A name held by no counter in any list.
    return NOT_FOUND;
}
