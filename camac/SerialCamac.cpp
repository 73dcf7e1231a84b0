/*
 * Drives a Harwell serial crate controller. Each command is built from a 16-byte template frame,
 * sent, and its reply found by a SerialReplyScanner among the bytes the controller echoes back.
 * Public operations take commandMutex and then call the private command path (writeCommand,
 * readCommand, exchange), which takes no lock itself, so reset and the destructor's release writes
 * can run several commands under one lock. exchange turns the caller's timeout into a count of 1
 * ms receives (trialLimit) and signals failure with a negative result. The command layer turns
 * that into status 0 or Camac::TRANSFER_FAILED, and status bytes reach callers only after
 * transforms2u.
 */
#include "camac/SerialCamac.h"

#include "camac/SerialReplyScanner.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iostream>
#include <iterator>

namespace {

constexpr unsigned char CONTROLLER = 30;
constexpr unsigned char CONTROL_REGISTER_WRITE = 17; // A0
constexpr unsigned char STATUS_REGISTER_READ = 1;    // A0
constexpr unsigned char STATUS_SELECTIVE_SET = 19;   // A0
constexpr unsigned char STATUS_SELECTIVE_CLEAR = 23; // A0
constexpr unsigned char PDATA_SUBADDRESS = 1;        // F0
constexpr unsigned int INHIBIT_BIT = 0x4;
constexpr int RESET_ATTEMPTS = 5;
constexpr int DEVICE_TEST_ATTEMPTS = 5;
constexpr int WRITE_REPLY_LENGTH = 3;
constexpr int DATA_REPLY_LENGTH = 7;
constexpr int CONTROL_REPLY_LENGTH = 3;

// Status-register bits of the device-test modes: written to set or clear a mode,
// read to check it (0: the mode has no such bit).
struct DeviceTestBits {
    unsigned int write;
    unsigned int check;
};
// Indexed by TEST_mode. Mode 3 has no write bit, so SetResetDeviceTest refuses it. Mode 1 has no
// check bit, and CheckDeviceTest returns false for it before reading.
constexpr DeviceTestBits DEVICE_TEST[] = {{0x400, 1u << 10}, {0x800, 0}, {0x1000, 1u << 12}, {0, 1u << 13}};

// Controller status bit -> normalised status bit.
struct StatusBit {
    unsigned char raw;
    unsigned char normalised;
};
// transforms2u ORs in the normalised bit of each raw bit that is set; raw bits outside these four
// are dropped, and 0x08 keeps its own value.
constexpr StatusBit STATUS_BITS[] = {
    {0x02, Camac::STATUS_X}, {0x04, Camac::STATUS_Q}, {0x01, Camac::STATUS_ERROR}, {0x08, 0x08}};

} // namespace

// Template for write frames: writeFrame overwrites bytes 0 to 8 (crate, A, F, N, four data groups,
// check), and bytes 9 to 15 go out as written here.
const SerialCamac::Frame SerialCamac::WRITE_STRING = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                      0x00, 0x3F, 0x3F, 0x3F, 0x3F, 0x60, 0x60, 0x60};
// Template for read frames: readFrame overwrites bytes 0 to 4 (crate, A, F, N, check) and leaves
// the rest as written here.
const SerialCamac::Frame SerialCamac::READ_STRING = {0x00, 0x00, 0x00, 0x00, 0x00, 0x3F, 0x3F, 0x3F,
                                                     0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x60, 0x60, 0x60};
// Sixteen 0x60 bytes, sent by reset between its control-register writes.
const SerialCamac::Frame SerialCamac::SPACE_STRING = {0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60,
                                                      0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60};

SerialCamac::SerialCamac(const std::string& port, unsigned char crate, const std::string& name, double timeout,
                         int baudrate, int databits, char parity, int stopbits)
    : Camac(name, crate)
{
    // The line is created even if opening fails, so a later ResetComm reopens this same object
    // instead of making a new one.
    line = new Serial;
    bool ok = openLine(port, baudrate, databits, parity, stopbits);
    if (ok) {
        useTimeout(timeout);
        ok = reset();
    }
    // ready records only the constructor's outcome; Reset and ResetComm never change it.
    ready = ok;
    if (!ok)
        std::cerr << "ERROR (SerialCamac::SerialCamac): at reset communication line and Harwell unit!\n";
}

