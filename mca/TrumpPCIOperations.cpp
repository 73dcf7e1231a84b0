// The card's operations: one command of its language each.
#include "mca/TrumpPCI.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// The card counts time in ticks of 1/50 s: 1.5 s is 75 ticks.
constexpr double TICKS_PER_SECOND = 50.0;
// The reset delay is set in steps of 0.08 microseconds.
constexpr double DELAY_STEP_US = 0.08;

// Truncates toward zero, except that a whole number of steps blurred by the rounding of
// the division or product that made it counts as that number: 0.58 s is 29 ticks, not
// the 28 that truncating 28.999999999999996 would give.
double wholeSteps(double steps)
{
    const double nearest = std::nearbyint(steps);
    // The tolerance is relative, 1e-9 of the value but never less than 1e-9, so large step counts
    // still snap to the whole number.
    if (std::fabs(steps - nearest) <= 1e-9 * std::max(1.0, std::fabs(steps)))
        return nearest;
    // Anything outside the tolerance truncates: 2.85 us is 35.625 steps and is sent as 35.
    return std::trunc(steps);
}

std::string withArguments(const std::string& name, long long a)
{
    return name + " " + std::to_string(a);
}

std::string withArguments(const std::string& name, long long a, long long b)
{
    return name + " " + std::to_string(a) + "," + std::to_string(b);
}

template <class... Values> std::string withDoubles(const std::string& name, Values... values)
{
    std::ostringstream text;
    text << name << " ";
    // The first value gets no separator and the rest a comma. At the stream's default precision of
    // six significant digits, withDoubles("X", 1.5, 2) is "X 1.5,2" and 1.23456789 goes out as
    // 1.23457.
    const char* separator = "";
    ((text << separator << values, separator = ","), ...);
    return text.str();
}

} // namespace

bool TrumpPCI::command(const std::string& text)
{
    // Any code other than CODE_OK, whether a card status or a transport failure, counts as
    // failure.
    return processing_communication(text, nullptr, nullptr) == CODE_OK;
}

bool TrumpPCI::query(const std::string& text, std::basic_stringstream<char>& stream)
{
    // The text is emptied and the error flags cleared, so a stream reused across queries, as About
    // does, parses only the latest reply.
    stream.str("");
    stream.clear();
    return processing_communication(text, &stream, nullptr) == CODE_OK;
}

bool TrumpPCI::SetDevice()
{
    return command("SET_DEVICE 1");
}

bool TrumpPCI::getDataMask(unsigned int* data, unsigned int* flag)
{
    if (!data || !flag)
        return false;
    std::stringstream s;
    unsigned int d = 0, f = 0;
    // The masks are read as two decimal numbers and written only when both parse; every getter
    // here leaves its outputs untouched on failure.
    if (!query("SHOW_CONFIGURATION_MASK", s) || !(s >> d >> f))
        return false;
    *data = d;
    *flag = f;
    return true;
}

bool TrumpPCI::getDataRange(int* first, int* length)
{
    if (!first || !length)
        return false;
    std::stringstream s;
    int a = 0, b = 0;
    if (!query("SHOW_WINDOW", s) || !(s >> a >> b))
        return false;
    *first = a;
    *length = b;
    return true;
}

bool TrumpPCI::setDataRange(int first, int length)
{
    return command(withArguments("SET_WINDOW", first, length));
}

bool TrumpPCI::setData(unsigned int value)
{
    // Zero is sent as CLEAR_DATA instead of SET_DATA 0.
    return command(value != 0 ? withArguments("SET_DATA", value) : std::string("CLEAR_DATA"));
}

int TrumpPCI::lastDataChannel()
{
    std::stringstream s;
    unsigned short value = 0;
    // -2 marks a failed query or an unreadable number, since a real value is 0 to 65535.
    if (!query("SHOW_ADC_CONVERSION", s) || !(s >> value))
        return -2;
    return value;
}

bool TrumpPCI::setGate(GATE_MODE gate)
{
    // GATE_UNKNOWN and any other value are refused without talking to the card.
    switch (gate) {
    case GATE_OFF:
        return command("SET_GATE_OFF");
    case GATE_COINCIDENT:
        return command("SET_GATE_COINCIDENT");
    case GATE_ANTICOINCIDENT:
        return command("SET_GATE_ANTICOINCIDENT");
    default:
        return false;
    }
}

