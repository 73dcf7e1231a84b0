/*
 * Runs an emulated serial device on the master side of a pseudo-terminal. open() creates the pty,
 * the wake pipe and a raw-mode slave descriptor that the peer keeps. start() launches run() on its
 * own thread, which waits with ppoll on the master and the wake pipe, with a timeout taken from
 * due(). Bytes read go to arrived(), and tick() follows each wake-up. stop() sets the stopping
 * flag, writes to the pipe and joins. send(), stoppedBefore() and wake() share that pipe, so a
 * pending stop interrupts any wait.
 */
#include "sim/PtyPeer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr std::chrono::milliseconds HANGUP_RETRY{10};
constexpr std::chrono::milliseconds WRITE_RETRY{5};

struct Speed {
    speed_t speed;
    int rate;
};
// Maps termios speed constants to bits per second for charTime(); a speed missing here gives a
// character time of zero.
constexpr Speed SPEEDS[] = {{B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},
                            {B150, 150},       {B200, 200},       {B300, 300},       {B600, 600},
                            {B1200, 1200},     {B1800, 1800},     {B2400, 2400},     {B4800, 4800},
                            {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600},
                            {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B576000, 576000}};

// Clamps a past deadline to zero, so ppoll gets a non-negative timeout and returns at once.
timespec timeUntil(PtyPeer::Clock::time_point deadline)
{
    const auto left = std::max(PtyPeer::Clock::duration::zero(), deadline - PtyPeer::Clock::now());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

} // namespace

PtyPeer::PtyPeer(std::string device, bool trace) : trace(trace), device(std::move(device)) {}

PtyPeer::~PtyPeer()
{
    stop();
    // Closes every descriptor that open() managed to create; any still at -1 is skipped.
    for (int fd : {slave, master, wakePipe[0], wakePipe[1]})
        if (fd >= 0)
            ::close(fd);
}

bool PtyPeer::open()
{
    // A second open() creates nothing; it reports whether the first one also got its slave.
    if (master >= 0)
        return slave >= 0;
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0)
        return false;
    char path[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, path, sizeof path) != 0 ||
        pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(master);
        master = -1;
        return false;
    }
    const std::string full = path;
    // Strips a leading "/dev/", so "/dev/pts/3" becomes "pts/3", which slavePath() prefixes again.
    name = full.rfind("/dev/", 0) == 0 ? full.substr(5) : full;
    slave = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
        return false;
    // Raw mode on the held slave sets no echo and no line editing as the starting state of the
    // line.
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    return true;
}

bool PtyPeer::start()
{
    if (master < 0 || slave < 0)
        return false;
    if (thread.joinable())
        return true;
    // The flag is reset so a peer can be started again after stop().
    stopping = false;
    starting();
    thread = std::thread(&PtyPeer::run, this);
    return true;
}

void PtyPeer::stop()
{
    if (!thread.joinable())
        return;
    stopping = true;
    wake();
    thread.join();
    // Drained after the join, so a wake byte left by stop() does not cut short the next run's
    // first poll.
    drainWake();
}

void PtyPeer::wake()
{
    const char byte = 1;
    // The write may fail on a full non-blocking pipe; one unread byte is enough to wake the
    // thread.
    if (wakePipe[1] >= 0)
        (void)!::write(wakePipe[1], &byte, 1);
}

void PtyPeer::drainWake()
{
    char drain[16];
    // Reads until the non-blocking pipe is empty, which collapses many wake() calls into one
    // wake-up.
    while (::read(wakePipe[0], drain, sizeof drain) > 0) {
    }
}

