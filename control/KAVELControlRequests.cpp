// The requests added to the original set: counts run in the background, a motor's move
// state, help and version.
#include "control/CountRunner.h"
#include "control/KAVELControl.h"
#include "control/ProtocolTable.h"
#include "control/ProtocolText.h"
#include "positioner/Motor.h"
#include "scaler/HarwellCounter.h"
#include "scaler/MonitorCounter.h"
#include "scaler/PSDCounter.h"
#include "scaler/RTCCounter.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <locale>

namespace {

using Positioner::Motor;

using ProtocolText::next;
using ProtocolText::text;

// Returns the first counter in the list whose names include name, since a counter answers to each
// of its names; nullptr means no counter in this list has it.
template <typename Counter> Counter* findCounter(const std::vector<Counter*>& counters, const std::string& name)
{
    for (Counter* counter : counters) {
        const auto& names = counter->getNames();
        if (std::find(names.begin(), names.end(), name) != names.end())
            return counter;
    }
    return nullptr;
}

// Copies value into preset only when it fits T. Negatives and values above T's maximum give false
// and leave preset as it was: for unsigned short, 65535 fits and 65536 is refused. The cast to
// unsigned long long happens only after the negative check, so it cannot wrap.
template <typename T> bool inRange(long long value, T& preset)
{
    if (value < 0 || static_cast<unsigned long long>(value) > std::numeric_limits<T>::max())
        return false;
    preset = static_cast<T>(value);
    return true;
}

// Any state without its own case reads STANDING, and NONE is one of them.
const char* moveWord(Motor::MoveState state)
{
    switch (state) {
    case Motor::MoveState::MOVING:
        return "MOVING";
    case Motor::MoveState::STOPPED:
        return "STOPPED";
    case Motor::MoveState::FAILED:
        return "FAILED";
    default:
        return "STANDING";
    }
}

// Any state without its own case reads IDLE.
const char* countWord(CountRunner::State state)
{
    switch (state) {
    case CountRunner::State::COUNTING:
        return "COUNTING";
    case CountRunner::State::DONE:
        return "DONE";
    case CountRunner::State::STOPPED:
        return "STOPPED";
    case CountRunner::State::FAILED:
        return "FAILED";
    default:
        return "IDLE";
    }
}

} // namespace

// Answers the requests this file adds and gives std::nullopt for every other word. help and
// version are matched exactly as sent. The other words are compared in lower case, so MGMS and
// mgms are the same request. A name that no motor or counter has gives 1 0.
std::optional<std::string> KAVELControl::do_added_operation(const std::string& commandWord, std::istringstream& args)
{
    if (commandWord == "help")
        return ProtocolTable::helpReply();
    if (commandWord == "version")
        return std::string("1 1 ") + ProtocolTable::VERSION + ' ' + text(ProtocolTable::REVISION);

    std::string command = commandWord;
    for (char& c : command)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    if (command == "mgms") {
        const std::string name = next<std::string>(args);
        const auto found = std::find_if(motors.begin(), motors.end(), [&](Motor* m) { return m->getName() == name; });
        if (found == motors.end())
            return "1 0";
        const Motor::MoveState state = (*found)->getMoveState();
        std::string reply = std::string("1 1 ") + moveWord(state);
        // State NONE gives only the word; every other state adds the move target, as in 1 1 MOVING
        // 1200.
        if (state != Motor::MoveState::NONE)
            reply += ' ' + text((*found)->getMoveTarget());
        return reply;
    }

    // Only the four count requests go on from here, and each of them names a counter first.
    if (command != "csc" && command != "cgs" && command != "cgc" && command != "cec")
        return std::nullopt;

    const std::string name = next<std::string>(args);
    // Kinds are searched in the order PSD, monitor, Harwell, RTC, and the first that has the name
    // wins, so a name shared by two kinds means the earlier one. The counter's address is the key
    // passed to countRunner for that counter.
    const void* key = nullptr;
    Scaler::PSDCounter* psd = findCounter(psdCounters, name);
    Scaler::MonitorCounter* monitor = psd ? nullptr : findCounter(monitorCounters, name);
    Scaler::HarwellCounter* harwell = psd || monitor ? nullptr : findCounter(harwellCounters, name);
    Scaler::RTCCounter* rtc = psd || monitor || harwell ? nullptr : findCounter(rtcCounters, name);
    if (psd)
        key = psd;
    else if (monitor)
        key = monitor;
    else if (harwell)
        key = harwell;
    else if (rtc)
        key = rtc;
    else
        return "1 0";

    if (command == "cgs")
        return std::string("1 1 ") + countWord(countRunner->state(key));
    if (command == "cec")
        return std::string("1 1 ") + (countRunner->stop(key) ? "1" : "0");
    if (command == "cgc") {
        double seconds = 0.0;
        std::vector<unsigned long long> values;
        // A false answer gives 1 1 0 with no time and no values. Otherwise the seconds, the number
        // of values and each value follow, so two values 10 and 20 end the reply with 2 10 20.
        if (!countRunner->counts(key, seconds, values))
            return "1 1 0";
        std::string reply = "1 1 " + text(seconds) + ' ' + text(values.size());
        for (unsigned long long value : values)
            reply += ' ' + text(value);
        return reply;
    }

    // csc: the preset as csp takes it; a monitor counter's mode letter before it.
    bool started = false;
    // Each branch reads its kind's arguments here and hands start a step that applies the preset.
    // started holds start's answer, and the reply sends it as 1 or 0.
    if (psd) {
        const double truePreset = next<double>(args);
        const double livePreset = next<double>(args);
        started = countRunner->start(*psd, [&] { return psd->ChangePresets(truePreset, livePreset); });
    } else if (monitor) {
        // T selects time and C selects monitor counts, because C gives ChangeOpMode(true). Any
        // other letter, lower case included, fails the step before the mode or preset is changed.
        const char mode = next<char>(args);
        const long long value = next<long long>(args);
        started = countRunner->start(*monitor, [&] {
            unsigned long preset = 0;
            return (mode == 'T' || mode == 'C') && inRange(value, preset) && monitor->ChangeOpMode(mode == 'C') &&
                   monitor->SetPreset(preset);
        });
    } else if (harwell) {
        // The Harwell preset must fit an unsigned int and the RTC preset an unsigned short. A
        // larger or negative number fails the step without calling SetPreset.
        const long long value = next<long long>(args);
        started = countRunner->start(*harwell, [&] {
            unsigned int preset = 0;
            return inRange(value, preset) && harwell->SetPreset(preset);
        });
    } else {
        const long long value = next<long long>(args);
        started = countRunner->start(*rtc, [&] {
            unsigned short preset = 0;
            return inRange(value, preset) && rtc->SetPreset(preset);
        });
    }
    return std::string("1 1 ") + (started ? "1" : "0");
}