GATE_MODE TrumpPCI::getGate()
{
    std::stringstream s;
    if (!query("SHOW_GATE", s))
        return GATE_UNKNOWN;
    // The whole reply text must equal a three-letter word; anything else, including surrounding
    // spaces, is GATE_UNKNOWN.
    const std::string text = s.str();
    if (text == "OFF")
        return GATE_OFF;
    if (text == "COI")
        return GATE_COINCIDENT;
    if (text == "ANT")
        return GATE_ANTICOINCIDENT;
    return GATE_UNKNOWN;
}

unsigned short TrumpPCI::getDiscriminator(bool lower)
{
    std::stringstream s;
    unsigned short value = 0;
    // 0xFFFE is the value returned for a failed query or an unreadable number.
    if (!query(lower ? "SHOW_LLD" : "SHOW_ULD", s) || !(s >> value))
        return 0xFFFE;
    return value;
}

bool TrumpPCI::setDiscriminator(int level, bool lower)
{
    return command(withArguments(lower ? "SET_LLD" : "SET_ULD", level));
}

double TrumpPCI::getDTimeDelay()
{
    std::stringstream s;
    long long steps = 0;
    if (!query("SHOW_RESET_DELAY", s) || !(s >> steps))
        return -1.0;
    // n x 0.08 rounded once, so that a delay set as 2.8 reads back as 2.8.
    return static_cast<double>(steps) * 8.0 / 100.0;
}

bool TrumpPCI::setDTimeDelay(double us)
{
    // 2.8 us gives 35 steps even when the division lands a hair below 35. NaN fails both bound
    // comparisons below and is refused.
    const double steps = wholeSteps(us / DELAY_STEP_US);
    // A delay that no int can hold is refused rather than sent as garbage.
    if (!(steps > static_cast<double>(INT_MIN) - 1.0 && steps < static_cast<double>(INT_MAX) + 1.0))
        return false;
    return command(withArguments("SET_RESET_DELAY", static_cast<int>(steps)));
}

bool TrumpPCI::getGainConv(int* gain, int* other)
{
    if (!gain)
        return false;
    std::stringstream s;
    // Without other, SHOW_GAIN_CONVERSION gives the gain alone. With it, SHOW_CONFIGURATION gives
    // other first and gain third, and the second number is skipped.
    if (!other) {
        int g = 0;
        if (!query("SHOW_GAIN_CONVERSION", s) || !(s >> g))
            return false;
        *gain = g;
        return true;
    }
    int o = 0, discarded = 0, g = 0;
    if (!query("SHOW_CONFIGURATION", s) || !(s >> o >> discarded >> g))
        return false;
    *other = o;
    *gain = g;
    return true;
}

bool TrumpPCI::setGainConv(int channels)
{
    // Only 0, 256, 512, 1024 and 2048 are sent; any other value is refused without a command.
    if (channels != 0 && channels != 256 && channels != 512 && channels != 1024 && channels != 2048)
        return false;
    return command(withArguments("SET_GAIN_CONVERSION", channels));
}

bool TrumpPCI::setOffset(unsigned short offset)
{
    return command(withArguments("SET_OFFSET_FINE", offset));
}

int TrumpPCI::getOffset()
{
    std::stringstream s;
    unsigned short value = 0;
    if (!query("SHOW_OFFSET_FINE", s) || !(s >> value))
        return -2;
    return value;
}

bool TrumpPCI::getOffset(int* a, int* b, int* c, int* d)
{
    if (!a || !b || !c || !d)
        return false;
    std::stringstream s;
    int v[4] = {};
    // All four numbers must parse before any output is written.
    if (!query("LIST_OFFSET_FINE", s) || !(s >> v[0] >> v[1] >> v[2] >> v[3]))
        return false;
    *a = v[0];
    *b = v[1];
    *c = v[2];
    *d = v[3];
    return true;
}

int TrumpPCI::incrOffset()
{
    std::stringstream s;
    unsigned short value = 0;
    if (!query("STEP_OFFSET_FINE", s) || !(s >> value))
        return -2;
    return value;
}

bool TrumpPCI::getStatus()
{
    std::stringstream s;
    int active = 0;
    // True only when the card answers and reports 1; a failed query also gives false.
    return query("SHOW_ACTIVE", s) && (s >> active) && active == 1;
}