SerialCamac::~SerialCamac()
{
    if (!line)
        return;
    // On a line that never opened, each release write fails inside exchange and returns 0; the
    // line is closed and deleted either way.
    std::lock_guard<std::mutex> lock(commandMutex);
    // Releases the controller before the line goes.
    writeCommand(0, CONTROL_REGISTER_WRITE, CONTROLLER, 1);
    writeCommand(0, CONTROL_REGISTER_WRITE, CONTROLLER, 0);
    line->Close();
    delete line;
}

bool SerialCamac::openLine(const std::string& port, int baudrate, int databits, char parity, int stopbits)
{
    // Nonblocking, with neither software nor hardware flow control.
    if (line->Open(port, baudrate, databits, parity, stopbits, true, false, false))
        return true;
    // A line whose parameters were refused is left unconfigured and without a
    // timeout, where a command would wait for ever: better not open at all.
    line->Close();
    return false;
}

void SerialCamac::useTimeout(double timeout)
{
    // Each receive waits at most LINE_TIMEOUT (1 ms), so trialLimit receives roughly span the
    // caller's timeout: 2.5 s gives 2500 trials. A negative or sub-millisecond timeout clamps to
    // 0, which still allows one receive, because exchange tests the limit only after each attempt.
    // The upper clamp keeps huge timeouts from overflowing int.
    line->setTimeout(LINE_TIMEOUT);
    trialLimit = static_cast<int>(std::clamp(timeout * 1000.0, 0.0, static_cast<double>(INT_MAX)));
}

bool SerialCamac::Reset()
{
    std::lock_guard<std::mutex> lock(commandMutex);
    return reset();
}

bool SerialCamac::reset()
{
    if (!line || !line->isOpen() || isOutOfService())
        return false;
    unsigned char status = 0;
    // Up to RESET_ATTEMPTS control-0 writes, stopping at the first normalised status 3. If none
    // gets 3, the space frame and the control-2 write still go out, but the reset returns false.
    for (int attempt = 0; attempt < RESET_ATTEMPTS && status != 3; ++attempt)
        status = writeCommand(0, CONTROL_REGISTER_WRITE, CONTROLLER, 0);
    // A short send of the space frame fails the reset before the control-2 write.
    if (line->Send(SPACE_STRING.data(), static_cast<int>(SPACE_STRING.size())) < static_cast<int>(SPACE_STRING.size()))
        return false;
    const unsigned char second = writeCommand(0, CONTROL_REGISTER_WRITE, CONTROLLER, 2);
    // Both the last control-0 write and the control-2 write must report status 3.
    return status == 3 && second == 3;
}

bool SerialCamac::ResetComm(const std::string& port, double timeout, int baudrate, int databits, char parity,
                            int stopbits)
{
    std::lock_guard<std::mutex> lock(commandMutex);
    bool ok;
    // Only a line that already existed gets the release writes (control 1, then 0) before the
    // reset.
    if (line) {
        ok = openLine(port, baudrate, databits, parity, stopbits);
        // The release writes need the time-out: a line whose first open failed has none,
        // and a silent controller would hold them for ever.
        if (ok) {
            useTimeout(timeout);
            // writeControl(0) goes out only if writeControl(1) got status 3; either failure ends
            // ResetComm before the reset.
            ok = writeControl(1) && writeControl(0);
        }
    } else {
        line = new Serial;
        ok = openLine(port, baudrate, databits, parity, stopbits);
    }
    if (!ok)
        return false;
    // Applied on both branches, because a newly created line has no timeout yet.
    useTimeout(timeout);
    return reset();
}

bool SerialCamac::writeControl(unsigned int data)
{
    return writeCommand(0, CONTROL_REGISTER_WRITE, CONTROLLER, data) == 3;
}

SerialCamac::Frame SerialCamac::writeFrame(unsigned char crate, unsigned char A, unsigned char F, unsigned char N,
                                           unsigned int data)
{
    Frame frame = WRITE_STRING;
    // The crate byte goes in unmasked, but the check byte covers only its low six bits.
    frame[0] = crate;
    frame[1] = A & 0x0F;
    frame[2] = (F & 0x1F) | 0x20;
    frame[3] = (N & 0x1F) | 0x20;
    // The data is split into four 6-bit groups, high first; bits above bit 23 are lost.
    frame[4] = (data >> 18) & 0x3F;
    frame[5] = (data >> 12) & 0x3F;
    frame[6] = (data >> 6) & 0x3F;
    frame[7] = data & 0x3F;
    // Example: crate 1, A 0, F 17, N 30, data 1 give bytes 01 00 31 3E 00 00 00 01, and the check
    // is 0x01^0x31^0x3E^0x01 = 0x0F.
    unsigned char check = crate & 0x3F;
    for (int i = 1; i <= 7; ++i)
        check ^= frame[i];
    frame[8] = check;
    return frame;
}

