#include "sim/KD48PServer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned char READ_HOLDING = 3, READ_INPUT = 4, WRITE_SINGLE = 6;
constexpr unsigned char EXCEPTION_FLAG = 0x80;
constexpr unsigned char BROADCAST = 0;
constexpr std::size_t SHORTEST_FRAME = 4;
// Incomplete bytes are dropped after this much silence (or 3.5 characters, if longer).
constexpr std::chrono::milliseconds QUIET_FLOOR{10};

struct Speed {
    speed_t speed;
    int rate;
};
constexpr Speed SPEEDS[] = {{B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},
                            {B150, 150},       {B200, 200},       {B300, 300},       {B600, 600},
                            {B1200, 1200},     {B1800, 1800},     {B2400, 2400},     {B4800, 4800},
                            {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600},
                            {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B576000, 576000}};

void appendCrc(std::vector<unsigned char>& frame)
{
    const std::uint16_t sum = KD48PServer::crc16(frame.data(), frame.size());
    frame.push_back(static_cast<unsigned char>(sum & 0xFF));
    frame.push_back(static_cast<unsigned char>(sum >> 8));
}

// Waits for a byte on fd until the deadline; true when one came.
bool readableBefore(int fd, Clock::time_point deadline)
{
    const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd p{fd, POLLIN, 0};
    return ppoll(&p, 1, &ts, nullptr) > 0;
}

} // namespace

std::uint16_t KD48PServer::crc16(const unsigned char* bytes, std::size_t count)
{
    std::uint16_t sum = 0xFFFF;
    for (std::size_t i = 0; i < count; ++i) {
        sum ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            sum = (sum & 1) ? static_cast<std::uint16_t>((sum >> 1) ^ 0xA001) : static_cast<std::uint16_t>(sum >> 1);
    }
    return sum;
}

KD48PServer::KD48PServer(KD48PModel& model) : KD48PServer(model, Options{}) {}

KD48PServer::KD48PServer(KD48PModel& model, Options options)
    : model(model), options(options), trace(options.trace), random(options.seed)
{
}

KD48PServer::~KD48PServer()
{
    stop();
    for (int fd : {slave, master, wake[0], wake[1]})
        if (fd >= 0)
            ::close(fd);
}

bool KD48PServer::open()
{
    if (master >= 0)
        return slave >= 0;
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

bool KD48PServer::start()
{
    if (master < 0 || slave < 0)
        return false;
    if (thread.joinable())
        return true;
    lastAdvance = Clock::now();
    thread = std::thread(&KD48PServer::run, this);
    return true;
}

void KD48PServer::stop()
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

void KD48PServer::setFault(Fault fault, unsigned char exceptionCode)
{
    std::lock_guard<std::mutex> lock(faultMutex);
    standing = {fault, exceptionCode};
}

void KD48PServer::failNext(unsigned char function, std::uint16_t address, Fault fault, unsigned char exceptionCode,
                           int times)
{
    std::lock_guard<std::mutex> lock(faultMutex);
    if (times > 0)
        targeted.push_back({function, address, {fault, exceptionCode}, times});
}

KD48PServer::Planned KD48PServer::plan(unsigned char function, std::uint16_t address)
{
    std::lock_guard<std::mutex> lock(faultMutex);
    for (auto it = targeted.begin(); it != targeted.end(); ++it) {
        if (it->function != function || it->address != address)
            continue;
        const Planned planned = it->planned;
        if (--it->times == 0)
            targeted.erase(it);
        ++injected;
        return planned;
    }
    if (standing.fault != Fault::None) {
        ++injected;
        return standing;
    }
    if (options.faultRate > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(random) < options.faultRate) {
        static constexpr Fault KINDS[] = {Fault::Silence, Fault::BadCrc, Fault::Exception, Fault::WrongAddress};
        ++injected;
        return {KINDS[std::uniform_int_distribution<int>(0, 3)(random)], 4};
    }
    return {Fault::None, 0};
}

std::size_t KD48PServer::frameLength(const std::vector<unsigned char>& bytes)
{
    if (bytes.size() < 2)
        return 0;
    switch (bytes[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
        return 8;
    case 15:
    case 16:
        return bytes.size() < 7 ? 0 : 9 + std::size_t(bytes[6]);
    default:
        return 0; // ends with the silence after it
    }
}

void KD48PServer::run()
{
    std::vector<unsigned char> bytes;
    Clock::time_point arrival{}, last{};
    unsigned char block[512];
    for (;;) {
        const auto quiet = std::max<Clock::duration>(QUIET_FLOOR, charTime() * 7 / 2);
        int wait = -1;
        if (!bytes.empty()) {
            const auto left = last + quiet - Clock::now();
            wait = static_cast<int>(std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
        pollfd fds[2] = {{master, POLLIN, 0}, {wake[0], POLLIN, 0}};
        const int ready = poll(fds, 2, wait);
        if (ready < 0 && errno != EINTR)
            return;
        if (ready > 0 && fds[1].revents)
            return;
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            const ssize_t n = ::read(master, block, sizeof block);
            if (n > 0) {
                if (bytes.empty())
                    arrival = Clock::now();
                last = Clock::now();
                bytes.insert(bytes.end(), block, block + n);
            }
        } else if (ready > 0) {
            // No slave side for the moment (cannot happen while we hold one).
            if (readableBefore(wake[0], Clock::now() + QUIET_FLOOR))
                return;
            continue;
        } else if (!bytes.empty() && Clock::now() - last >= quiet) {
            // Silence ends a frame of a function whose length we do not know; anything
            // else still incomplete is a broken frame.
            if (frameLength(bytes) == 0 && bytes.size() >= SHORTEST_FRAME)
                serve(bytes, arrival);
            else if (trace)
                dump("drop", bytes.data(), bytes.size());
            bytes.clear();
            continue;
        }
        for (std::size_t length = frameLength(bytes); length > 0 && bytes.size() >= length;
             length = frameLength(bytes)) {
            const std::vector<unsigned char> request(bytes.begin(), bytes.begin() + static_cast<long>(length));
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(length));
            serve(request, arrival);
        }
    }
}

void KD48PServer::serve(const std::vector<unsigned char>& request, Clock::time_point arrival)
{
    if (trace)
        dump("rx", request.data(), request.size());
    const std::size_t n = request.size();
    const std::uint16_t sum = crc16(request.data(), n - 2);
    if (request[n - 2] != (sum & 0xFF) || request[n - 1] != (sum >> 8))
        return; // a slave ignores what it cannot trust
    const std::uint8_t own = model.slaveAddress();
    if (request[0] != own && request[0] != BROADCAST)
        return;
    ++received;
    if (options.realTime) {
        const auto now = Clock::now();
        model.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastAdvance));
        lastAdvance = now;
    }
    const std::uint16_t address = static_cast<std::uint16_t>(request[2] << 8 | request[3]);
    const Planned planned = plan(request[1], address);
    if (planned.fault == Fault::Silence)
        return;
    std::vector<unsigned char> reply;
    if (planned.fault == Fault::Exception) {
        reply = {request[0], static_cast<unsigned char>(request[1] | EXCEPTION_FLAG), planned.code};
        appendCrc(reply);
    } else {
        reply = answer(request);
    }
    ++served;
    if (request[0] == BROADCAST)
        return;
    if (planned.fault == Fault::BadCrc) {
        reply.back() ^= 0x5A;
    } else if (planned.fault == Fault::WrongAddress) {
        reply[0] = static_cast<unsigned char>(own % 247 + 1);
        reply.resize(reply.size() - 2);
        appendCrc(reply);
    }
    if (options.lineTime) {
        // The request took its time on the line, then the reply takes its own.
        const auto tc = charTime();
        const auto sendAt =
            std::max(arrival + tc * static_cast<long>(n), Clock::now()) + tc * static_cast<long>(reply.size());
        if (readableBefore(wake[0], sendAt))
            return;
    }
    if (trace)
        dump("tx", reply.data(), reply.size());
    send(reply);
}