bool TrumpPCI::getStatus(double* t1, double* t2, unsigned short* u, std::string& w)
{
    if (!t1 || !t2 || !u)
        return false;
    std::stringstream s;
    double a = 0, b = 0;
    unsigned short n = 0;
    std::string word;
    // The reply holds two tick counts, a number and a word, in that order; the tick counts are
    // converted to seconds below.
    if (!query("SHOW_STATUS", s) || !(s >> a >> b >> n >> word))
        return false;
    *t1 = a / TICKS_PER_SECOND;
    *t2 = b / TICKS_PER_SECOND;
    *u = n;
    w = word;
    return true;
}

bool TrumpPCI::StopStart(bool stop)
{
    const unsigned int code = processing_communication(stop ? "STOP" : "START", nullptr, nullptr);
    // Code 1 also counts as success; raw2ecode gives it for status 000 and 005.
    return code == CODE_OK || code == 1;
}

bool TrumpPCI::clearTimeData()
{
    return command("CLEAR");
}

bool TrumpPCI::clearPresets()
{
    return command("CLEAR_PRESETS");
}

bool TrumpPCI::clearAll()
{
    return command("CLEAR_ALL");
}

bool TrumpPCI::clearTime()
{
    return command("CLEAR_COUNTER");
}

bool TrumpPCI::getOFPreset()
{
    std::stringstream s;
    int enabled = 0;
    return query("SHOW_OVERFLOW_PRESET", s) && (s >> enabled) && enabled == 1;
}

bool TrumpPCI::setOFPreset(bool enable)
{
    return command(enable ? "ENABLE_OVERFLOW_PRESET" : "DISABLE_OVERFLOW_PRESET");
}

bool TrumpPCI::getROI(int* first, int* last, bool first_roi)
{
    if (!first || !last)
        return false;
    std::stringstream s;
    int a = 0, b = 0;
    // first_roi false sends SHOW_NEXT instead of SHOW_ROI; both replies are two numbers.
    if (!query(first_roi ? "SHOW_ROI" : "SHOW_NEXT", s) || !(s >> a >> b))
        return false;
    *first = a;
    *last = b;
    return true;
}

bool TrumpPCI::setROI(int first, int last)
{
    return command(withArguments("SET_ROI", first, last));
}

bool TrumpPCI::clearROI()
{
    return command("CLEAR_ROI");
}

int TrumpPCI::getMax(bool preset, bool channel)
{
    // preset takes priority over channel, giving SHOW_PEAK_PRESET, SHOW_PEAK_CHANNEL or plain
    // SHOW_PEAK.
    std::string text = "SHOW_PEAK";
    if (preset)
        text += "_PRESET";
    else if (channel)
        text += "_CHANNEL";
    std::stringstream s;
    unsigned int value = 0;
    if (!query(text, s) || !(s >> value))
        return -2;
    return static_cast<int>(value);
}

bool TrumpPCI::setIntegralMax(unsigned int value, bool peak)
{
    return command(withArguments(peak ? "SET_PEAK_PRESET" : "SET_INTEGRAL_PRESET", value));
}

int TrumpPCI::getIntegral(bool preset, int a, int b)
{
    // preset takes priority; otherwise a non-zero b adds the pair a,b, and b zero sends no
    // arguments whatever a is.
    std::string text;
    if (preset)
        text = "SHOW_INTEGRAL_PRESET";
    else if (b != 0)
        text = withArguments("SHOW_INTEGRAL", a, b);
    else
        text = "SHOW_INTEGRAL";
    std::stringstream s;
    unsigned int value = 0;
    if (!query(text, s) || !(s >> value))
        return -2;
    return static_cast<int>(value);
}

double TrumpPCI::getUncMDA(bool preset, bool uncertainty)
{
    // Builds SHOW_UNCERTAINTY or SHOW_MDA, with _PRESET appended when preset is set.
    std::string text = std::string("SHOW_") + (uncertainty ? "UNCERTAINTY" : "MDA");
    if (preset)
        text += "_PRESET";
    std::stringstream s;
    double value = 0;
    if (!query(text, s) || !(s >> value))
        return -1.0;
    return value;
}

bool TrumpPCI::setUncMDA(double value, bool uncertainty)
{
    return command(withDoubles(uncertainty ? "SET_UNCERTAINTY_PRESET" : "SET_MDA_PRESET", value));
}

bool TrumpPCI::getUncMDARange(int* first, int* last, bool uncertainty)
{
    if (!first || !last)
        return false;
    std::stringstream s;
    int a = 0, b = 0;
    if (!query(uncertainty ? "SHOW_ROI_UNCERTAINTY" : "SHOW_ROI_MDA", s) || !(s >> a >> b))
        return false;
    *first = a;
    *last = b;
    return true;
}

