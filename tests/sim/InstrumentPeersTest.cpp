// The pyrometer and the logger models on the wire, spoken to byte by byte.
#include "sim/LoggerPeer.h"
#include "sim/PyrometerPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// The program's end of an instrument's line, at a chosen speed.
class Line {
public:
    Line(const std::string& path, speed_t speed)
    {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        cfsetspeed(&t, speed);
        tcsetattr(fd, TCSANOW, &t);
    }
    ~Line() { ::close(fd); }
    // Sends the request and waits for the reply up to its end (as long as a loaded
    // machine may need), then takes what follows until the line is quiet, so that a
    // byte too many shows.
    std::string ask(const std::string& request, const std::string& end = "\r")
    {
        return exchange(request, [&](const std::string& r) { return r.ends_with(end); }, 60);
    }
    // For a request that gets no answer: what comes until the line is quiet. A late
    // answer shows in the next exchange.
    std::string unanswered(const std::string& request) { return exchange(request, {}, 60); }
    // What the instrument sends of its own accord, until `lines` lines came.
    std::string printed(long lines)
    {
        return exchange("", [&](const std::string& r) { return std::count(r.begin(), r.end(), '\r') >= lines; }, 0);
    }

private:
    std::string exchange(const std::string& request, const std::function<bool(const std::string&)>& complete,
                         int quietMs)
    {
        EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        using Clock = std::chrono::steady_clock;
        std::string reply;
        const auto patience = Clock::now() + std::chrono::seconds(10);
        while (complete && !complete(reply)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(patience - Clock::now()).count();
            if (left <= 0 || !take(reply, static_cast<int>(left)))
                break;
        }
        // A printing logger is never quiet: the tail lasts at most a second.
        const auto end = Clock::now() + std::chrono::seconds(1);
        while (quietMs > 0 && Clock::now() < end && take(reply, quietMs)) {
        }
        return reply;
    }
    bool take(std::string& reply, int waitMs)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0)
            return false;
        char block[4096];
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n <= 0)
            return false;
        reply.append(block, static_cast<std::size_t>(n));
        return true;
    }

public:
    int fd = -1;
};

TEST(PyrometerPeer, AnswersItsAddressAtItsSpeed)
{
    sim::PyrometerPeer peer;
    ASSERT_TRUE(peer.open() && peer.start());
    Line line(peer.slavePath(), B9600);
    EXPECT_EQ(line.ask("01ms\r"), "08500\r");
    EXPECT_EQ(line.unanswered("02ms\r"), "") << "another instrument's address";
    EXPECT_EQ(line.ask("01xx\r"), "no\r");
    EXPECT_EQ(line.ask("01ek\r"), "0850008425\r");
    EXPECT_EQ(line.ask("01pa\r"), "000003401301000\r");
    EXPECT_EQ(line.ask("01em0040\r"), "no\r") << "emissivity below 0.05";
    EXPECT_EQ(line.ask("01em0950\r"), "ok\r");
    EXPECT_EQ(line.ask("01pa\r").substr(0, 2), "95");
    EXPECT_EQ(line.unanswered("01br4\r"), "") << "the speed changes without an answer";
    EXPECT_EQ(line.unanswered("01ms\r"), "") << "9600 is noise now";
    Line fast(peer.slavePath(), B19200);
    EXPECT_EQ(fast.ask("01ms\r"), "08500\r");

    peer.failNext("ms", sim::LinePeer::FAULT_NEGATIVE);
    EXPECT_EQ(fast.ask("01ms\r"), "no   \r") << "a refusal as long as the answer";
    peer.failNext("ms", sim::LinePeer::FAULT_SHORT);
    EXPECT_EQ(fast.ask("01ms\r", "08"), "08");
    EXPECT_EQ(fast.ask("01ms\r"), "08500\r") << "one fault only";
}

TEST(LoggerPeer, AcknowledgesPrintsAndLists)
{
    sim::LoggerPeer::Settings settings;
    settings.printPeriod = std::chrono::milliseconds(40);
    sim::LoggerPeer peer(settings);
    ASSERT_TRUE(peer.open() && peer.start());
    Line slow(peer.slavePath(), B9600);
    EXPECT_EQ(slow.unanswered("S0\r"), "") << "only at 576000 baud";
    Line line(peer.slavePath(), B576000);
    EXPECT_EQ(line.ask("S0\r"), "       21.50        4.20\r");
    EXPECT_EQ(line.ask("RP\r"), "&0412\r");
    EXPECT_EQ(line.ask("XY\r"), "?\r");
    EXPECT_EQ(line.ask("WAE\r"), "?\r") << "no interval code E";
    EXPECT_EQ(line.ask("T212345678901234567\r"), "?\r") << "user code longer than 16";
    EXPECT_EQ(line.ask("P0\r"), "&\r");
    EXPECT_FALSE(peer.pressPrintKey()) << "keyboard locked";
    EXPECT_EQ(line.ask("P1\r"), "&\r");
    ASSERT_TRUE(peer.pressPrintKey());
    const std::string printed = line.printed(2);
    EXPECT_GE(printed.size(), 2 * 25u);
    EXPECT_EQ(printed.substr(0, 25), "       21.50        4.20\r");
    const std::string stopped = line.ask("K0\r", "&\r");
    ASSERT_GE(stopped.size(), 2u);
    EXPECT_EQ(stopped.substr(stopped.size() - 2), "&\r") << "after any reading on its way";
    EXPECT_FALSE(peer.snapshot().printing);

    const std::string listing = line.ask("LD\r", "END\r");
    EXPECT_EQ(listing.rfind("LOG 0120", 0), 0u);
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\r'), 122);
    EXPECT_EQ(line.ask("LE\r"), "&\r");
    EXPECT_EQ(line.ask("LN\r"), "&1024\r");
}

} // namespace
