/*
 * Polls the controller daemon with requests that only read and builds one Result snapshot of its
 * motors and counters per call of poll. poll re-reads the slow-changing part (version, motor and
 * counter lists, limits, presets, setups) through readLists only on the SLOW_ROUNDS rounds or
 * while the last round did not answer, and otherwise copies it from last. Every round it asks each
 * motor's move state, pulse position and, for motors with an angle, degrees, then each counter's
 * state and counts. Successful replies start with "1 1 "; any request that gets no reply ends the
 * round with a Result holding only its cause, which is also stored as last.
 */
#include "web/DaemonPoller.h"

#include <sstream>

namespace {

// The position the daemon gives for one it could not read.
constexpr unsigned long long UNREADABLE = 4294967295ULL;

// Drops trailing line ends: "1 1 STANDING\r\n" becomes "1 1 STANDING".
std::string chomp(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Returns false for text that is no number or lies above UNREADABLE, leaving value as it was;
// UNREADABLE itself, the largest 32-bit value, gives true with an empty value.
bool asPulses(const std::string& text, std::optional<std::uint32_t>& value)
{
    std::istringstream in(text);
    unsigned long long v = 0;
    if (!(in >> v) || v > UNREADABLE)
        return false;
    value = v == UNREADABLE ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(v));
    return true;
}

// Reads the leading number; any text after it is ignored.
std::optional<double> asDegrees(const std::string& text)
{
    std::istringstream in(text);
    double v = 0;
    if (!(in >> v))
        return std::nullopt;
    return v;
}

} // namespace

// Only a reply starting "1 1 " with something after it counts: "1 1 STANDING 1200" gives "STANDING
// 1200", while "1 1 " alone gives false.
bool DaemonPoller::valueOf(const std::string& reply, std::string& value)
{
    const std::string line = chomp(reply);
    if (line.rfind("1 1 ", 0) != 0)
        return false;
    value = line.substr(4);
    return !value.empty();
}

// The reply is "1 N" followed by N name and kind pairs; motors is replaced only when all N are
// read, so a short reply leaves it unchanged.
bool DaemonPoller::parseMotorList(const std::string& reply, std::vector<Motor>& motors)
{
    std::istringstream in(chomp(reply));
    int understood = 0;
    std::size_t count = 0;
    if (!(in >> understood >> count) || understood != 1)
        return false;
    std::vector<Motor> listed;
    for (std::size_t i = 0; i < count; ++i) {
        Motor m;
        if (!(in >> m.name >> m.kind))
            return false;
        // Only a motor of kind PMOTOR is treated as having no angle.
        m.hasAngle = m.kind != "PMOTOR";
        listed.push_back(std::move(m));
    }
    motors = std::move(listed);
    return true;
}

// Each counter entry is a count of names, the names, then the kind; a name count of 0 refuses the
// whole list.
bool DaemonPoller::parseCounterList(const std::string& reply, std::vector<Counter>& counters)
{
    std::istringstream in(chomp(reply));
    int understood = 0;
    std::size_t count = 0;
    if (!(in >> understood >> count) || understood != 1)
        return false;
    std::vector<Counter> listed;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t names = 0;
        if (!(in >> names) || names == 0)
            return false;
        Counter c;
        // The first name is the one the daemon finds the counter by.
        for (std::size_t n = 0; n < names; ++n) {
            std::string name;
            if (!(in >> name))
                return false;
            if (n == 0)
                c.name = name;
        }
        if (!(in >> c.kind))
            return false;
        listed.push_back(std::move(c));
    }
    counters = std::move(listed);
    return true;
}

// The value is one of the four states, optionally followed by a target in pulses. On false the
// state may already be set; poll then clears both fields.
bool DaemonPoller::parseMoveState(const std::string& reply, Motor& motor)
{
    std::string value;
    if (!valueOf(reply, value))
        return false;
    std::istringstream in(value);
    std::string state;
    in >> state;
    if (state != "STANDING" && state != "MOVING" && state != "STOPPED" && state != "FAILED")
        return false;
    motor.moveState = state;
    std::string target;
    motor.target.reset();
    if (in >> target && !asPulses(target, motor.target))
        return false;
    return true;
}

