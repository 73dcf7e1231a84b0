/*
 * Drives a two-channel instrument, addressed by two decimal digits, over an even-parity serial
 * line. Every request carries the address, a two-letter command and an optional payload;
 * communicate writes CR into its last byte, clears stale input, retries, and succeeds only when
 * the expected number of reply bytes arrives. setvalue expects "ok" CR. getvalue strips the
 * closing CR of a fixed-length answer and treats a bare CR or "no" as refusal. Numbers travel as
 * fixed-width decimal or hex text through to and from; the address bytes, the line and unitFlag
 * are shared state that address, rate and unit changes update.
 */
#include "thermo/UPP.h"

#include "platform/Pause.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <iostream>
#include <iterator>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr unsigned char CR = 13;
// Marker sent in a five-digit temperature field instead of a value; the parsers turn it into
// NO_VALUE or NO_MEASUREMENT.
constexpr int NO_VALUE_CODE = 88880;
// Pause after each read and before each resend.
constexpr auto EXCHANGE_PAUSE = 500us;
// Extra wait before reading a reply that comes late, used for the address change.
constexpr auto SLOW_REPLY = 500ms;
// Wait after a frame that gets no answer, before the line is used again; nothing is read.
constexpr auto NO_REPLY_WAIT = 1250ms;
// Pause after a refusal, before the next request.
constexpr auto NEGATIVE_PAUSE = 500ms;
// The timeout after a change of the line's speed, whatever it was before.
constexpr double REOPEN_TIMEOUT = 0.05;

// Index = code digit.
constexpr int BAUD_RATES[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, -1, 115200};

// Ratios are given to three decimals; the plain product would truncate some of them
// one step down (1.001 * 1000 = 1000.99...).
int thousandths(double value)
{
    return static_cast<int>(value * 1000.0 + 1e-6);
}

// Casting to unsigned turns any negative value into a huge one, so the upper comparison also
// rejects negatives: -1 fails 0..6.
bool outOfRange(int value, unsigned low, unsigned high)
{
    return static_cast<unsigned>(value) < low || static_cast<unsigned>(value) > high;
}

} // namespace

// Only the last two decimal digits of address are kept, as ASCII bytes, so 123 becomes "23"; every
// frame carries these bytes.
UPP::UPP(int address, const std::string& device, bool unitFlag, int baudrate, double timeout)
    : Thermometer(2), unitFlag(unitFlag)
{
    const unsigned a = static_cast<unsigned>(address) % 100u;
    this->address[0] = static_cast<unsigned char>('0' + a / 10);
    this->address[1] = static_cast<unsigned char>('0' + a % 10);
    if (!ResetCommunication(device, baudrate, timeout))
        std::cout << "UPP::UPP: error in opening the communication channel" << std::endl;
}

UPP::~UPP() = default;

// Opens at the given speed with even parity, then sends the temperature unit with fh (unitFlag
// true goes as '0'). connected is the acknowledgement of that setting. The line object is created
// once and reused, and SetBaudRate reopens the same port through it.
bool UPP::ResetCommunication(const std::string& device, int baudrate, double timeout)
{
    connected = false;
    if (!line)
        line = std::make_unique<Serial>();
    if (!line->Open(device, baudrate, 8, 'E', 1, true, false, false))
        return false;
    if (!line->setTimeout(timeout))
        return false;
    const unsigned char unit = unitFlag ? '0' : '1';
    connected = setvalue("fh", 1, &unit);
    return connected;
}

// Returns the bytes sent, or -1 without a line.
int UPP::send(const unsigned char* request, int n)
{
    if (!line)
        return -1;
    // What waits on the line now answered an earlier request (late, or twice).
    line->discardInput();
    return line->Send(request, n);
}

