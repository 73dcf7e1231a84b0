/*
 * Simulates a two-channel logging thermometer on top of LinePeer. answer() maps each request to a
 * state change with "&" CR, to a query text, or to "?" CR. idle() adds a reading to the log memory
 * every interval while logging is on and sends a reading every print period while printing. The
 * state, the log vector and the two next-times change only with the base's state mutex held,
 * either in the public setters or in answer() and idle(), which run with it locked.
 * pressPrintKey() and the "K4"/"K5" requests set the times that idle() then works from.
 */
#include "sim/LoggerPeer.h"

#include <cmath>
#include <cstdio>

namespace sim {

namespace {

const std::string ACK = "&\r";
const std::string REFUSED = "?\r";
// A T2 request may carry at most this many characters after its two letters.
constexpr int USER_CODE_LENGTH = 16;

struct Interval {
    char code;
    int seconds;
};
// The third character of a WA request picks the log interval in seconds; "WAA" sets 900.
constexpr Interval INTERVALS[] = {{'1', 1},   {'2', 5},   {'3', 10},  {'4', 15},   {'5', 30},   {'6', 60},  {'7', 120},
                                  {'8', 300}, {'9', 600}, {'A', 900}, {'B', 1200}, {'C', 1800}, {'D', 3600}};

// Identification texts: label (the driver's prefix) and value.
const char* const ABOUT[9][2] = {{"Model:", "TL2 logging thermometer"},
                                 {"V:", "3.14"},
                                 {"SN:", "L-20117"},
                                 {"Calibrate:", "2026-03-01"},
                                 {"Sensor 0: ", "Pt100 4-wire"},
                                 {"Ch1:", "Pt100 4-wire"},
                                 {"Range:", "-200.00 .. 850.00 C"},
                                 {"Log size:", "1024 pages"},
                                 {"User code: ", nullptr}};

std::string field(bool burned, double value)
{
    char text[32];
    if (burned)
        return "   _BURN_   ";
    std::snprintf(text, sizeof text, "%12.2f", value);
    std::string s = text;
    // Every field is 12 characters wide: 21.5 gives seven spaces and "21.50". A value needing
    // more, such as 1234567890.00 with 13 characters, is shown like an open sensor.
    return s.size() == 12 ? s : "   _BURN_   "; // beyond the display: an open sensor
}

std::string number4(int value)
{
    char text[16];
    // Zero-padded to at least four digits: 412 gives "0412"; larger values grow longer.
    std::snprintf(text, sizeof text, "%04d", value);
    return text;
}

} // namespace

LoggerPeer::LoggerPeer() : LoggerPeer(Settings{}) {}

LoggerPeer::LoggerPeer(Settings settings, Options options)
    : LinePeer("logger", options), printPeriod(settings.printPeriod)
{
    s.temperature = {settings.temperature0, settings.temperature1};
    s.batteryCentivolts = settings.batteryCentivolts;
    for (int i = 0; i < settings.logEntries; ++i)
        log.push_back({settings.temperature0 + 0.01 * (i % 7), settings.temperature1 - 0.01 * (i % 5)});
    s.logEntries = log.size();
}

LoggerPeer::~LoggerPeer()
{
    stop();
}

LoggerPeer::State LoggerPeer::snapshot() const
{
    std::lock_guard<std::mutex> lock(state);
    return s;
}

void LoggerPeer::setTemperature(int channel, double value)
{
    std::lock_guard<std::mutex> lock(state);
    s.temperature.at(static_cast<std::size_t>(channel)) = value;
}

void LoggerPeer::setBurnedOut(int channel, bool burned)
{
    std::lock_guard<std::mutex> lock(state);
    s.burnedOut.at(static_cast<std::size_t>(channel)) = burned;
}

bool LoggerPeer::pressPrintKey()
{
    {
        std::lock_guard<std::mutex> lock(state);
        if (s.keyboardLocked)
            return false;
        s.printing = true;
        // With nextPrint set to now, the poke below has idle() send a reading right away.
        nextPrint = std::chrono::steady_clock::now();
    }
    poke();
    return true;
}

std::string LoggerPeer::logListing() const
{
    std::lock_guard<std::mutex> lock(state);
    return listing();
}

std::string LoggerPeer::readingText(const State& st)
{
    return field(st.burnedOut[0], st.temperature[0]) + field(st.burnedOut[1], st.temperature[1]);
}

bool LoggerPeer::lineMatches(speed_t speed) const
{
    // Only a 576000 baud line reaches answer(); bytes at any other speed are dropped as noise by
    // LinePeer.
    return speed == B576000;
}

std::string LoggerPeer::commandOf(const std::string& request) const
{
    // Faults are aimed by the first two characters, so "WA5" and "WAA" share the command "WA".
    return request.substr(0, 2);
}

std::string LoggerPeer::refusal(const std::string&) const
{
    return REFUSED;
}

int LoggerPeer::freePages() const
{
    // Pages are rounded up: 120 entries need (120+15)/16 = 8 pages, leaving 1016 free.
    const auto used = (log.size() + ENTRIES_PER_PAGE - 1) / ENTRIES_PER_PAGE;
    return LOG_PAGES - static_cast<int>(used);
}

std::string LoggerPeer::listing() const
{
    // For example "LOG 0120 READINGS EVERY 0010 S" CR, then one numbered line per entry, then
    // "END" CR.
    std::string text =
        "LOG " + number4(static_cast<int>(log.size())) + " READINGS EVERY " + number4(s.interval) + " S\r";
    // A copy of the state carries each log entry into readingText with burn-out cleared, so a
    // stored value prints as a number unless it overflows its field.
    State reading = s;
    for (std::size_t i = 0; i < log.size(); ++i) {
        reading.temperature = log[i];
        reading.burnedOut = {false, false};
        text += number4(static_cast<int>(i + 1)) + readingText(reading) + "\r";
    }
    return text + "END\r";
}

std::optional<std::string> LoggerPeer::answer(const std::string& r)
{
    if (r == "P0" || r == "P1") {
        s.keyboardLocked = r == "P0";
        return ACK;
    }
    if (r == "K0") {
        s.printing = false;
        return ACK;
    }
    if (r == "WC1" || r == "WC0") {
        s.sleepLog = r == "WC1";
        return ACK;
    }
    if (r == "K7" || r == "K6") {
        s.relative = r == "K7";
        return ACK;
    }
    if (r == "KP" || r == "KQ") {
        s.autoPowerOff = r == "KP";
        return ACK;
    }
    if (r == "K4" || r == "K5") {
        s.dataLog = r == "K4";
        // Switching logging on or off restarts the interval, so the first new entry comes one full
        // interval later.
        nextLog = std::chrono::steady_clock::now() + std::chrono::seconds(s.interval);
        return ACK;
    }
    if (r == "LE") {
        log.clear();
        s.logEntries = 0;
        ++s.logResets;
        return ACK;
    }
    if (r.size() == 3 && r.compare(0, 2, "WA") == 0) {
        for (const auto& i : INTERVALS)
            if (i.code == r[2]) {
                s.interval = i.seconds;
                return ACK;
            }
        // Any third character not in the table is refused.
        return REFUSED;
    }
    // Allows "T2" plus up to 16 characters; "T2" alone clears the user code.
    if (r.compare(0, 2, "T2") == 0 && r.size() <= 2 + USER_CODE_LENGTH) {
        s.userCode = r.substr(2);
        return ACK;
    }
    if (r == "RP")
        return "&" + number4(s.batteryCentivolts) + "\r";
    if (r == "LN")
        return "&" + number4(freePages()) + "\r";
    if (r == "RA")
        return "Time Interval = " + number4(s.interval) + "\r";
    if (r == "RUA")
        return "&\rCelsius\r";
    if (r == "RUB")
        return "&\rC\rC\r";
    // G0 to G8 index the identification table; the last row has no fixed value and reports the
    // current user code.
    if (r.size() == 2 && r[0] == 'G' && r[1] >= '0' && r[1] <= '8') {
        const auto& text = ABOUT[r[1] - '0'];
        return std::string(text[0]) + (text[1] ? text[1] : s.userCode) + "\r";
    }
    if (r == "S0")
        return readingText(s) + "\r";
    // The listing carries its own CRs, so none is added.
    if (r == "LD")
        return listing();
    // Any other request, a too long T2 included, is refused.
    return REFUSED;
}

std::string LoggerPeer::idle(std::chrono::nanoseconds& next)
{
    const auto now = std::chrono::steady_clock::now();
    std::string out;
    if (s.dataLog && now >= nextLog) {
        log.push_back(s.temperature);
        s.logEntries = log.size();
        nextLog = now + std::chrono::seconds(s.interval);
    }
    if (s.printing && now >= nextPrint) {
        out = readingText(s) + "\r";
        nextPrint = now + printPeriod;
    }
    auto until = std::chrono::steady_clock::time_point::max();
    if (s.dataLog)
        until = std::min(until, nextLog);
    if (s.printing)
        until = std::min(until, nextPrint);
    // Zero means "no further call", so an overdue time still reports 1 ns. With neither logging
    // nor printing on, idle calls stop until the next poke.
    next = until == std::chrono::steady_clock::time_point::max()
               ? std::chrono::nanoseconds{}
               : std::max(std::chrono::nanoseconds{1}, std::chrono::nanoseconds(until - now));
    return out;
}

} // namespace sim
