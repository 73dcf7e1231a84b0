/*
 * Opens a line under /dev as a raw terminal with the chosen speed, character size, parity, stop
 * bits and flow control, then sends and receives bytes. The mode chosen at Open decides how reads
 * wait: a blocking line relies on the terminal's VTIME in tenths of a second, a non-blocking one
 * waits with ppoll against one deadline from setTimeout. Bytes read beyond what a caller asked for
 * go into pending and are handed out first by the next Receive unless it asks to flush. The
 * attributes found at Open are saved and put back by Close, which the destructor calls.
 */
#include "camac/Serial.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

struct BaudRate {
    int rate;
    speed_t speed;
};

// Open searches this table by rate and getCommParameters by speed constant, so a rate must be
// listed here to be used or reported.
constexpr BaudRate BAUD_RATES[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {576000, B576000},
};

struct CharacterSize {
    int bits;
    tcflag_t size;
};

constexpr CharacterSize CHARACTER_SIZES[] = {{5, CS5}, {6, CS6}, {7, CS7}, {8, CS8}};

// One read takes at most 2047 bytes; what the caller's buffer cannot take is kept in pending.
constexpr int READ_BLOCK = 2047;
// Timeouts beyond this are as good as none and keep the arithmetic in range.
constexpr double LONGEST_TIMEOUT = 1e9;

} // namespace

Serial::~Serial()
{
    Close();
}

bool Serial::Open(const std::string& port, int baudrate, int databits, char parity, int stopbits, bool nonblocking,
                  bool xonxoff, bool rtscts)
{
    // The mode is stored before the open, so it holds even when the open fails.
    nonBlocking = nonblocking;
    if (isOpen())
        Close();

    // O_NOCTTY in both modes: a serial line must never become the controlling
    // terminal, or a hang-up on it would signal the whole program.
    const int flags = nonblocking ? (O_RDWR | O_EXCL | O_NOCTTY | O_NONBLOCK) : (O_RDWR | O_NOCTTY);
    // "pts/3" opens "/dev/pts/3".
    const std::string path = "/dev/" + port;
    descriptor = ::open(path.c_str(), flags);
    if (descriptor < 0) {
        std::cerr << "ERROR(Serial::Open): Error occured during the opening of the \"" << port << "\" device."
                  << std::endl;
        return false;
    }
    // Command frames written into something that is not a terminal (a file that happens
    // to lie under /dev) would be data lost or a file damaged, and no answer ever comes.
    if (tcgetattr(descriptor, &savedAttributes) != 0) {
        const int error = errno;
        ::close(descriptor);
        descriptor = -1;
        std::cerr << "ERROR(Serial::Open): the \"" << port << "\" device is not a serial line: " << std::strerror(error)
                  << std::endl;
        return false;
    }
    portName = port;
    // Starting from all zeros leaves local modes (canonical input, echo) and output processing
    // off, so the line is raw and only the flags set below apply.
    attributes = termios{};

    const BaudRate* baud = nullptr;
    for (const auto& b : BAUD_RATES)
        if (b.rate == baudrate)
            baud = &b;
    if (!baud) {
        std::cerr << "ERROR(Serial::Open): Invalid baudrate! Only 50, 75, 110, 134, 150, 200,\n"
                     "300, 600, 1200, 1800, 2400, 4800, 9600\n"
                     "19200, 38400, 57600, 115200, 230400, 460800 are allowed!\n";
        return false;
    }
    attributes.c_cflag |= baud->speed;

    const CharacterSize* size = nullptr;
    for (const auto& s : CHARACTER_SIZES)
        if (s.bits == databits)
            size = &s;
    if (!size) {
        std::cerr << "ERROR(Serial::Open): Invalid databit! Only 5, 6, 7, 8 are allowed!\n";
        return false;
    }
    attributes.c_cflag |= size->size;

    // Any value other than 1 gives two stop bits.
    if (stopbits != 1)
        attributes.c_cflag |= CSTOPB;

    switch (parity) {
    case 'N':
        attributes.c_cflag &= ~(PARENB | PARODD);
        attributes.c_iflag &= ~INPCK;
        break;
    case 'E':
        attributes.c_cflag |= PARENB;
        attributes.c_cflag &= ~PARODD;
        attributes.c_iflag |= INPCK;
        break;
    case 'O':
        attributes.c_cflag |= PARENB | PARODD;
        attributes.c_iflag |= INPCK;
        break;
    default:
        std::cerr << "ERROR(Serial::Open): Parity! Only 'N':none, 'E':even, 'O':odd are allowed!\n";
        return false;
    }

    // CLOCAL ignores the modem control lines and CREAD turns the receiver on; without CREAD
    // nothing would be received.
    attributes.c_cflag |= CLOCAL | CREAD;
    if (xonxoff)
        attributes.c_iflag |= IXON | IXOFF;
    else
        attributes.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With VMIN 0 a read returns whatever has arrived. VTIME 0 makes a non-blocking read return at
    // once; VTIME 1 lets a blocking read wait at most 0.1 s for a first byte.
    attributes.c_cc[VMIN] = 0;
    if (nonblocking) {
        attributes.c_cc[VTIME] = 0;
    } else {
        attributes.c_iflag |= IGNBRK;
        attributes.c_cc[VTIME] = 1;
    }

    // Flushing before and after the change discards bytes received under the earlier settings.
    tcflush(descriptor, TCIFLUSH);
    tcsetattr(descriptor, TCSANOW, &attributes);
    tcflush(descriptor, TCIOFLUSH);

    if (xonxoff || rtscts) {
        // Lines without modem signals (ptys, some adapters) refuse these requests;
        // they simply have no RTS to raise.
        int modem = 0;
        if (ioctl(descriptor, TIOCMGET, &modem) == 0) {
            modem |= TIOCM_RTS;
            ioctl(descriptor, TIOCMSET, &modem);
        }
        // The attributes are read back so that CRTSCTS is changed on what the driver actually
        // holds.
        tcgetattr(descriptor, &attributes);
        if (rtscts)
            attributes.c_cflag |= CRTSCTS;
        else
            attributes.c_cflag &= ~CRTSCTS;
        tcsetattr(descriptor, TCSANOW, &attributes);
        tcflush(descriptor, TCIOFLUSH);
    }
    return true;
}

