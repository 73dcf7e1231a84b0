#include "sim/LinePeer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace sim {

namespace {
constexpr char CR = '\r';
constexpr std::chrono::milliseconds WRITE_RETRY{5};
constexpr char STOP = 1;
constexpr char POKE = 2;
} // namespace

LinePeer::LinePeer(std::string device, Options options)
    : device(std::move(device)), options(options), random(options.seed), trace(options.trace)
{
}

LinePeer::~LinePeer()
{
    stop();
    for (int fd : {slave, master, wake[0], wake[1]})
        if (fd >= 0)
            ::close(fd);
}

bool LinePeer::open()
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

bool LinePeer::start()
{
    if (master < 0 || slave < 0)
        return false;
    if (!thread.joinable())
        thread = std::thread(&LinePeer::run, this);
    return true;
}

void LinePeer::stop()
{
    if (!thread.joinable())
        return;
    (void)!::write(wake[1], &STOP, 1);
    thread.join();
    char drain[16];
    while (::read(wake[0], drain, sizeof drain) > 0) {
    }
}

void LinePeer::failNext(const std::string& command, Fault fault, int times)
{
    std::lock_guard<std::mutex> lock(state);
    aimed[command] = {fault, times};
}

void LinePeer::poke()
{
    if (wake[1] >= 0)
        (void)!::write(wake[1], &POKE, 1);
}

std::vector<std::string> LinePeer::requests() const
{
    std::lock_guard<std::mutex> lock(state);
    return received;
}

void LinePeer::run()
{
    std::string pending;
    char block[4096];
    auto nextIdle = std::chrono::steady_clock::now();
    for (;;) {
        int waitMs = -1;
        if (nextIdle != std::chrono::steady_clock::time_point::max()) {
            const auto left = nextIdle - std::chrono::steady_clock::now();
            waitMs =
                static_cast<int>(std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
        pollfd fds[2] = {{master, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (poll(fds, 2, waitMs) < 0 && errno != EINTR)
            return;
        if (fds[1].revents) {
            char signal[16];
            const ssize_t n = ::read(wake[0], signal, sizeof signal);
            if (n <= 0 || std::find(signal, signal + n, STOP) != signal + n)
                return;
            nextIdle = std::chrono::steady_clock::now();
        }
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(master, block, sizeof block);
            if (n > 0) {
                termios t{};
                tcgetattr(master, &t);
                // Bytes at another speed than the device's arrive as noise: it drops them.
                if (lineMatches(t.c_cflag & CBAUD)) {
                    pending.append(block, static_cast<std::size_t>(n));
                } else {
                    if (trace)
                        dump("noise", std::string(block, static_cast<std::size_t>(n)));
                    pending.clear();
                }
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            // Cannot happen while we hold a slave; wait instead of spinning.
            pollfd w{wake[0], POLLIN, 0};
            if (poll(&w, 1, 10) > 0)
                return;
        }
        std::size_t end;
        while ((end = pending.find(CR)) != std::string::npos) {
            const std::string request = pending.substr(0, end);
            pending.erase(0, end + 1);
            handle(request);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextIdle) {
            std::chrono::nanoseconds next{};
            std::string out;
            {
                std::lock_guard<std::mutex> lock(state);
                out = idle(next);
            }
            if (!out.empty() && !silent) {
                if (trace)
                    dump("print", out);
                send(out);
            }
            nextIdle = next.count() > 0 ? now + next : std::chrono::steady_clock::time_point::max();
        }
    }
}

void LinePeer::handle(const std::string& request)
{
    if (trace)
        dump("rx", request + CR);
    std::optional<std::string> reply;
    unsigned fault = 0;
    bool isAimed = false;
    {
        std::lock_guard<std::mutex> lock(state);
        received.push_back(request);
        if (silent)
            return;
        reply = answer(request);
        if (!reply)
            return;
        const std::string command = commandOf(request);
        auto it = aimed.find(command);
        if (it != aimed.end()) {
            fault = it->second.first;
            isAimed = true;
            if (--it->second.second <= 0)
                aimed.erase(it);
        } else {
            fault = drawFault(command);
        }
    }
    if (fault)
        ++injected;
    const std::string out = fault ? spoil(*reply, request, fault, isAimed) : *reply;
    if (out.empty())
        return;
    if (trace)
        dump("tx", out);
    send(out);
}

unsigned LinePeer::drawFault(const std::string&)
{
    const unsigned kinds = options.faults & ALL_FAULTS;
    if (options.faultRate <= 0.0 || kinds == 0)
        return 0;
    if (std::uniform_real_distribution<double>(0.0, 1.0)(random) >= options.faultRate)
        return 0;
    unsigned choices[4];
    int count = 0;
    for (unsigned bit = 1; bit <= 8; bit <<= 1)
        if (kinds & bit)
            choices[count++] = bit;
    return choices[std::uniform_int_distribution<int>(0, count - 1)(random)];
}

std::string LinePeer::spoil(const std::string& reply, const std::string& request, unsigned fault, bool isAimed)
{
    switch (fault) {
    case FAULT_NO_REPLY:
        return {};
    case FAULT_SHORT:
        return reply.substr(0, std::max<std::size_t>(1, (reply.size() - 1) / 2));
    case FAULT_GARBLED: {
        if (reply.size() < 2)
            return reply;
        std::size_t at = (reply.size() - 1) / 2;
        if (!isAimed) {
            std::lock_guard<std::mutex> lock(state);
            at = std::uniform_int_distribution<std::size_t>(0, reply.size() - 2)(random);
        }
        std::string out = reply;
        out[at] = '#';
        return out;
    }
    case FAULT_NEGATIVE: {
        std::lock_guard<std::mutex> lock(state);
        return refusal(request);
    }
    default:
        return reply;
    }
}

void LinePeer::send(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return;
        // The line is full until the program reads: wait, but not past stop().
        pollfd fds[2] = {{master, POLLOUT, 0}, {wake[0], POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(WRITE_RETRY.count())) > 0 && fds[1].revents)
            return;
    }
}

void LinePeer::dump(const char* direction, const std::string& bytes) const
{
    std::string line = device + " " + direction + ":";
    char hex[4];
    for (unsigned char c : bytes) {
        std::snprintf(hex, sizeof hex, " %02X", c);
        line += hex;
    }
    line += "  \"";
    for (unsigned char c : bytes)
        line += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    line += "\"\n";
    std::fputs(line.c_str(), stderr);
}

} // namespace sim