SerialCamac::Frame SerialCamac::readFrame(unsigned char crate, unsigned char A, unsigned char F, unsigned char N)
{
    Frame frame = READ_STRING;
    frame[0] = crate;
    frame[1] = A & 0x0F;
    frame[2] = (F & 0x1F) | 0x20;
    frame[3] = (N & 0x1F) | 0x20;
    // Same check rule as writeFrame, over the four fields a read frame carries.
    frame[4] = (crate & 0x3F) ^ frame[1] ^ frame[2] ^ frame[3];
    return frame;
}

unsigned char SerialCamac::setdata(unsigned char A, unsigned char F, unsigned char N, unsigned int data)
{
    std::lock_guard<std::mutex> lock(commandMutex);
    return writeCommand(A, F, N, data);
}

unsigned char SerialCamac::writeCommand(unsigned char A, unsigned char F, unsigned char N, unsigned int data)
{
    // 0 is returned both when out of service and when the exchange fails, so a caller cannot tell
    // it from a normalised status of 0.
    if (isOutOfService())
        return 0;
    const Frame frame = writeFrame(crate, A, F, N, data);
    unsigned char reply[WRITE_REPLY_LENGTH];
    if (exchange(frame.data(), reply, WRITE_REPLY_LENGTH, GAP_LIMIT, true) < 0) {
        std::cerr << "ERROR(SerialCamac::setdata): communication trouble!\n";
        return 0;
    }
    // reply[1] is the raw status byte; reply[2] is the check byte.
    return transforms2u(reply[1]);
}

unsigned int SerialCamac::getdata(unsigned char A, unsigned char F, unsigned char N, unsigned char* status,
                                  bool control)
{
    std::lock_guard<std::mutex> lock(commandMutex);
    return readCommand(A, F, N, status, control);
}

unsigned int SerialCamac::readCommand(unsigned char A, unsigned char F, unsigned char N, unsigned char* status,
                                      bool control)
{
    if (isOutOfService()) {
        if (status)
            *status = 0;
        return Camac::TRANSFER_FAILED;
    }
    const Frame frame = readFrame(crate, A, F, N);
    unsigned char reply[DATA_REPLY_LENGTH];
    // A control read needs only the status and takes a 3-byte reply. A data read takes 7 bytes:
    // status at 1, data groups at 2 to 5, check at 6.
    const int length = control ? CONTROL_REPLY_LENGTH : DATA_REPLY_LENGTH;
    if (exchange(frame.data(), reply, length, GAP_LIMIT, false) < 0) {
        std::cerr << "ERROR(SerialCamac::getdata): communication trouble!\n";
        return Camac::TRANSFER_FAILED;
    }
    const unsigned char normalised = transforms2u(reply[1]);
    if (status)
        *status = normalised;
    if (control)
        return normalised;
    // Rebuilds the 24-bit word from four 6-bit groups, high first: groups 01 02 03 04 give
    // 0x420C4.
    return (static_cast<unsigned int>(reply[2] & 0x3F) << 18) | (static_cast<unsigned int>(reply[3] & 0x3F) << 12) |
           (static_cast<unsigned int>(reply[4] & 0x3F) << 6) | static_cast<unsigned int>(reply[5] & 0x3F);
}

int SerialCamac::communicate(const unsigned char* frame, unsigned char* reply, int L, int gapLimit, bool writeFrame)
{
    // Public entry for caller-built frames; it takes the lock that the command path expects to be
    // held.
    std::lock_guard<std::mutex> lock(commandMutex);
    return exchange(frame, reply, L, gapLimit, writeFrame);
}