// Two passes, each a send with one resend. With noReply the frame is followed by NO_REPLY_WAIT and
// the exchange counts as done. Otherwise up to two reads follow, each into the start of reply.
// Only a read of at least m bytes succeeds; a shorter one leads to the second read and then to a
// fresh send. An m of 0 succeeds on any read.
bool UPP::communicate(unsigned char* request, int n, unsigned char* reply, int m, bool noReply, bool slow)
{
    if (n < 1 || m < 0)
        return false;
    request[n - 1] = CR;
    for (int pass = 0; pass < 2; ++pass) {
        if (send(request, n) < n) {
            std::cerr << "Sending is unsuccessful(UPP::communicate) on the serial line!\n";
            std::cerr << "Trying again!" << std::endl;
            platform::Pause::sleep(EXCHANGE_PAUSE);
            if (send(request, n) < n) {
                std::cerr << "Sending is unsuccessful(UPP::communicate) on the serial line!\n";
                return false;
            }
        }
        if (noReply) {
            platform::Pause::sleep(NO_REPLY_WAIT);
            return true;
        }
        if (slow)
            platform::Pause::sleep(SLOW_REPLY);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const int got = line->Receive(reply, m, true);
            platform::Pause::sleep(EXCHANGE_PAUSE);
            if (got >= m)
                return true;
        }
        std::cerr << "Communication error on the serial line (UPP::communicate) during the reading!\n";
        if (pass == 1)
            return false;
        std::cerr << "Sending messages again\n";
        platform::Pause::sleep(EXCHANGE_PAUSE);
    }
    return false;
}

bool UPP::setvalue(const char* command, int length, const unsigned char* payload, bool noReply, bool slow)
{
    // Room for two address bytes, two command letters, the payload and a last byte that
    // communicate makes CR. For example, address "07" with ev and "1001" gives 0, 7, e, v, 1, 0,
    // 0, 1, CR.
    std::vector<unsigned char> request(static_cast<std::size_t>(5 + length));
    request[0] = address[0];
    request[1] = address[1];
    request[2] = static_cast<unsigned char>(command[0]);
    request[3] = static_cast<unsigned char>(command[1]);
    if (length > 0)
        std::memcpy(request.data() + 4, payload, static_cast<std::size_t>(length));
    unsigned char reply[3] = {};
    if (!communicate(request.data(), static_cast<int>(request.size()), reply, 3, noReply, slow))
        return false;
    // Without a reply nothing was read, so the zeroed buffer is not checked.
    return noReply || (reply[0] == 'o' && reply[1] == 'k' && reply[2] == CR);
}

// With query the frame is address, command, '?', CR; otherwise only five bytes go out and
// communicate overwrites the '?' with CR. The reply must be length bytes plus the closing CR,
// which is dropped when the first length bytes are copied to value. value needs room for length
// bytes, and a buffer of at least two bytes lets isNegative read its second byte.
bool UPP::getvalue(const char* command, int length, unsigned char* value, bool query)
{
    unsigned char request[6] = {
        address[0], address[1], static_cast<unsigned char>(command[0]), static_cast<unsigned char>(command[1]),
        '?',        CR};
    std::vector<unsigned char> reply(static_cast<std::size_t>(length < 1 ? 2 : length + 1));
    if (!communicate(request, query ? 6 : 5, reply.data(), length + 1, false, false))
        return false;
    // A refusal is seen here only when it filled the full reply length; a shorter one has already
    // failed in communicate.
    if (isNegative(reply.data())) {
        platform::Pause::sleep(NEGATIVE_PAUSE);
        return false;
    }
    std::memcpy(value, reply.data(), static_cast<std::size_t>(length));
    return true;
}

// Writes exactly count digits, most significant first and zero-padded, so higher digits are lost:
// 255 in four hex digits is "00FF" and 12345 in four decimal digits is "2345".
void UPP::to(int value, unsigned char* chars, int count, bool decimal)
{
    const unsigned base = decimal ? 10u : 16u;
    unsigned v = static_cast<unsigned>(value);
    for (int i = count - 1; i >= 0; --i) {
        chars[i] = static_cast<unsigned char>("0123456789ABCDEF"[v % base]);
        v /= base;
    }
}

