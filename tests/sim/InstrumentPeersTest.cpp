// The pyrometer and the logger models on the wire, spoken to byte by byte.
#include "sim/LoggerPeer.h"
#include "sim/PyrometerPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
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
    // Sends the request and collects what comes back until the line is quiet (or for
    // at most a second, as a printing logger is never quiet).
    std::string ask(const std::string& request, int quietMs = 60)
    {
        EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        std::string reply;
        pollfd p{fd, POLLIN, 0};
        char block[4096];
        while (std::chrono::steady_clock::now() < end && poll(&p, 1, quietMs) > 0) {
            const ssize_t n = ::read(fd, block, sizeof block);
            if (n <= 0)
                break;
            reply.append(block, static_cast<std::size_t>(n));
        }
        return reply;
    }
    int fd = -1;
};

TEST(PyrometerPeer, AnswersItsAddressAtItsSpeed)
{
    sim::PyrometerPeer peer;
    ASSERT_TRUE(peer.open() && peer.start());
    Line line(peer.slavePath(), B9600);
    EXPECT_EQ(line.ask("01ms\r"), "08500\r");
    EXPECT_EQ(line.ask("02ms\r"), "") << "another instrument's address";
    EXPECT_EQ(line.ask("01xx\r"), "no\r");
    EXPECT_EQ(line.ask("01ek\r"), "0850008425\r");
    EXPECT_EQ(line.ask("01pa\r"), "000003401301000\r");
    EXPECT_EQ(line.ask("01em0040\r"), "no\r") << "emissivity below 0.05";
    EXPECT_EQ(line.ask("01em0950\r"), "ok\r");
    EXPECT_EQ(line.ask("01pa\r").substr(0, 2), "95");
    EXPECT_EQ(line.ask("01br4\r"), "") << "the speed changes without an answer";
    EXPECT_EQ(line.ask("01ms\r"), "") << "9600 is noise now";
    Line fast(peer.slavePath(), B19200);
    EXPECT_EQ(fast.ask("01ms\r"), "08500\r");

    peer.failNext("ms", sim::LinePeer::FAULT_NEGATIVE);
    EXPECT_EQ(fast.ask("01ms\r"), "no   \r") << "a refusal as long as the answer";
    peer.failNext("ms", sim::LinePeer::FAULT_SHORT);
    EXPECT_EQ(fast.ask("01ms\r"), "08");
    EXPECT_EQ(fast.ask("01ms\r"), "08500\r") << "one fault only";
}

TEST(LoggerPeer, AcknowledgesPrintsAndLists)
{
    sim::LoggerPeer::Settings settings;
    settings.printPeriod = std::chrono::milliseconds(40);
    sim::LoggerPeer peer(settings);
    ASSERT_TRUE(peer.open() && peer.start());
    Line slow(peer.slavePath(), B9600);
    EXPECT_EQ(slow.ask("S0\r"), "") << "only at 576000 baud";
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
    const std::string printed = line.ask("", 120);
    EXPECT_GE(printed.size(), 2 * 25u);
    EXPECT_EQ(printed.substr(0, 25), "       21.50        4.20\r");
    const std::string stopped = line.ask("K0\r", 120);
    EXPECT_EQ(stopped.substr(stopped.size() - 2), "&\r") << "after any reading on its way";
    EXPECT_FALSE(peer.snapshot().printing);

    const std::string listing = line.ask("LD\r");
    EXPECT_EQ(listing.rfind("LOG 0120", 0), 0u);
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\r'), 122);
    EXPECT_EQ(line.ask("LE\r"), "&\r");
    EXPECT_EQ(line.ask("LN\r"), "&1024\r");
}

} // namespace