void PtyPeer::run()
{
    unsigned char block[4096];
    while (!stopping) {
        const Clock::time_point deadline = due();
        timespec left{};
        if (deadline != Clock::time_point::max())
            left = timeUntil(deadline);
        pollfd fds[2] = {{master, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        // A null timeout lets ppoll wait with no limit when due() returns max(). EINTR is treated
        // like a timeout and goes on to tick().
        const int ready = ppoll(fds, 2, deadline == Clock::time_point::max() ? nullptr : &left, nullptr);
        if (ready < 0 && errno != EINTR)
            return;
        // The pipe is drained before the flag is read, so a stop() that wrote after the drain is
        // still seen at the check below.
        if (ready > 0 && fds[1].revents)
            drainWake();
        if (stopping)
            return;
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            const ssize_t n = ::read(master, block, sizeof block);
            if (n > 0)
                arrived(block, static_cast<std::size_t>(n));
        } else if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR))) {
            // No slave side for the moment: cannot happen while we hold one, but then
            // wait instead of spinning.
            if (stoppedBefore(Clock::now() + HANGUP_RETRY))
                return;
        }
        if (stopping)
            return;
        // Reached on data, on timeout, on wake() and on EINTR alike, so tick() must tolerate being
        // called with nothing due.
        tick();
    }
}

bool PtyPeer::stoppedBefore(Clock::time_point deadline)
{
    // Loops because ppoll can return early on a wake byte or a signal; only the deadline or
    // stopping ends the wait.
    for (;;) {
        if (stopping)
            return true;
        if (Clock::now() >= deadline)
            return false;
        pollfd p{wakePipe[0], POLLIN, 0};
        const timespec left = timeUntil(deadline);
        if (ppoll(&p, 1, &left, nullptr) > 0)
            drainWake();
    }
}

void PtyPeer::send(const void* bytes, std::size_t count, WhenFull whenFull)
{
    const auto* data = static_cast<const unsigned char*>(bytes);
    std::size_t done = 0;
    while (done < count) {
        // Writes can be partial on the non-blocking master; done counts the bytes taken so far.
        const ssize_t n = ::write(master, data + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Lose drops the rest on a full buffer. Any error other than EAGAIN ends the send in both
        // modes.
        if (whenFull == WhenFull::Lose || n == 0 || errno != EAGAIN)
            return;
        // The line is full until the program reads: wait, but not past stop().
        pollfd fds[2] = {{master, POLLOUT, 0}, {wakePipe[0], POLLIN, 0}};
        // Polls for space for at most 5 ms, then checks stopping again before retrying the write.
        const timespec retry{0, std::chrono::nanoseconds(WRITE_RETRY).count()};
        if (ppoll(fds, 2, &retry, nullptr) > 0 && fds[1].revents)
            drainWake();
        if (stopping)
            return;
    }
}

speed_t PtyPeer::lineSpeed() const
{
    termios t{};
    // An unreadable line reports B0, the hang-up speed.
    if (tcgetattr(master, &t) != 0)
        return B0;
    return cfgetospeed(&t);
}

std::chrono::nanoseconds PtyPeer::charTime() const
{
    termios t{};
    if (tcgetattr(master, &t) != 0)
        return {};
    // If several entries held the same speed constant, the last one would win; rate 0 means the
    // speed is not in the table.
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
    // Frame length in bits: start, data, optional parity, stop. At 9600 baud, CS8, no parity and
    // one stop bit this is 10 bits, giving 1000000000*10/9600 = 1041666 ns.
    int bits = 1; // start bit
    for (const auto& s : SIZES)
        if ((t.c_cflag & CSIZE) == s.size)
            bits += s.bits;
    bits += (t.c_cflag & PARENB) ? 1 : 0;
    bits += (t.c_cflag & CSTOPB) ? 2 : 1;
    return std::chrono::nanoseconds(1000000000LL * bits / rate);
}

void PtyPeer::dump(const char* direction, const void* bytes, std::size_t count, const std::string& note) const
{
    const auto* data = static_cast<const unsigned char*>(bytes);
    std::string line = device + " " + direction + ":";
    char hex[4];
    for (std::size_t i = 0; i < count; ++i) {
        // Three characters plus the terminator fit hex[4] exactly, because each value is one byte.
        std::snprintf(hex, sizeof hex, " %02X", data[i]);
        line += hex;
    }
    line += note;
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

} // namespace sim