bool TrumpPCI::setUncMDARange(int first, int last, bool uncertainty)
{
    return command(withArguments(uncertainty ? "SET_ROI_UNCERTAINTY" : "SET_ROI_MDA", first, last));
}

bool TrumpPCI::getMDACoeffs(double* a, double* b, double* c)
{
    if (!a || !b || !c)
        return false;
    std::stringstream s;
    double v[3] = {};
    if (!query("SHOW_MDA_COEFFICIENT", s) || !(s >> v[0] >> v[1] >> v[2]))
        return false;
    *a = v[0];
    *b = v[1];
    *c = v[2];
    return true;
}

bool TrumpPCI::setMDACoeffs(double a, double b, double c)
{
    return command(withDoubles("SET_MDA_COEF", a, b, c));
}

double TrumpPCI::getTime(bool remaining, bool trueTime, bool running)
{
    // Builds SHOW_TRUE or SHOW_LIVE, adding _PRESET when not running and _REMAINING when running
    // and remaining; running without remaining adds no suffix.
    std::string text = std::string("SHOW_") + (trueTime ? "TRUE" : "LIVE");
    if (!running)
        text += "_PRESET";
    else if (remaining)
        text += "_REMAINING";
    std::stringstream s;
    long long ticks = 0;
    if (!query(text, s) || !(s >> ticks))
        return -1.0;
    // Example: 150 ticks return 3.0 seconds.
    return ticks / TICKS_PER_SECOND;
}

bool TrumpPCI::setTime(double seconds, bool trueTime, bool running)
{
    // 2^64 is the first value an unsigned long long cannot hold, and NaN fails both comparisons.
    const double raw = seconds * TICKS_PER_SECOND;
    // Negative and unrepresentable times are refused rather than sent as garbage.
    if (!(raw >= 0 && raw < 18446744073709551616.0))
        return false;
    const double ticks = wholeSteps(raw);
    // running true sends SET_TRUE n or SET_LIVE n; running false sends the _PRESET form.
    const std::string text = std::string("SET_") + (trueTime ? "TRUE" : "LIVE") + (running ? " " : "_PRESET ") +
                             std::to_string(static_cast<unsigned long long>(ticks));
    return command(text);
}

bool TrumpPCI::getDataSet(int first, int count, unsigned int* data, bool* flags)
{
    if (!data)
        return false;
    // A count of zero or below still reaches the card, but capacity 0 makes process_answer store
    // no values.
    const std::size_t capacity = count > 0 ? static_cast<std::size_t>(count) : 0;
    if (processing_communication(withArguments("SHOW_SPECTRUM", first, count), nullptr, data, capacity) != CODE_OK)
        return false;
    // A value is flagged when every bit of flagMask is set in it, so a flagMask of 0 flags every
    // value.
    if (flags)
        for (std::size_t i = 0; i < capacity; ++i)
            flags[i] = (data[i] & flagMask) == flagMask;
    // Masking after the flag test strips flag bits from the data; data must have room for count
    // values.
    for (std::size_t i = 0; i < capacity; ++i)
        data[i] &= dataMask;
    return true;
}

bool TrumpPCI::About(bool* isTrump, std::string* mode, std::string* radix, int* serial, std::string* version)
{
    // One stream serves each query in turn, because query empties it before each use.
    std::stringstream s;
    if (isTrump) {
        unsigned int f[4] = {};
        // The four numbers are read in decimal; isTrump is true only for the exact feature words
        // compared below.
        if (!query("SHOW_FEATURES", s) || !(s >> f[0] >> f[1] >> f[2] >> f[3]))
            return false;
        *isTrump = f[0] == 0x80200421u && f[1] == 0x4018100Du && f[2] == 16 && f[3] == 0;
    }
    if (mode) {
        // The whole reply text is returned, not a parsed word.
        if (!query("SHOW_MODE", s))
            return false;
        *mode = s.str();
    }
    if (radix) {
        if (!query("SHOW_RADIX", s))
            return false;
        *radix = s.str();
    }
    if (serial) {
        int number = 0;
        // Items are asked for in order, and the first failure stops the rest, leaving later
        // outputs unset.
        if (!query("SHOW_SNUM", s) || !(s >> number))
            return false;
        *serial = number;
    }
    if (version) {
        if (!query("SHOW_VERSION", s))
            return false;
        *version = s.str();
    }
    return true;
}
