#include "sim/SerialCrateServer.h"

#include "platform/Pause.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace sim {

namespace {

constexpr int FRAME = 16;
constexpr unsigned char PLACEHOLDER = 0x3F;
constexpr unsigned char FILLER = 0x60;
constexpr unsigned char CHECK_BIT = 0x40;
constexpr unsigned char LEAD = 0x00;
constexpr int WRITE_REPLY_OFFSET = 10;
constexpr int READ_REPLY_OFFSET = 6;
constexpr unsigned char STATUS_ERROR = 0x01;
constexpr unsigned char STATUS_X = 0x02;
constexpr unsigned char STATUS_Q = 0x04;
constexpr std::chrono::milliseconds HANGUP_RETRY{10};

struct Speed {
    speed_t speed;
    int rate;
};
constexpr Speed SPEEDS[] = {{B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},
                            {B150, 150},       {B200, 200},       {B300, 300},       {B600, 600},
                            {B1200, 1200},     {B1800, 1800},     {B2400, 2400},     {B4800, 4800},
                            {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600},
                            {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B576000, 576000}};

bool waitReadable(int fd, std::chrono::nanoseconds limit)
{
    pollfd p{fd, POLLIN, 0};
    const timespec ts{static_cast<time_t>(limit.count() / 1000000000), static_cast<long>(limit.count() % 1000000000)};
    return ppoll(&p, 1, &ts, nullptr) > 0;
}

} // namespace

SerialCrateServer::SerialCrateServer(CrateModel& crate) : SerialCrateServer(crate, Options{}) {}

SerialCrateServer::SerialCrateServer(CrateModel& crate, Options options)
    : crate(crate), options(options), random(options.seed), trace(options.trace)
{
}

SerialCrateServer::~SerialCrateServer()
{
    stop();
    for (int fd : {slave, master, wake[0], wake[1]})
        if (fd >= 0)
            ::close(fd);
}

bool SerialCrateServer::open()
{
    if (master >= 0)
        return true;
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0)
        return false;
    char path[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, path, sizeof path) != 0 ||
        pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(master);
        master = -1;
        return false;
    }
    const std::string full = path;
    name = full.rfind("/dev/", 0) == 0 ? full.substr(5) : full;
    slave = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
        return false;
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    return true;
}

bool SerialCrateServer::start()
{
    if (master < 0 || slave < 0)
        return false;
    if (thread.joinable())
        return true;
    lastAdvance = std::chrono::steady_clock::now();
    thread = std::thread(&SerialCrateServer::run, this);
    return true;
}

void SerialCrateServer::stop()
{
    if (!thread.joinable())
        return;
    const char stopByte = 1;
    (void)!::write(wake[1], &stopByte, 1);
    thread.join();
    char drain[16];
    while (::read(wake[0], drain, sizeof drain) > 0) {
    }
}

SerialCrateServer::FrameKind SerialCrateServer::classify(const unsigned char* f)
{
    if (std::all_of(f, f + FRAME, [](unsigned char b) { return b == FILLER; }))
        return FrameKind::Space;
    if (f[1] > 0x0F || (f[2] & 0xE0) != 0x20 || (f[3] & 0xE0) != 0x20)
        return FrameKind::Invalid;
    for (int i = 13; i < FRAME; ++i)
        if (f[i] != FILLER)
            return FrameKind::Invalid;
    const unsigned function = f[2] & 0x1F;
    const bool write = function >= 16 && function <= 23;
    const int checkAt = write ? 8 : 4;
    unsigned char check = f[0] & 0x3F;
    for (int i = 1; i < checkAt; ++i) {
        if (f[i] >= CHECK_BIT)
            return FrameKind::Invalid;
        check ^= f[i];
    }
    if (f[checkAt] != check)
        return FrameKind::Invalid;
    for (int i = checkAt + 1; i < 13; ++i)
        if (f[i] != PLACEHOLDER)
            return FrameKind::Invalid;
    return write ? FrameKind::Write : FrameKind::Read;
}

