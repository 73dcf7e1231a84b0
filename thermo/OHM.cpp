/*
 * Drives the two-channel logging thermometer over a serial line. Every exchange goes through
 * communicate, which clears stale input, sends a CR-terminated frame, retries a failed send or a
 * silent read, and reports how many bytes came back. setvalue wraps it for acknowledged settings,
 * getvalue for queries, and getabout trims the text of a query. The printing flag is the shared
 * state: while it is set, getabout answers with PRINTING and quietSetting refuses without touching
 * the line. Keyboard-locked work is bracketed by P0 and P1, as in ResetCommunication, getbulky,
 * SetModes and About; the static parsers do no I/O.
 */
#include "thermo/OHM.h"

#include "platform/Pause.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr unsigned char CR = 13;
// Pause after every send and before a repeated send or read, so the logger has time to answer.
constexpr auto LINE_PAUSE = 20ms;
// Capacity of the reply buffers for settings and text queries; no more than this is kept from one
// read.
constexpr int BLOCK = 2000;
// Capacity for the reply to RUA or RUB.
constexpr int UNIT_REPLY = 50;
// Width of each channel's field in an S0 reply; the two fields follow each other from the first
// byte.
constexpr std::size_t FIELD = 12;
// SetUserCode sends at most this many characters.
constexpr int USER_CODE_LENGTH = 16;

struct Interval {
    int seconds;
    char code;
};
// Logger intervals in seconds, each with the one-character code sent after WA; intervalCode looks
// values up here, so 30 s goes as '5' and an absent 45 s as '0'.
constexpr Interval INTERVALS[] = {{1, '1'},   {5, '2'},   {10, '3'},  {15, '4'},   {30, '5'},   {60, '6'},  {120, '7'},
                                  {300, '8'}, {600, '9'}, {900, 'A'}, {1200, 'B'}, {1800, 'C'}, {3600, 'D'}};

// Both of the class's failure texts begin this way (PRINTING with 'W', NO_REPLY with 'E'), and so
// would any reply text starting with those letters.
bool startsWithFailureText(const std::string& reply)
{
    return !reply.empty() && (reply[0] == 'W' || reply[0] == 'E');
}

} // namespace

// The base holds two channels; a failed open is only reported on the console, so callers check
// isConnected.
OHM::OHM(const std::string& port, double timeout) : Thermometer(2)
{
    if (!ResetCommunication(port, timeout))
        std::cout << "OHM::OHM: error in opening the communication channel" << std::endl;
}

OHM::~OHM() = default;

// The line object is created once and reused on later resets. The reset sends P0, K0 and P1, and
// each must be acknowledged. printing is set before the opening commands and stays set when the
// open or any of them fails, so quietSetting and getabout refuse until a later reset succeeds.
// connected becomes true only when the closing P1 is acknowledged.
bool OHM::ResetCommunication(const std::string& port, double timeout)
{
    connected = false;
    if (!line)
        line = std::make_unique<Serial>();
    if (!line->Open(port, 576000, 8, 'N', 1, true, true, false)) {
        printing = true;
        return false;
    }
    if (!line->setTimeout(timeout)) {
        printing = true;
        return false;
    }
    printing = true;
    if (!setvalue("P0", 0, nullptr) || !setvalue("K0", 0, nullptr))
        return false;
    printing = false;
    connected = setvalue("P1", 0, nullptr);
    return connected;
}