int SerialCamac::exchange(const unsigned char* frame, unsigned char* reply, int L, int gapLimit, bool writeFrame)
{
    // Zeroed before any early return, so a refused exchange leaves trialsUsed at 0.
    trialsUsed = 0;
    if (isOutOfService())
        return -1;
    if (!line || !line->isOpen()) {
        std::cerr << "ERROR(SerialCamac::communicate): Communication line is not available!\n";
        return -1;
    }
    // A length outside 2 to 100 is refused before anything is sent, although the scanner would
    // clamp it.
    if (L < SerialReplyScanner::MIN_LENGTH || L > SerialReplyScanner::CAPACITY)
        return -1;
    // All 16 bytes of frame are sent. A short send gives -2, the same result as a status error.
    if (line->Send(frame, 16) < 16)
        return -2;

    SerialReplyScanner scanner(frame, L, gapLimit, writeFrame);
    int trials = trialLimit;
    // Only the first receive drops what an earlier exchange left queued; later
    // ones must keep bytes of this reply that arrived with an earlier block.
    bool flush = true;
    for (;;) {
        const int want = scanner.wanted();
        // Receive can report more than want when more bytes had arrived. The extra bytes wait in
        // the line's queue for the next Receive, so only want bytes were written into the scanner.
        const int got = line->Receive(scanner.space(), want, flush);
        ++trialsUsed;
        flush = false;
        if (got > 0)
            scanner.received(std::min(got, want));
        // Each scan re-examines everything received so far; NeedMore drops through to the trial
        // count.
        switch (scanner.scan()) {
        case SerialReplyScanner::Outcome::Reply:
            std::memcpy(reply, scanner.reply(), static_cast<size_t>(L));
            return L;
        // The echo and shape matched, but the status byte has its raw error bit set; this is
        // reported before the check byte is tested and is not retried.
        case SerialReplyScanner::Outcome::StatusError:
            std::cerr << "ERROR: SerialCamac::communicate: Status error" << std::endl;
            return -2;
        case SerialReplyScanner::Outcome::NeedMore:
            break;
        }
        // The countdown comes after the scan, so a reply completed by the last allowed receive is
        // still accepted.
        if (--trials <= 0) {
            std::cerr << "WARNING: SerialCamac::communicate: trial number limit exceeded." << std::endl;
            return -1;
        }
    }
}

unsigned char SerialCamac::transforms2u(unsigned char raw)
{
    // Example: raw 0x06 gives STATUS_X | STATUS_Q, and raw 0x10 gives 0.
    unsigned char normalised = 0;
    for (const auto& bit : STATUS_BITS)
        if (raw & bit.raw)
            normalised |= bit.normalised;
    return normalised;
}

bool SerialCamac::SetResetInhibit(bool release)
{
    return setData(0, release ? STATUS_SELECTIVE_CLEAR : STATUS_SELECTIVE_SET, CONTROLLER, INHIBIT_BIT, 3);
}

bool SerialCamac::readStatusRegister(unsigned int& word)
{
    return getData(0, STATUS_REGISTER_READ, CONTROLLER, word, 3);
}

bool SerialCamac::GetInhibit(bool which)
{
    unsigned int word = 0;
    if (!readStatusRegister(word))
        return false;
    // which true tests 0x04, the bit SetResetInhibit writes; which false tests 0x40.
    return (word & (which ? 0x04u : 0x40u)) != 0;
}

bool SerialCamac::SetResetDeviceTest(TEST_mode mode, bool set)
{
    // Refuses modes outside the table and mode 3, which has no write bit.
    if (mode < 0 || mode >= static_cast<int>(std::size(DEVICE_TEST)) || DEVICE_TEST[mode].write == 0)
        return false;
    bool ok = false;
    // Up to DEVICE_TEST_ATTEMPTS writes, stopping at the first success.
    for (int attempt = 0; attempt < DEVICE_TEST_ATTEMPTS && !ok; ++attempt)
        ok = setData(0, set ? STATUS_SELECTIVE_SET : STATUS_SELECTIVE_CLEAR, CONTROLLER, DEVICE_TEST[mode].write, 3);
    return ok;
}

bool SerialCamac::CheckDeviceTest(TEST_mode mode)
{
    if (mode == TEST_MODE_1)
        return false;
    unsigned int word = 0;
    if (!readStatusRegister(word))
        return false;
    // Tested only after the register read, so an out-of-range mode still costs one exchange.
    if (mode < 0 || mode >= static_cast<int>(std::size(DEVICE_TEST)))
        return false;
    return (word & DEVICE_TEST[mode].check) != 0;
}

unsigned int SerialCamac::CheckPDataFlags()
{
    unsigned int word = 0;
    // 8 is a bit outside the three flag bits, so a failed read cannot be mistaken for any flag
    // combination.
    if (!readStatusRegister(word))
        return 8;
    // Register bits 4, 5 and 3 become result bits 0, 1 and 2: word 0x18 gives 0b101 = 5.
    return ((word >> 4) & 1u) | (((word >> 5) & 1u) << 1) | (((word >> 3) & 1u) << 2);
}

bool SerialCamac::GetPData(unsigned int& data, bool requireQ)
{
    return getData(PDATA_SUBADDRESS, 0, CONTROLLER, data, requireQ ? 3 : 1);
}