void SerialCrateServer::run()
{
    std::vector<unsigned char> bytes;
    unsigned char block[4096];
    for (;;) {
        pollfd fds[2] = {{master, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        const ssize_t n = (fds[0].revents & POLLIN) ? ::read(master, block, sizeof block) : -1;
        if (n > 0) {
            bytes.insert(bytes.end(), block, block + n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            // No slave side for the moment (cannot happen while we hold one, but
            // then wait instead of spinning).
            if (waitReadable(wake[0], HANGUP_RETRY))
                return;
            continue;
        }
        std::size_t pos = 0;
        while (bytes.size() - pos >= FRAME) {
            const FrameKind kind = classify(&bytes[pos]);
            if (kind == FrameKind::Invalid) {
                if (trace)
                    dump("skip", &bytes[pos], 1);
                ++pos;
                continue;
            }
            if (trace)
                dump("rx", &bytes[pos], FRAME);
            if (kind != FrameKind::Space)
                serve(&bytes[pos], kind == FrameKind::Write);
            pos += FRAME;
        }
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(pos));
    }
}

unsigned SerialCrateServer::drawFault()
{
    const unsigned kinds = options.faults & ALL_FAULTS;
    if (options.faultRate <= 0.0 || kinds == 0)
        return 0;
    if (std::uniform_real_distribution<double>(0.0, 1.0)(random) >= options.faultRate)
        return 0;
    unsigned choices[6];
    int count = 0;
    for (unsigned bit = 1; bit <= FAULT_DUPLICATE; bit <<= 1)
        if (kinds & bit)
            choices[count++] = bit;
    ++injected;
    return choices[std::uniform_int_distribution<int>(0, count - 1)(random)];
}

void SerialCrateServer::serve(const unsigned char* frame, bool write)
{
    if (frame[0] != static_cast<unsigned char>(crate.crate()) || silent)
        return;
    if (options.commandTime.count() > 0)
        platform::Pause::sleep(options.commandTime);
    if (options.realTime) {
        const auto now = std::chrono::steady_clock::now();
        crate.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastAdvance));
        lastAdvance = now;
    }
    const unsigned a = frame[1] & 0x0F;
    const unsigned f = frame[2] & 0x1F;
    const unsigned n = frame[3] & 0x1F;
    std::uint32_t data = 0;
    if (write)
        data = (std::uint32_t(frame[4]) << 18) | (std::uint32_t(frame[5]) << 12) | (std::uint32_t(frame[6]) << 6) |
               frame[7];
    const CamacAnswer answer = crate.execute(n, a, f, data);
    ++served;

    // Reads (F0 to F7) answer with data; writes and controls with the status only.
    const bool withData = !write && f < 8;
    const int length = withData ? 7 : 3;
    unsigned char reply[FRAME];
    std::memcpy(reply, frame, FRAME);
    unsigned char* r = reply + (write ? WRITE_REPLY_OFFSET : READ_REPLY_OFFSET);
    r[0] = LEAD;
    r[1] = (answer.x ? STATUS_X : 0) | (answer.q ? STATUS_Q : 0);
    if (withData) {
        r[2] = (answer.data >> 18) & 0x3F;
        r[3] = (answer.data >> 12) & 0x3F;
        r[4] = (answer.data >> 6) & 0x3F;
        r[5] = answer.data & 0x3F;
    }
    const unsigned fault = drawFault();
    if (fault == FAULT_ERROR_BIT)
        r[1] |= STATUS_ERROR;
    unsigned char check = CHECK_BIT;
    for (int i = 0; i < length - 1; ++i)
        check ^= r[i];
    r[length - 1] = fault == FAULT_BAD_CHECK ? check ^ 0x01 : check;
    if (fault == FAULT_NO_REPLY)
        return;
    std::string out;
    out.swap(heldBack);
    if (fault == FAULT_LATE) {
        heldBack.assign(reinterpret_cast<const char*>(reply), FRAME);
        if (!out.empty())
            send(out);
        return;
    }
    if (fault == FAULT_NOISE)
        addNoise(out, reply);
    out.append(reinterpret_cast<const char*>(reply), FRAME);
    if (fault == FAULT_DUPLICATE)
        out.append(reinterpret_cast<const char*>(reply), FRAME);
    if (options.lineTime) {
        // The frame came in and its echo goes out at the line's pace.
        const auto delay = charTime() * static_cast<long>(FRAME + out.size());
        if (waitReadable(wake[0], delay))
            return;
    }
    if (trace)
        dump("tx", reinterpret_cast<const unsigned char*>(out.data()), out.size());
    send(out);
}

void SerialCrateServer::addNoise(std::string& out, const unsigned char* reply)
{
    const auto crateByte = static_cast<unsigned char>(crate.crate());
    std::uniform_int_distribution<int> count(1, 12), value(0, 0x7F), kind(0, 2);
    // Noise that holds the crate byte followed by the frame's A, F and N bytes (alone
    // or together with the start of the echo) could pass for an echo: that would be a
    // wrong answer, not noise. Such draws are drawn again.
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string noise;
        const int n = count(random);
        for (int i = 0; i < n; ++i)
            noise.push_back(static_cast<char>(kind(random) == 0 ? crateByte : value(random)));
        const std::string line = noise + std::string(reinterpret_cast<const char*>(reply), 4);
        bool echoLike = false;
        for (int i = 0; i < n && !echoLike; ++i)
            echoLike =
                static_cast<unsigned char>(line[i]) == crateByte && std::memcmp(line.data() + i + 1, reply + 1, 3) == 0;
        if (!echoLike) {
            out += noise;
            return;
        }
    }
}

void SerialCrateServer::send(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // nobody reads the slave: the rest is lost, as on a line
        done += static_cast<std::size_t>(n);
    }
}

std::chrono::nanoseconds SerialCrateServer::charTime() const
{
    termios t{};
    if (tcgetattr(master, &t) != 0)
        return {};
    int rate = 0;
    for (const auto& s : SPEEDS)
        if (s.speed == (t.c_cflag & CBAUD))
            rate = s.rate;
    if (rate == 0)
        return {};
    static constexpr struct {
        tcflag_t size;
        int bits;
    } SIZES[] = {{CS5, 5}, {CS6, 6}, {CS7, 7}, {CS8, 8}};
    int bits = 1; // start bit
    for (const auto& s : SIZES)
        if ((t.c_cflag & CSIZE) == s.size)
            bits += s.bits;
    bits += (t.c_cflag & PARENB) ? 1 : 0;
    bits += (t.c_cflag & CSTOPB) ? 2 : 1;
    return std::chrono::nanoseconds(1000000000LL * bits / rate);
}

void SerialCrateServer::dump(const char* direction, const unsigned char* bytes, std::size_t count) const
{
    std::string line = "serial crate " + std::to_string(crate.crate()) + " " + direction + ":";
    char hex[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
        line += hex;
    }
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

} // namespace sim