// Up to two passes each send the frame, resending once after a short send, and then read the
// reply. A pass that still has no bytes after a second read, taken a pause later, leads to the
// next pass, which sends again. count goes in as the capacity (a negative one counts as 0) and
// comes out as the bytes kept. With receiveOnly nothing is sent and input is not discarded, and
// one read of any size, zero included, succeeds; getbulky ends its listing on that zero.
bool OHM::communicate(unsigned char* frame, int length, unsigned char* reply, int& count, bool receiveOnly)
{
    const int capacity = std::max(count, 0);
    count = 0;
    if (!line || length < 1)
        return false;
    // The frame's last byte becomes the terminator whatever the caller put there, so callers
    // reserve a byte for it.
    frame[length - 1] = CR;
    for (int pass = 0; pass < 2; ++pass) {
        if (!receiveOnly) {
            // What waits on the line now answered an earlier request (late, or twice).
            // A receive-only read goes on with the same reply, so it keeps it.
            line->discardInput();
            if (line->Send(frame, length) < length) {
                std::cerr << "Sending is unsuccessful(OHM::communicate) on the serial line!\n";
                std::cerr << "Trying again!" << std::endl;
                platform::Pause::sleep(LINE_PAUSE);
                if (line->Send(frame, length) < length) {
                    std::cerr << "Sending is unsuccessful(OHM::communicate) on the serial line!\n";
                    return false;
                }
            }
            platform::Pause::sleep(LINE_PAUSE);
        }
        int got = line->Receive(reply, capacity, false);
        if (receiveOnly) {
            count = std::clamp(got, 0, capacity);
            return true;
        }
        // Only attempt 0 reads again; attempt 1 just pauses before the pass is given up.
        for (int attempt = 0; attempt < 2 && got <= 0; ++attempt) {
            platform::Pause::sleep(LINE_PAUSE);
            if (attempt == 0)
                got = line->Receive(reply, capacity, false);
        }
        if (got > 0) {
            count = std::min(got, capacity);
            return true;
        }
        std::cerr << "Communication error on the serial line (OHM::communicate) during the reading!\n";
        if (pass == 1)
            return false;
        std::cerr << "Sending messages again\n";
    }
    return false;
}

// The frame is the two command letters, length parameter bytes and CR, so WC with parameter "1"
// sends W, C, 1, CR. The reply is read into a BLOCK buffer, and true means it began with "&" CR.
bool OHM::setvalue(const char* command, int length, const char* parameters)
{
    std::vector<unsigned char> frame(command, command + 2);
    if (length > 0)
        frame.insert(frame.end(), parameters, parameters + length);
    frame.push_back(CR);
    std::vector<unsigned char> reply(BLOCK);
    int count = BLOCK;
    if (!communicate(frame.data(), static_cast<int>(frame.size()), reply.data(), count, false))
        return false;
    return isAcknowledgement(reply.data(), count);
}

// Sends the first length bytes of command plus CR and returns the reply's byte count, or -1 when
// the exchange failed. A length of 0 or less sends nothing and only reads what follows on the
// line; that read may return 0.
int OHM::getvalue(const char* command, int length, int capacity, unsigned char* reply)
{
    std::vector<unsigned char> frame(command, command + std::max(length, 0));
    frame.push_back(CR);
    int count = capacity;
    if (!communicate(frame.data(), static_cast<int>(frame.size()), reply, count, length <= 0))
        return -1;
    return count;
}

// Example: the reply "&1234" CR with count 6 comes back as "&1234" with prefix 0, and as "234"
// with prefix 2.
std::string OHM::getabout(char letter1, char letter2, int prefix)
{
    if (printing)
        return PRINTING;
    const char command[2] = {letter1, letter2};
    std::vector<unsigned char> reply(BLOCK);
    const int count = getvalue(command, 2, BLOCK, reply.data());
    if (count <= 0)
        return NO_REPLY;
    return strip(reply.data(), count, prefix);
}

// Locks with P0, sends the two-letter request once, then appends receive-only blocks until a read
// brings no bytes or fails. The unlocking P1 is sent after any listing, but its acknowledgement is
// not checked. printing is set for the whole run and cleared at its end.
std::string OHM::getbulky(char letter1, char letter2)
{
    printing = true;
    if (!setvalue("P0", 0, nullptr)) {
        printing = false;
        return NO_REPLY;
    }
    const char command[2] = {letter1, letter2};
    std::vector<unsigned char> block(BLOCK);
    int count = getvalue(command, 2, BLOCK, block.data());
    std::string text;
    while (count > 0) {
        text += tostr(block.data(), count);
        count = getvalue(nullptr, 0, BLOCK, block.data());
    }
    std::replace(text.begin(), text.end(), '\r', '\n');
    setvalue("P1", 0, nullptr);
    printing = false;
    return text;
}

std::string OHM::tostr(const unsigned char* bytes, int count)
{
    // A negative count gives an empty string.
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(std::max(count, 0)));
}

bool OHM::acknowledged(const char* command, int length, const char* parameters)
{
    return setvalue(command, length, parameters);
}

// These settings are refused while printing is set; LockULKeyboard goes straight to acknowledged
// and is not refused.
bool OHM::quietSetting(const char* command, int length, const char* parameters)
{
    if (printing)
        return false;
    return acknowledged(command, length, parameters);
}