std::vector<unsigned char> KD48PServer::answer(const std::vector<unsigned char>& request)
{
    const unsigned char function = request[1];
    const std::uint16_t address = static_cast<std::uint16_t>(request[2] << 8 | request[3]);
    const std::uint16_t word = static_cast<std::uint16_t>(request[4] << 8 | request[5]);
    std::vector<unsigned char> reply = {request[0], function};
    unsigned char code = KD48PModel::ILLEGAL_FUNCTION;
    if ((function == READ_HOLDING || function == READ_INPUT) && request[0] != BROADCAST) {
        std::uint16_t values[256];
        code = word > 125 ? KD48PModel::ILLEGAL_VALUE : model.read(address, word, values);
        if (code == 0) {
            reply.push_back(static_cast<unsigned char>(2 * word));
            for (unsigned i = 0; i < word; ++i) {
                reply.push_back(static_cast<unsigned char>(values[i] >> 8));
                reply.push_back(static_cast<unsigned char>(values[i] & 0xFF));
            }
        }
    } else if (function == WRITE_SINGLE && request.size() == 8) {
        code = model.write(address, word);
        if (code == 0)
            reply.assign(request.begin(), request.begin() + 6);
    }
    if (code != 0)
        reply = {request[0], static_cast<unsigned char>(function | EXCEPTION_FLAG), code};
    appendCrc(reply);
    return reply;
}

void KD48PServer::send(const std::vector<unsigned char>& reply)
{
    std::size_t done = 0;
    while (done < reply.size()) {
        const ssize_t n = ::write(master, reply.data() + done, reply.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // nobody reads the slave: the rest is lost, as on a line
        done += static_cast<std::size_t>(n);
    }
}

std::chrono::nanoseconds KD48PServer::charTime() const
{
    termios t{};
    if (tcgetattr(master, &t) != 0)
        return {};
    int rate = 0;
    for (const auto& s : SPEEDS)
        if (s.speed == cfgetospeed(&t))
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

void KD48PServer::dump(const char* direction, const unsigned char* bytes, std::size_t count) const
{
    std::string line = "kd48p " + std::string(direction) + ":";
    char hex[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
        line += hex;
    }
    if (count >= 4 && bytes[1] < EXCEPTION_FLAG) {
        const auto named = KD48PModel::name(static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]));
        if (!named.empty() && std::string(direction) == "rx")
            line += "  (" + named + ")";
    }
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

} // namespace sim
