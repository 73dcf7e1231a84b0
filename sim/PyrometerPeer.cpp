/*
 * Emulates a two-channel infrared pyrometer on a serial line through LinePeer. answer() checks the
 * two-digit address, splits the command letters from the payload, and routes empty payloads to
 * query() and the rest to setting(). "br" is handled apart, since it changes the baud rate with no
 * reply. The instrument state s holds the settings, ranges and temperatures. Public setters and
 * snapshot() use the mutex state. Readings go through reading(), which gives NO_VALUE when the
 * transmitted signal is below the switch-off level.
 */
#include "sim/PyrometerPeer.h"

#include <cmath>
#include <cstdio>

namespace sim {

namespace {

struct Speed {
    char code;
    int rate;
    speed_t speed;
};
// Each baud-rate code maps to a rate and its termios constant; the table holds no code '7'.
constexpr Speed SPEEDS[] = {{'0', 1200, B1200},   {'1', 2400, B2400},   {'2', 4800, B4800},   {'3', 9600, B9600},
                            {'4', 19200, B19200}, {'5', 38400, B38400}, {'6', 57600, B57600}, {'8', 115200, B115200}};

struct Reply {
    const char* command;
    int length;
};
// Queries and the number of characters of their answers.
constexpr Reply QUERIES[] = {{"me", 8}, {"mb", 8}, {"tr", 4},  {"ev", 4},  {"em", 4}, {"et", 4},  {"aw", 2},
                             {"la", 1}, {"ms", 5}, {"ek", 10}, {"gt", 3},  {"tm", 3}, {"na", 16}, {"sn", 5},
                             {"ve", 6}, {"bn", 6}, {"vs", 14}, {"vc", 14}, {"pa", 15}};

const char* const DEVICE_TYPE = "IR PYROMETER 2CH";
const char* const SERIAL_NUMBER = "40712";
const char* const TYPE_VERSION = "PR2.07";
const char* const REFERENCE = "RF0815";
const char* const SOFTWARE = "FW 2.07 201903";
const char* const COMMUNICATION = "RS485 8E1 BUS ";
constexpr int HOUSING = 34;  // "gt", degrees
constexpr int DETECTOR = 41; // "tm", degrees

// Zero-pads to count digits, then keeps only the last count characters. digits(600, 4, true) gives
// "0258", and digits(12345, 4) gives "2345".
std::string digits(long value, int count, bool hex = false)
{
    char text[32];
    std::snprintf(text, sizeof text, hex ? "%0*lX" : "%0*ld", count, value);
    std::string s = text;
    return s.substr(s.size() - static_cast<std::size_t>(count));
}

// Accepts only ASCII digits, and rejects an empty string before value is set.
bool decimal(const std::string& text, int& value)
{
    if (text.empty())
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// Accepts uppercase hex only. An empty string leaves value at 0 and returns false.
bool hexadecimal(const std::string& text, int& value)
{
    value = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        value = value * 16 + d;
    }
    return !text.empty();
}

} // namespace

PyrometerPeer::PyrometerPeer() : PyrometerPeer(Settings{}) {}

// Copies only the five settings fields; every other State member keeps its default from the
// struct.
PyrometerPeer::PyrometerPeer(Settings settings, Options options) : LinePeer("pyrometer", options)
{
    s.address = settings.address;
    s.baudrate = settings.baudrate;
    s.temperature0 = settings.temperature0;
    s.temperature1 = settings.temperature1;
    s.signal = settings.signal;
}

PyrometerPeer::~PyrometerPeer()
{
    stop();
}

// Returns a copy taken under the lock, so a caller sees one consistent state.
PyrometerPeer::State PyrometerPeer::snapshot() const
{
    std::lock_guard<std::mutex> lock(state);
    return s;
}

void PyrometerPeer::setTemperatures(double t0, double t1)
{
    std::lock_guard<std::mutex> lock(state);
    s.temperature0 = t0;
    s.temperature1 = t1;
}

void PyrometerPeer::setSignal(int percent)
{
    std::lock_guard<std::mutex> lock(state);
    s.signal = percent;
}

void PyrometerPeer::setDeviceFault(bool on)
{
    std::lock_guard<std::mutex> lock(state);
    s.deviceFault = on;
}

// Compares the program's line speed with the instrument's current baud rate. A baud rate missing
// from SPEEDS matches no speed.
bool PyrometerPeer::lineMatches(speed_t speed) const
{
    std::lock_guard<std::mutex> lock(state);
    for (const auto& sp : SPEEDS)
        if (sp.rate == s.baudrate)
            return sp.speed == speed;
    return false;
}

// Request characters 2 and 3 are the command letters; a request shorter than 4 is returned whole.
std::string PyrometerPeer::commandOf(const std::string& request) const
{
    return request.size() >= 4 ? request.substr(2, 2) : request;
}

// "01ms" has length 4 and matches "ms" of length 5, so the answer is "no", three spaces and CR. A
// request with a payload or an unknown command gets a bare "no" and CR.
std::string PyrometerPeer::refusal(const std::string& request) const
{
    // A query's refusal keeps the length of its answer.
    const std::string command = commandOf(request);
    if (request.size() == 4)
        for (const auto& q : QUERIES)
            if (command == q.command)
                return "no" + std::string(static_cast<std::size_t>(std::max(0, q.length - 2)), ' ') + "\r";
    return "no\r";
}

std::optional<std::string> PyrometerPeer::answer(const std::string& request)
{
    int address = 0;
    // A short request, a non-numeric address or another device's address gets no reply at all, as
    // on a shared bus.
    if (request.size() < 4 || !decimal(request.substr(0, 2), address) || address != s.address)
        return std::nullopt;
    const std::string command = request.substr(2, 2);
    const std::string payload = request.substr(4);
    // A bare request is tried as a query first. Only "lx" without a payload goes on to setting();
    // any other unknown bare command is refused.
    if (payload.empty()) {
        if (auto reply = query(command))
            return *reply + "\r";
        if (command != "lx")
            return refusal(request);
    }
    // A valid code changes the rate at once with no reply, so the following requests must come at
    // the new speed.
    if (command == "br") {
        for (const auto& sp : SPEEDS)
            if (payload.size() == 1 && payload[0] == sp.code) {
                s.baudrate = sp.rate;
                return std::nullopt;
            }
        return refusal(request);
    }
    return setting(command, payload);
}

// The signal is scaled by the window transmission in thousandths. At signal 80 and transmission
// 1000 that is 80, above the switch-off level 2. Then 850 °C gives 8500 tenths, or 15620 in
// Fahrenheit. Any result outside 0..99999 is reported as NO_VALUE.
int PyrometerPeer::reading(double celsius) const
{
    if (s.signal * s.windowTrans / 1000 < s.switchOffLevel)
        return NO_VALUE;
    const double value = s.celsius ? celsius : celsius * 9.0 / 5.0 + 32.0;
    const int tenths = static_cast<int>(std::lround(value * 10.0));
    return tenths < 0 || tenths > 99999 ? NO_VALUE : tenths;
}

std::optional<std::string> PyrometerPeer::query(const std::string& c)
{
    // Both bounds are given as four uppercase hex digits; the defaults give "025807D0".
    if (c == "me")
        return digits(s.subLow, 4, true) + digits(s.subHigh, 4, true);
    if (c == "mb")
        return digits(BASIC_LOW, 4, true) + digits(BASIC_HIGH, 4, true);
    if (c == "tr")
        return digits(s.signal * s.windowTrans / 1000, 4);
    if (c == "ev")
        return digits(s.emissivityRatio, 4);
    if (c == "em")
        return digits(s.emissivity, 4);
    if (c == "et")
        return digits(s.windowTrans, 4);
    if (c == "aw")
        return digits(s.switchOffLevel, 2);
    if (c == "la")
        return std::string(s.laser ? "1" : "0");
    if (c == "ms")
        return digits(reading(s.temperature0), 5);
    // Gives ten digits, channel 0 then channel 1, each five digits or 88880.
    if (c == "ek")
        return digits(reading(s.temperature0), 5) + digits(reading(s.temperature1), 5);
    if (c == "gt")
        return digits(HOUSING, 3);
    if (c == "tm")
        return digits(DETECTOR, 3);
    if (c == "na")
        return std::string(DEVICE_TYPE);
    if (c == "sn")
        return std::string(SERIAL_NUMBER);
    if (c == "ve")
        return std::string(TYPE_VERSION);
    if (c == "bn")
        return std::string(REFERENCE);
    if (c == "vs")
        return std::string(SOFTWARE);
    if (c == "vc")
        return std::string(COMMUNICATION);
    // The fields add up to 15 characters. Code '3' is used if the baud rate is not in SPEEDS.
    if (c == "pa") {
        char code = '3';
        for (const auto& sp : SPEEDS)
            if (sp.rate == s.baudrate)
                code = sp.code;
        // Emissivity in hundredths, 1.00 written as "00".
        return digits(s.emissivity / 10 % 100, 2) + digits(s.responseTime, 1) + digits(s.peakMemoryTime, 1) +
               (s.analogOutput ? "0" : "1") + digits(HOUSING, 2) + digits(s.address, 2) + code +
               (s.deviceFault ? "1" : "0") + digits(s.emissivityRatio, 4);
    }
    return std::nullopt;
}

// Each branch demands an exact payload length and format; anything else falls through to "no".
std::string PyrometerPeer::setting(const std::string& c, const std::string& p)
{
    const std::string ok = "ok\r";
    const std::string no = "no\r";
    int v = 0;
    auto oneOf = [&](const char* allowed) {
        return p.size() == 1 && std::string(allowed).find(p[0]) != std::string::npos;
    };
    // Clearing the maximum storage only counts the clears, so tests can read them from snapshot().
    if (c == "lx" && p.empty()) {
        ++s.maxStorageClears;
        return ok;
    }
    if (c == "m1" && p.size() == 8) {
        int low = 0, high = 0;
        // Both bounds must be valid hex, ordered, and inside the basic range 0x0032..0x09C4.
        if (!hexadecimal(p.substr(0, 4), low) || !hexadecimal(p.substr(4), high) || low > high || low < BASIC_LOW ||
            high > BASIC_HIGH)
            return no;
        s.subLow = low;
        s.subHigh = high;
        return ok;
    }
    if ((c == "ev" || c == "et" || c == "em") && p.size() == 4 && decimal(p, v)) {
        // Emissivity ratio accepts 800..1200 thousandths; transmission and emissivity accept
        // 50..1000.
        const int low = c == "ev" ? 800 : 50, high = c == "ev" ? 1200 : 1000;
        if (v < low || v > high)
            return no;
        (c == "ev" ? s.emissivityRatio : c == "et" ? s.windowTrans : s.emissivity) = v;
        return ok;
    }
    if (c == "fh" && oneOf("01")) {
        s.celsius = p[0] == '0';
        return ok;
    }
    if (c == "ez" && oneOf("0123456")) {
        s.responseTime = p[0] - '0';
        return ok;
    }
    if (c == "ka" && oneOf("12")) {
        s.mode2 = p[0] == '2';
        return ok;
    }
    if (c == "la" && oneOf("01")) {
        s.laser = p[0] == '1';
        return ok;
    }
    if (c == "lz" && oneOf("0123456789")) {
        s.peakMemoryTime = p[0] - '0';
        return ok;
    }
    if (c == "as" && oneOf("01")) {
        // Code '0' turns the analog output on, and "pa" reports it as "0" again.
        s.analogOutput = p[0] == '0';
        return ok;
    }
    // The two characters are read as hex, so "63" (99) is the highest accepted and "64" is
    // refused.
    if (c == "dw" && p.size() == 2 && hexadecimal(p, v) && v <= 99) {
        s.dirtyWindow = v;
        return ok;
    }
    if (c == "aw" && p.size() == 2 && decimal(p, v) && v >= 2 && v <= 50) {
        s.switchOffLevel = v;
        return ok;
    }
    // Any two digits, 00..99, are taken; later requests must carry the new address or get no
    // reply.
    if (c == "ga" && p.size() == 2 && decimal(p, v)) {
        s.address = v;
        return ok;
    }
    return no;
}

} // namespace sim