bool OHM::LockULKeyboard(bool lock)
{
    return acknowledged(lock ? "P0" : "P1", 0, nullptr);
}

bool OHM::SleepModeLogOnOff(bool on)
{
    return quietSetting("WC", 1, on ? "1" : "0");
}

bool OHM::RelativeTemp(bool on)
{
    return quietSetting(on ? "K7" : "K6", 0, nullptr);
}

bool OHM::AutoPowerOff(bool on)
{
    return quietSetting(on ? "KP" : "KQ", 0, nullptr);
}

bool OHM::DataLog(bool on)
{
    return quietSetting(on ? "K4" : "K5", 0, nullptr);
}

bool OHM::ResetLog()
{
    return quietSetting("LE", 0, nullptr);
}

char OHM::intervalCode(int seconds)
{
    for (const auto& i : INTERVALS)
        if (i.seconds == seconds)
            return i.code;
    return '0';
}

// An unlisted interval is still sent, with code '0'.
bool OHM::SetTimeInterval(int seconds)
{
    const char code = intervalCode(seconds);
    return quietSetting("WA", 1, &code);
}

// Longer texts are cut to USER_CODE_LENGTH characters; an empty text sends T2 with no parameter.
bool OHM::SetUserCode(const std::string& text)
{
    const std::string code = text.substr(0, USER_CODE_LENGTH);
    return quietSetting("T2", static_cast<int>(code.size()), code.data());
}

// Stops at the first setting that is not acknowledged, before the unlocking P1; each of the three
// is refused while printing is set.
bool OHM::SetModes(bool sleepLog, bool autoPowerOff, bool relative)
{
    if (!LockULKeyboard(true))
        return false;
    if (!SleepModeLogOnOff(sleepLog) || !AutoPowerOff(autoPowerOff) || !RelativeTemp(relative))
        return false;
    return LockULKeyboard(false);
}

// Expects "&" and four digits at the start of the trimmed reply, so "&0087" gives 87 and any
// digits past the fourth are ignored. A reply that is too short, lacks the "&" or has a non-digit
// gives -2.
int OHM::numberQuery(char letter1, char letter2)
{
    const std::string reply = getabout(letter1, letter2, 0);
    if (startsWithFailureText(reply)) {
        std::cout << reply << std::endl;
        return -1;
    }
    int value = 0;
    if (reply.empty() || reply[0] != '&' || !parseNumber(reply, 1, 4, value))
        return -2;
    return value;
}

// Four digits in hundredths: "&1234" gives 12.34, and numberQuery's negative codes pass through
// unchanged.
double OHM::GetBatteryLevel()
{
    const int value = numberQuery('R', 'P');
    return value < 0 ? value : value * 0.01;
}

int OHM::GetFreeLogPages()
{
    return numberQuery('L', 'N');
}

// The first 16 reply bytes are skipped and the next four must be digits; any failure, a short
// reply included, gives -1.
int OHM::GetTimeInterval()
{
    const std::string reply = getabout('R', 'A', 16);
    if (startsWithFailureText(reply)) {
        std::cout << reply << std::endl;
        return -1;
    }
    int value = 0;
    return parseNumber(reply, 0, 4, value) ? value : -1;
}

// RUA or RUB is sent as a three-letter frame. The reply needs at least three bytes. After CRs
// become line feeds, the first two bytes and the last one are dropped, so a count of 6 yields the
// 3 characters from index 2.
std::string OHM::GetTemperatureUnit(bool variant)
{
    if (printing)
        return PRINTING;
    std::vector<unsigned char> reply(UNIT_REPLY);
    const int count = getvalue(variant ? "RUB" : "RUA", 3, UNIT_REPLY, reply.data());
    if (count < 3)
        return NO_REPLY;
    std::string text = tostr(reply.data(), count);
    std::replace(text.begin(), text.end(), '\r', '\n');
    return text.substr(2, text.size() - 3);
}