// The fields are cleared first, so any refusal below leaves the counter with no counts. "1 1 2.5 2
// 100 200" gives 2.5 seconds and the values 100 and 200.
bool DaemonPoller::parseCounts(const std::string& reply, Counter& counter)
{
    counter.hasCounts = false;
    counter.seconds = 0;
    counter.values.clear();
    std::string value;
    if (!valueOf(reply, value))
        return false;
    std::istringstream in(value);
    double seconds = 0;
    std::size_t n = 0;
    // "1 1 0": no counts, the count failed or none was started.
    if (!(in >> seconds >> n))
        return true;
    std::vector<unsigned long long> values(n);
    for (auto& v : values)
        if (!(in >> v))
            return false;
    counter.hasCounts = true;
    counter.seconds = seconds;
    counter.values = std::move(values);
    return true;
}

// A failed request replaces result with a default one carrying only the cause, so a partly filled
// snapshot is never published.
bool DaemonPoller::ask(const std::string& request, std::string& reply, Result& result)
{
    std::string cause;
    if (daemon.ask(request, reply, cause))
        return true;
    result = Result{};
    result.cause = cause;
    return false;
}

// Only a request without a reply ends the reading; a reply that is refused or cannot be parsed
// leaves an empty list, an empty string or an unset limit instead.
bool DaemonPoller::readLists(Result& result)
{
    std::string reply, value;
    if (!ask("version", reply, result))
        return false;
    result.version = valueOf(reply, value) ? value : "";
    if (!ask("mlist", reply, result))
        return false;
    if (!parseMotorList(reply, result.motors))
        result.motors.clear();
    for (Motor& m : result.motors) {
        if (!ask("mgllp " + m.name, reply, result))
            return false;
        if (valueOf(reply, value))
            asPulses(value, m.low);
        if (!ask("mghlp " + m.name, reply, result))
            return false;
        if (valueOf(reply, value))
            asPulses(value, m.high);
        // A motor without an angle has only pulse limits.
        if (!m.hasAngle)
            continue;
        if (!ask("mglla " + m.name, reply, result))
            return false;
        if (valueOf(reply, value))
            m.lowDegrees = asDegrees(value);
        if (!ask("mghla " + m.name, reply, result))
            return false;
        if (valueOf(reply, value))
            m.highDegrees = asDegrees(value);
    }
    if (!ask("clist", reply, result))
        return false;
    if (!parseCounterList(reply, result.counters))
        result.counters.clear();
    for (Counter& c : result.counters) {
        if (!ask("cgp " + c.name, reply, result))
            return false;
        // Preset and setup are kept as the daemon's text.
        c.preset = valueOf(reply, value) ? value : "";
        if (!ask("cgsp " + c.name, reply, result))
            return false;
        c.setup = valueOf(reply, value) ? value : "";
    }
    return true;
}

DaemonPoller::Result DaemonPoller::poll()
{
    Result result;
    // Decided before round is incremented, so the round where round % SLOW_ROUNDS is 0 re-reads
    // the lists, and so does every round after one that did not answer.
    const bool slow = !last.answering || round % SLOW_ROUNDS == 0;
    ++round;
    if (slow) {
        if (!readLists(result)) {
            last = result;
            return result;
        }
    } else {
        // The copied motors still hold the previous positions; the loop below overwrites them.
        result.version = last.version;
        result.motors = last.motors;
        result.counters = last.counters;
    }
    result.answering = true;
    std::string reply, value;
    for (Motor& m : result.motors) {
        if (!ask("mgms " + m.name, reply, result)) {
            last = result;
            return result;
        }
        if (!parseMoveState(reply, m)) {
            m.moveState.clear();
            m.target.reset();
        }
        if (!ask("mpp " + m.name, reply, result)) {
            last = result;
            return result;
        }
        // Cleared before parsing, so a refused reply shows no position instead of the previous
        // round's.
        m.pulses.reset();
        if (valueOf(reply, value))
            asPulses(value, m.pulses);
        m.degrees.reset();
        if (m.hasAngle) {
            if (!ask("mpa " + m.name, reply, result)) {
                last = result;
                return result;
            }
            if (valueOf(reply, value))
                m.degrees = asDegrees(value);
        }
    }
    for (Counter& c : result.counters) {
        if (!ask("cgs " + c.name, reply, result)) {
            last = result;
            return result;
        }
        c.state = valueOf(reply, value) ? value : "";
        // Idle or failed, the daemon has no counts to give: asking would only fill its
        // log with refusals once a second.
        if (c.state == "IDLE" || c.state == "FAILED") {
            // The fixed reply "1 1 0" clears the counts through the same path as a daemon reply
            // saying there are none.
            parseCounts("1 1 0", c);
            continue;
        }
        if (!ask("cgc " + c.name, reply, result)) {
            last = result;
            return result;
        }
        parseCounts(reply, c);
    }
    // Kept for the next round's copy of the lists and its choice of a slow round.
    last = result;
    return result;
}