bool Serial::Close()
{
    if (!isOpen())
        return true;
    tcsetattr(descriptor, TCSANOW, &savedAttributes);
    const int result = ::close(descriptor);
    descriptor = 0;
    if (result != 0) {
        std::cerr << "ERROR(Serial::Close): Closing the serial line is not successful!" << std::endl;
        return false;
    }
    return true;
}

// Returns write's count, which can be less than length; -1 when closed or for a negative length.
int Serial::Send(const unsigned char* bytes, int length)
{
    if (!isOpen()) {
        std::cerr << "ERROR(Serial::Send): The device is not open! Writing has not been done!\n";
        return -1;
    }
    if (length < 0)
        return -1;
    return static_cast<int>(::write(descriptor, bytes, static_cast<size_t>(length)));
}

// flush drops only the bytes kept in pending; discardInput also empties the driver's queue. A
// negative length counts as 0.
int Serial::Receive(unsigned char* buf, int length, bool flush)
{
    if (!isOpen()) {
        std::cerr << "ERROR(Serial::Receive): The device is not open! Writing has not been done!\n";
        return -1;
    }
    if (length < 0)
        length = 0;
    int delivered = 0;
    if (flush) {
        pending.clear();
    } else {
        while (delivered < length && !pending.empty()) {
            buf[delivered++] = pending.front();
            pending.pop_front();
        }
    }
    return nonBlocking ? receiveNonBlocking(buf, length, delivered) : receiveBlocking(buf, length, delivered);
}

void Serial::discardInput()
{
    pending.clear();
    if (isOpen())
        tcflush(descriptor, TCIFLUSH);
}

// A single read: when it does not fill buf, the partial count is returned, so a blocking receive
// can return fewer bytes after 0.1 s of silence. -3 on a read error.
int Serial::receiveBlocking(unsigned char* buf, int length, int delivered)
{
    unsigned char block[READ_BLOCK];
    const ssize_t n = ::read(descriptor, block, sizeof block);
    if (n == 0)
        return delivered;
    if (n < 0) {
        std::cerr << "ERROR(Serial::Receive): occured during the receiving!" << std::endl;
        return -3;
    }
    const int result = take(block, static_cast<int>(n), buf, length, delivered);
    return result < 0 ? delivered : result;
}