// Reads G0 to G8 into s0 to s8, each trimmed by its own prefix from PREFIXES, then the battery
// level, all under a keyboard lock. A refused lock leaves every output untouched.
void OHM::About(std::string& s0, std::string& s1, std::string& s2, std::string& s3, std::string& s4, std::string& s5,
                std::string& s6, std::string& s7, std::string& s8, double& battery)
{
    if (!LockULKeyboard(true))
        return;
    std::string* texts[] = {&s0, &s1, &s2, &s3, &s4, &s5, &s6, &s7, &s8};
    static constexpr int PREFIXES[] = {6, 2, 3, 10, 10, 4, 6, 9, 11};
    for (int i = 0; i < 9; ++i)
        *texts[i] = getabout('G', static_cast<char>('0' + i), PREFIXES[i]);
    battery = GetBatteryLevel();
    LockULKeyboard(false);
}

// Only the PRINTING text is echoed to the console; parseTemperatures rejects both it and NO_REPLY.
bool OHM::GetTemperature(bool& valid0, bool& valid1, double& value0, double& value1)
{
    const std::string reply = getabout('S', '0', 0);
    if (reply == PRINTING)
        std::cout << reply << std::endl;
    return parseTemperatures(reply, valid0, valid1, value0, value1);
}

// A burned-out channel still counts as answered, with NO_VALUE for that channel; answeredLast is
// false only when the reply held no reading.
void OHM::getTempHW(double* values)
{
    bool valid0 = false, valid1 = false;
    double value0 = 0, value1 = 0;
    answeredLast = GetTemperature(valid0, valid1, value0, value1);
    if (!answeredLast) {
        values[0] = values[1] = NO_VALUE;
        return;
    }
    values[0] = valid0 ? value0 : NO_VALUE;
    values[1] = valid1 ? value1 : NO_VALUE;
}

bool OHM::isAcknowledgement(const unsigned char* reply, int count)
{
    // Only the first two bytes are examined; anything after "&" CR is ignored.
    return count >= 2 && reply[0] == '&' && reply[1] == CR;
}

std::string OHM::strip(const unsigned char* reply, int count, int prefix)
{
    // Empty when no character is left between the prefix and the final one, for example count 3
    // with prefix 2.
    if (prefix < 0 || count - prefix - 1 <= 0)
        return "";
    return tostr(reply + prefix, count - prefix - 1);
}

bool OHM::parseNumber(const std::string& text, std::size_t from, std::size_t count, int& value)
{
    // At most nine digits, so the value stays below 10^9 and fits an int. The range must lie
    // inside text, and a sign or a space fails.
    if (count == 0 || count > 9 || from > text.size() || count > text.size() - from)
        return false;
    int v = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + (text[i] - '0');
    }
    value = v;
    return true;
}

int OHM::parseField(const std::string& field, double& value)
{
    // A burned-out marker anywhere in the field wins over any number. Otherwise spaces around the
    // number are ignored and one leading '+' is dropped. The rest must be a fixed-notation number
    // up to the last non-space, so "  -12.5     " gives -12.5 and "12.5x" is unreadable.
    if (field.find("_BURN_") != std::string::npos)
        return 0;
    std::size_t begin = field.find_first_not_of(' ');
    const std::size_t end = field.find_last_not_of(' ');
    if (begin == std::string::npos)
        return -1;
    if (field[begin] == '+')
        ++begin;
    double v = 0;
    const char* first = field.data() + begin;
    const char* last = field.data() + end + 1;
    const auto result = std::from_chars(first, last, v, std::chars_format::fixed);
    if (result.ec != std::errc() || result.ptr != last || !std::isfinite(v))
        return -1;
    value = v;
    return 1;
}

bool OHM::parseTemperatures(const std::string& reply, bool& valid0, bool& valid1, double& value0, double& value1)
{
    valid0 = valid1 = false;
    // Both 12-byte fields must be present. The PRINTING text is long enough to pass the size test,
    // hence the explicit comparison.
    if (reply.size() < 2 * FIELD || reply == NO_REPLY || reply == PRINTING)
        return false;
    double v0 = 0, v1 = 0;
    const int f0 = parseField(reply.substr(0, FIELD), v0);
    const int f1 = parseField(reply.substr(FIELD, FIELD), v1);
    valid0 = f0 == 1;
    valid1 = f1 == 1;
    if (valid0)
        value0 = v0;
    if (valid1)
        value1 = v1;
    // Only an unreadable field fails the reply; a burned-out one does not. The output of an
    // invalid channel keeps its earlier value.
    return f0 >= 0 && f1 >= 0;
}
