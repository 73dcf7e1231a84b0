// The pty line under every serial peer: character time and a thread that stops.
#include "sim/PtyPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Answers every byte with a flood that nobody reads, held until stop().
class FloodPeer : public sim::PtyPeer {
public:
    FloodPeer() : PtyPeer("flood", false) {}
    ~FloodPeer() override { stop(); }
    using PtyPeer::charTime;

private:
    void arrived(const unsigned char*, std::size_t) override
    {
        const std::string flood(1 << 20, 'x');
        send(flood.data(), flood.size(), WhenFull::Wait);
    }
};

class Slave {
public:
    explicit Slave(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_NOCTTY)) {}
    ~Slave() { ::close(fd); }
    // A pty keeps 8 data bits without parity: speed and stop bits are what it takes.
    void set(speed_t speed, tcflag_t stopBits)
    {
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        cfsetspeed(&t, speed);
        t.c_cflag = (t.c_cflag & ~CSTOPB) | stopBits;
        tcsetattr(fd, TCSANOW, &t);
    }
    int fd;
};

TEST(PtyPeer, CharacterTimeFollowsTheLineSettings)
{
    FloodPeer peer;
    ASSERT_TRUE(peer.open());
    Slave slave(peer.slavePath());
    ASSERT_GE(slave.fd, 0);
    const struct {
        speed_t speed;
        tcflag_t stopBits;
        long long nanoseconds;
    } cases[] = {
        {B9600, 0, 1041666},                                            // 10 bits
        {B2400, CSTOPB, 4583333},                                       // 11 bits
        {B50, 0, 200000000},      {B576000, 0, 17361}, {B921600, 0, 0}, // beyond the table: no line time
    };
    for (const auto& c : cases) {
        slave.set(c.speed, c.stopBits);
        EXPECT_EQ(peer.charTime().count(), c.nanoseconds) << "speed code " << c.speed;
    }
}

TEST(PtyPeer, StopsWhileALineNobodyReadsIsFullAndStartsAgain)
{
    FloodPeer peer;
    ASSERT_TRUE(peer.open() && peer.start());
    Slave slave(peer.slavePath());
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(::write(slave.fd, "?", 1), 1);
        pollfd flood{slave.fd, POLLIN, 0};
        ASSERT_EQ(poll(&flood, 1, 1000), 1) << "the peer serves";
        const auto begin = std::chrono::steady_clock::now();
        peer.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 500ms);
        tcflush(slave.fd, TCIOFLUSH);
        ASSERT_TRUE(peer.start());
    }
}

} // namespace