// Hex accepts either case. Any other character, or a value above INT_MAX, gives -1, the failure
// mark every caller tests; count 0 gives 0. Example: "00FF" in hex is 255.
int UPP::from(const unsigned char* chars, int count, bool decimal)
{
    long long value = 0;
    for (int i = 0; i < count; ++i) {
        const unsigned char c = chars[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (!decimal && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (!decimal && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return -1;
        value = value * (decimal ? 10 : 16) + digit;
        if (value > INT_MAX)
            return -1;
    }
    return static_cast<int>(value);
}

std::string UPP::tostr(const unsigned char* chars, int count)
{
    return std::string(reinterpret_cast<const char*>(chars), static_cast<std::size_t>(count));
}

// A bare CR, or text beginning with "no", is a refusal; reply needs at least two bytes.
bool UPP::isNegative(const unsigned char* reply)
{
    return reply[0] == CR || (reply[0] == 'n' && reply[1] == 'o');
}

// The code of a listed rate is its index in BAUD_RATES, so 9600 gives 3.
int UPP::baudCode(int rate)
{
    for (int code = 0; code < static_cast<int>(std::size(BAUD_RATES)); ++code)
        if (BAUD_RATES[code] == rate)
            return code;
    return -1;
}

// A digit without a listed rate, 7 among them, comes back unchanged, so a baudrate of 7 means that
// code, not a speed.
int UPP::baudFromCode(int digit)
{
    if (digit >= 0 && digit < static_cast<int>(std::size(BAUD_RATES)) && BAUD_RATES[digit] > 0)
        return BAUD_RATES[digit];
    return digit;
}

// The pa reply is 15 decimal digits with a '0' at index 10. In order they hold emissivity in
// hundredths (00 read as 1.0), response time, peak memory time, analog output ('0' meaning on),
// field5, address, baud code, then the emissivity ratio in thousandths. Example: "953002507301000"
// gives 0.95, 3, 0, on, 25, 7, 9600 and 1.0.
bool UPP::parseParams(const unsigned char* r, Params& p)
{
    for (int i = 0; i < 15; ++i)
        if (r[i] < '0' || r[i] > '9')
            return false;
    if (r[10] != '0')
        return false;
    const int emissivity = from(r, 2, true);
    p.emissivity = emissivity == 0 ? 1.0 : emissivity / 100.0;
    p.responseTime = from(r + 2, 1, true);
    p.peakMemoryTime = from(r + 3, 1, true);
    p.analogOutput = r[4] == '0';
    p.field5 = from(r + 5, 2, true);
    p.address = from(r + 7, 2, true);
    p.baudrate = baudFromCode(from(r + 9, 1, true));
    p.emissivityRatio = from(r + 11, 4, true) / 1000.0;
    return true;
}

// Five decimal digits in tenths, so "00235" gives 23.5; unreadable digits give -1.0.
double UPP::parseMeasuredValue(const unsigned char* reply)
{
    const int value = from(reply, 5, true);
    if (value < 0)
        return -1.0;
    if (value == NO_VALUE_CODE)
        return NO_MEASUREMENT;
    return value / 10.0;
}

// Two five-digit fields in tenths; nothing is written when either is unreadable. Without
// markNoValue the marker is scaled like a value and reads as 8888.0.
bool UPP::parseTemperatures(const unsigned char* reply, double& first, double& second, bool markNoValue)
{
    const int a = from(reply, 5, true);
    const int b = from(reply + 5, 5, true);
    if (a < 0 || b < 0)
        return false;
    first = markNoValue && a == NO_VALUE_CODE ? NO_VALUE : a / 10.0;
    second = markNoValue && b == NO_VALUE_CODE ? NO_VALUE : b / 10.0;
    return true;
}

bool UPP::ClearMaxStorage()
{
    return setvalue("lx", 0, nullptr);
}

// Both limits go as four hex digits, low first.
bool UPP::SetSubRange(int low, int high)
{
    unsigned char payload[8];
    to(low, payload, 4, false);
    to(high, payload + 4, 4, false);
    return setvalue("m1", 8, payload);
}

bool UPP::SetEmissivityRatio(double value)
{
    // The negated range test also rejects NaN. The value goes as four decimal digits in
    // thousandths, so 1.001 is sent as "1001".
    if (!(value >= 0.8 && value <= 1.2)) {
        std::cerr << "Error! UPP::SetEmissivityRatio: the value \"" << value << "\" should be between 0.8 and 1.2!\n";
        return false;
    }
    unsigned char payload[4];
    to(thousandths(value), payload, 4, true);
    return setvalue("ev", 4, payload);
}

bool UPP::SetWindowTrans(double value)
{
    // The lower limit 0.05 goes as "0050".
    if (!(value >= 0.05 && value <= 1.0)) {
        std::cerr << "Error! UPP::SetWindowTrans: the value \"" << value << "\" should be between 0.050 and 1.000!\n";
        return false;
    }
    unsigned char payload[4];
    to(thousandths(value), payload, 4, true);
    return setvalue("et", 4, payload);
}

bool UPP::SetEmissivity(double value)
{
    if (!(value >= 0.05 && value <= 1.0)) {
        std::cerr << "Error! UPP::SetEmissivity: the value \"" << value << "\" should be between 0.050 and 1.000!\n";
        return false;
    }
    unsigned char payload[4];
    to(thousandths(value), payload, 4, true);
    return setvalue("em", 4, payload);
}

// unitFlag follows the instrument only after an acknowledgement; ResetCommunication resends it on
// every reopen.
bool UPP::SetTemperatureUnit(bool unit)
{
    const unsigned char c = unit ? '0' : '1';
    if (!setvalue("fh", 1, &c))
        return false;
    unitFlag = unit;
    return true;
}

bool UPP::SetResponseTime(int value)
{
    if (outOfRange(value, 0, 6)) {
        std::cerr << "Error! UPP::SetResponseTime: the value \"" << value
                  << "\" should be between 0 (minimum) and 6 (10s)!\n";
        return false;
    }
    unsigned char c;
    to(value, &c, 1, true);
    return setvalue("ez", 1, &c);
}

bool UPP::SetOperationMode(bool mode)
{
    const unsigned char c = mode ? '2' : '1';
    return setvalue("ka", 1, &c);
}

bool UPP::SwitchLaser(bool on)
{
    const unsigned char c = on ? '1' : '0';
    return setvalue("la", 1, &c);
}

bool UPP::ClearPeakMemoryTime(int value)
{
    if (outOfRange(value, 0, 9)) {
        std::cerr << "Error! UPP::ClearPeakMemoryTime: the value \"" << value
                  << "\" should be between 0 (OFF) and 9 (HOLD)!\n";
        return false;
    }
    unsigned char c;
    to(value, &c, 1, true);
    return setvalue("lz", 1, &c);
}

bool UPP::SetAnalogOutput(bool on)
{
    const unsigned char c = on ? '0' : '1';
    return setvalue("as", 1, &c);
}

// The level goes as two hex digits, so 99 is sent as "63".
bool UPP::SetDirtyWindowWarn(int level)
{
    if (outOfRange(level, 0, 99)) {
        std::cerr << "ERROR! UPP::SetDirtyWindowWarn: level is outside valid range: 0..99\n Actual value: " << level
                  << std::endl;
        return false;
    }
    unsigned char payload[2];
    to(level, payload, 2, false);
    return setvalue("dw", 2, payload);
}

// Sent as two decimal digits, unlike the level in SetDirtyWindowWarn.
bool UPP::SetMinimumIntensitySwitchOffLevel(int level)
{
    if (outOfRange(level, 2, 50)) {
        std::cerr << "ERROR! UPP::SetMinimumIntensitySwitchOffLevel: level is outside valid range: 2..50\n Actual "
                     "value: "
                  << level << std::endl;
        return false;
    }
    unsigned char payload[2];
    to(level, payload, 2, true);
    return setvalue("aw", 2, payload);
}

// br is sent with noReply, so no answer is read. The same port is then reopened at the new rate
// with REOPEN_TIMEOUT, which resends the unit and sets connected; the timeout given to the
// constructor is not restored.
bool UPP::SetBaudRate(int rate)
{
    const int code = baudCode(rate);
    if (code < 0) {
        std::cerr << "ERROR! UPP::SetBaudRate: This rate (\"" << rate
                  << "\") is not allowed!\n Only 1.2k,2.4k,4.8k,9.6k, 19.2k, 38.4k, 57.6k, 115.2k are available!"
                  << std::endl;
        return false;
    }
    const unsigned char c = static_cast<unsigned char>('0' + code);
    if (!setvalue("br", 1, &c, true))
        return false;
    const std::string port = line->getPortName();
    return ResetCommunication(port, rate, REOPEN_TIMEOUT);
}

// The frame still goes to the old address, and the reply is read after SLOW_REPLY. The stored
// address changes only after ok, and later frames carry the new one.
bool UPP::sendAddress(int a)
{
    unsigned char payload[2];
    to(a, payload, 2, true);
    if (!setvalue("ga", 2, payload, false, true))
        return false;
    address[0] = payload[0];
    address[1] = payload[1];
    return true;
}

namespace {
bool addressOutOfRange(int a)
{
    if (!outOfRange(a, 0, 99))
        return false;
    std::cerr << "Error! UPP::SetDeviceAddress: the value \"" << a << "\" should be between 0 and 99!\n";
    return true;
}
} // namespace

// Reads the parameters first and sends nothing when the instrument already has this address; a
// failed read stops it too.
bool UPP::SetDeviceAddress(int a)
{
    if (addressOutOfRange(a))
        return false;
    Params p{};
    if (!readParams(p))
        return false;
    if (p.address == a)
        return true;
    return sendAddress(a);
}

// Order matters. The address changes first, the rate change then reopens the line at the new
// speed, and the analog output setting travels at that speed to the new address. A failure stops
// the chain and leaves the earlier steps in effect.
bool UPP::setCommunication(int a, int rate, bool analogOutput)
{
    if (addressOutOfRange(a))
        return false;
    Params p{};
    if (!readParams(p))
        return false;
    if (p.address != a && !sendAddress(a))
        return false;
    if (!SetBaudRate(rate))
        return false;
    return SetAnalogOutput(analogOutput);
}

// Every output is optional. The rate and analog output come from the instrument. The address comes
// from it with fromDevice, and otherwise from the bytes this object puts in frames. A failed
// parameter read leaves every output untouched, the local address included.
bool UPP::getCommunication(int* a, int* rate, bool* analogOutput, bool fromDevice)
{
    Params p{};
    if (!readParams(p))
        return false;
    if (rate)
        *rate = p.baudrate;
    if (analogOutput)
        *analogOutput = p.analogOutput;
    if (a)
        *a = fromDevice ? p.address : from(address, 2, true);
    return true;
}

bool UPP::readParams(Params& p)
{
    unsigned char value[15];
    return getvalue("pa", 15, value) && parseParams(value, p);
}

// length is at most 16, the size of value; -1 marks a failed exchange or a non-digit.
int UPP::readInt(const char* command, int length)
{
    unsigned char value[16];
    if (!getvalue(command, length, value))
        return -1;
    return from(value, length, true);
}

// Example: "0950" with divisor 1000 gives 0.95.
double UPP::readScaled(const char* command, int length, double divisor)
{
    const int value = readInt(command, length);
    return value < 0 ? -1.0 : value / divisor;
}

// ERROR for a failed exchange; otherwise the raw text, padding included.
std::string UPP::readText(const char* command, int length)
{
    unsigned char value[16];
    if (!getvalue(command, length, value))
        return "ERROR";
    return tostr(value, length);
}

// Four hex digits each, unlike the decimal numbers of most queries.
bool UPP::GetSubRange(int& low, int& high)
{
    unsigned char value[8];
    if (!getvalue("me", 8, value))
        return false;
    const int l = from(value, 4, false), h = from(value + 4, 4, false);
    if (l < 0 || h < 0)
        return false;
    low = l;
    high = h;
    return true;
}

bool UPP::GetBasicRange(int& low, int& high)
{
    unsigned char value[8];
    if (!getvalue("mb", 8, value))
        return false;
    const int l = from(value, 4, false), h = from(value + 4, 4, false);
    if (l < 0 || h < 0)
        return false;
    low = l;
    high = h;
    return true;
}

int UPP::GetSignalStrength()
{
    return readInt("tr", 4);
}

double UPP::GetEmissivityRatio()
{
    return readScaled("ev", 4, 1000.0);
}

double UPP::GetEmissivity()
{
    return readScaled("em", 4, 1000.0);
}

double UPP::GetWindowTrans()
{
    return readScaled("et", 4, 1000.0);
}

int UPP::GetMinimumIntensitySwitchOffLevel()
{
    return readInt("aw", 2);
}

// A failed read gives -1 and so false.
bool UPP::GetLaserStatus()
{
    return readInt("la", 1) > 0;
}

double UPP::GetMeasuredValue()
{
    unsigned char value[5];
    if (!getvalue("ms", 5, value))
        return -1.0;
    return parseMeasuredValue(value);
}

// The no-value marker is not mapped here, so it comes out as 8888.0.
bool UPP::GetTemperature(double& first, double& second)
{
    unsigned char value[10];
    return getvalue("ek", 10, value) && parseTemperatures(value, first, second, false);
}

int UPP::GetInternalTemperature(bool gt)
{
    return readInt(gt ? "gt" : "tm", 3);
}

std::string UPP::GetDeviceType()
{
    return readText("na", 16);
}

std::string UPP::GetSerialNumber()
{
    return readText("sn", 5);
}

std::string UPP::GetDeviceTypeSoftwareVersion()
{
    return readText("ve", 6);
}

std::string UPP::GetReferenceNumber()
{
    return readText("bn", 6);
}

std::string UPP::GetSoftwareDetails()
{
    return readText("vs", 14);
}

std::string UPP::GetCommunicationDetails()
{
    return readText("vc", 14);
}

bool UPP::ReadParams(double& emissivity, int& responseTime, int& peakMemoryTime, bool& analogOutput, int& field5,
                     int& a, int& baudrate, double& emissivityRatio)
{
    Params p{};
    if (!readParams(p))
        return false;
    emissivity = p.emissivity;
    responseTime = p.responseTime;
    peakMemoryTime = p.peakMemoryTime;
    analogOutput = p.analogOutput;
    field5 = p.field5;
    a = p.address;
    baudrate = p.baudrate;
    emissivityRatio = p.emissivityRatio;
    return true;
}

int UPP::GetResponseTime()
{
    Params p{};
    return readParams(p) ? p.responseTime : -1;
}

int UPP::GetPeakMemoryTime()
{
    Params p{};
    return readParams(p) ? p.peakMemoryTime : -1;
}

// The settings go in this order and stop at the first failure, leaving earlier ones applied.
bool UPP::setRuralSetParameters(bool unit, int level, double emissivity, double windowTrans, double emissivityRatio,
                                int dirtyWindow)
{
    return SetTemperatureUnit(unit) && SetMinimumIntensitySwitchOffLevel(level) && SetEmissivity(emissivity) &&
           SetWindowTrans(windowTrans) && SetEmissivityRatio(emissivityRatio) && SetDirtyWindowWarn(dirtyWindow);
}

// Null outputs are skipped, and unit is the cached unitFlag, not read from the instrument. With
// fromParams, one pa read supplies emissivity, gt (field5) and the ratio. That read is skipped
// when none of them is wanted, and a failed read leaves them unchanged. Otherwise each comes from
// its own query, with -1 on failure.
void UPP::getRuralSetParameters(bool* unit, int* gt, int* tm, int* level, double* emissivity, double* windowTrans,
                                double* emissivityRatio, bool fromParams)
{
    if (unit)
        *unit = unitFlag;
    if (tm)
        *tm = GetInternalTemperature(false);
    if (level)
        *level = GetMinimumIntensitySwitchOffLevel();
    if (windowTrans)
        *windowTrans = GetWindowTrans();
    if (fromParams) {
        if (!emissivity && !gt && !emissivityRatio)
            return;
        Params p{};
        if (!readParams(p))
            return;
        if (emissivity)
            *emissivity = p.emissivity;
        if (gt)
            *gt = p.field5;
        if (emissivityRatio)
            *emissivityRatio = p.emissivityRatio;
        return;
    }
    if (emissivity)
        *emissivity = GetEmissivity();
    if (gt)
        *gt = GetInternalTemperature(true);
    if (emissivityRatio)
        *emissivityRatio = GetEmissivityRatio();
}

// Null outputs are skipped. The basic range is read only when both pointers are given, and -1000
// in both marks a failed read.
void UPP::About(std::string* reference, std::string* type, std::string* serial, std::string* swVersion,
                std::string* commDetails, std::string* swDetails, int* basicLow, int* basicHigh)
{
    if (reference)
        *reference = GetReferenceNumber();
    if (type)
        *type = GetDeviceType();
    if (serial)
        *serial = GetSerialNumber();
    if (swVersion)
        *swVersion = GetDeviceTypeSoftwareVersion();
    if (commDetails)
        *commDetails = GetCommunicationDetails();
    if (swDetails)
        *swDetails = GetSoftwareDetails();
    if (basicLow && basicHigh && !GetBasicRange(*basicLow, *basicHigh))
        *basicLow = *basicHigh = -1000;
}

// Same ek query as GetTemperature, but the marker becomes NO_VALUE. A failed query or unreadable
// field sets both channels to NO_VALUE and answeredLast to false.
void UPP::getTempHW(double* t)
{
    unsigned char value[10];
    answeredLast = getvalue("ek", 10, value) && parseTemperatures(value, t[0], t[1], true);
    if (!answeredLast)
        t[0] = t[1] = NO_VALUE;
}