int Serial::receiveNonBlocking(unsigned char* buf, int length, int delivered)
{
    // pending alone already filled the buffer, so nothing is read.
    if (delivered >= length)
        return length;
    using Clock = std::chrono::steady_clock;
    // One deadline for all waits: together they last at most the timeout.
    std::optional<Clock::time_point> deadline;
    // Without a timeout ppoll gets a null time and waits until data arrives.
    if (timeout)
        deadline = Clock::now() + std::chrono::seconds(timeout->seconds) + std::chrono::microseconds(timeout->micros);
    unsigned char block[READ_BLOCK];
    for (;;) {
        pollfd fd{descriptor, POLLIN, 0};
        timespec remaining{};
        if (deadline) {
            // Once the deadline has passed, the remaining time is zero, so ppoll returns at once
            // and a last read still collects what has arrived.
            const auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            remaining.tv_sec = ns / 1000000000;
            remaining.tv_nsec = ns % 1000000000;
        }
        if (ppoll(&fd, 1, deadline ? &remaining : nullptr, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            std::cerr << "ERROR(Serial::Receive): occured during the calling of the select()!" << std::endl;
            return -2;
        }
        // The read runs whether or not ppoll reported data; after a timeout it fails with EAGAIN,
        // which counts as no data and ends the call with the partial count.
        ssize_t n = ::read(descriptor, block, sizeof block);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            n = 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::cerr << "ERROR(Serial::Receive): occured during the receiving!" << std::endl;
            return -3;
        }
        if (n == 0)
            return delivered;
        // A negative result means buf is not full yet; the loop waits again against the same
        // deadline.
        const int result = take(block, static_cast<int>(n), buf, length, delivered);
        if (result >= 0)
            return result;
    }
}

// Returns -1 while buf is not full; otherwise length plus the bytes now kept in pending. With
// length 4, delivered 1 and a 10-byte block, 3 bytes are copied, 7 kept, and 11 returned.
int Serial::take(const unsigned char* block, int count, unsigned char* buf, int length, int& delivered)
{
    int used = 0;
    while (delivered < length && used < count)
        buf[delivered++] = block[used++];
    if (delivered < length)
        return -1;
    pending.insert(pending.end(), block + used, block + count);
    return length + static_cast<int>(pending.size());
}

bool Serial::setTimeout(double seconds)
{
    if (std::isnan(seconds))
        return false;
    seconds = std::clamp(seconds, -LONGEST_TIMEOUT, LONGEST_TIMEOUT);
    // Zero clears a timeout that is set, so non-blocking reads wait without limit; when none is
    // set on a non-blocking line it sets a zero timeout, so reads look once and return.
    if (seconds == 0.0) {
        if (timeout) {
            timeout.reset();
            return true;
        }
        if (nonBlocking) {
            timeout = Timeout{0, 0};
            return true;
        }
    }
    if (nonBlocking) {
        const auto micros = static_cast<std::int64_t>(seconds * 1000000.0);
        // 2.5 s gives seconds 2 and micros 2500000 % 1000000 = 500000.
        timeout = Timeout{static_cast<std::int64_t>(seconds), micros % 1000000};
        return true;
    }
    // A blocking line keeps its timeout in the attributes; without a port there is
    // nowhere to keep it (and descriptor 0 would be the console).
    if (!isOpen())
        return false;
    termios current{};
    tcgetattr(descriptor, &current);
    // Tenths of a second, clamped to 1..255: 2.5 s gives 25, 30 s gives 255, i.e. 25.5 s.
    current.c_cc[VTIME] = static_cast<cc_t>(std::clamp(static_cast<int>(seconds * 10.0), 1, 255));
    tcsetattr(descriptor, TCSANOW, &current);
    tcflush(descriptor, TCIOFLUSH);
    return true;
}

double Serial::getTimeout() const
{
    // 0 both for no timeout and for a zero timeout; a blocking line's VTIME is not read here.
    if (!timeout)
        return 0.0;
    return static_cast<double>(timeout->seconds) + static_cast<double>(timeout->micros) / 1000000.0;
}

std::string Serial::getPortName() const
{
    // When closed, the error message itself is returned in place of a name.
    if (!isOpen()) {
        const std::string message = "ERROR(Serial::getPortName): The device is not open!";
        std::cerr << message << std::endl;
        return message;
    }
    return portName;
}

// Read from the attributes kept by Open, not from the driver. The baud rate is 0 when no listed
// speed matches, and the data bits are 5 when no listed size matches.
void Serial::getCommParameters(int& baudrate, int& databits, char& parity, int& stopbits) const
{
    baudrate = 0;
    const speed_t speed = attributes.c_cflag & CBAUD;
    for (const auto& b : BAUD_RATES)
        if (b.speed == speed)
            baudrate = b.rate;
    databits = 5;
    for (const auto& s : CHARACTER_SIZES)
        if (s.size == (attributes.c_cflag & CSIZE))
            databits = s.bits;
    if (!(attributes.c_cflag & PARENB))
        parity = 'N';
    else
        parity = (attributes.c_cflag & PARODD) ? 'O' : 'E';
    stopbits = (attributes.c_cflag & CSTOPB) ? 2 : 1;
}
