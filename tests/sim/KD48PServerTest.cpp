/*
 * Tests the KD48P Modbus RTU server, which serves the regulator model on a pty. Each test starts
 * the server with real time off, then speaks to it through mbpoll or through raw frames it builds
 * with the server's own CRC. The tests cover addressing, broadcast writes, exception replies,
 * dropped and cut frames, and faults injected once or left standing. A further test delays the
 * reply by the time both frames take on the line.
 */
#include "sim/KD48PServer.h"

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;
using sim::KD48PServer;

// If this binary is missing, the mbpoll test is skipped.
const std::string MBPOLL = "/usr/bin/mbpoll";

Bytes frame(Bytes body)
{
    // Modbus RTU sends the CRC low byte first.
    const auto sum = KD48PServer::crc16(body.data(), body.size());
    body.push_back(static_cast<unsigned char>(sum & 0xFF));
    body.push_back(static_cast<unsigned char>(sum >> 8));
    return body;
}

// A master's end of the line: the server's pty slave, raw, 19200 8E1.
class RawMaster {
public:
    explicit RawMaster(const std::string& path)
    {
        // Non-blocking, so the read after a successful poll cannot hang.
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        cfsetspeed(&t, B19200);
        // cfmakeraw clears the parity, so PARENB has to be set after it to get even parity.
        t.c_cflag |= PARENB | CLOCAL | CREAD;
        tcsetattr(fd, TCSANOW, &t);
    }
    ~RawMaster() { ::close(fd); }
    bool ok() const { return fd >= 0; }
    void send(const Bytes& bytes) const { ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // What arrives until the line stays quiet for the given time.
    Bytes receive(std::chrono::milliseconds quiet = 100ms) const
    {
        Bytes got;
        pollfd p{fd, POLLIN, 0};
        // Each chunk that arrives starts a new quiet window. The loop ends only after a full quiet
        // period or a failed read.
        while (poll(&p, 1, static_cast<int>(quiet.count())) > 0) {
            unsigned char block[256];
            const ssize_t n = ::read(fd, block, sizeof block);
            if (n <= 0)
                break;
            got.insert(got.end(), block, block + n);
        }
        return got;
    }

private:
    int fd = -1;
};

class RegulatorSlave : public ::testing::Test {
protected:
    void SetUp() override { start({}); }
    void start(KD48PServer::Options options)
    {
        // Real time is forced off whatever options the caller passes.
        options.realTime = false;
        server = std::make_unique<KD48PServer>(model, options);
        ASSERT_TRUE(server->open());
        ASSERT_TRUE(server->start());
    }
    int reg(std::uint16_t address)
    {
        std::uint16_t value = 0;
        EXPECT_EQ(model.read(address, 1, &value), 0);
        return static_cast<std::int16_t>(value);
    }
    // mbpoll with the options, the line and the values to write (if any).
    std::unique_ptr<Process> mbpoll(std::vector<std::string> options, std::vector<std::string> values = {})
    {
        // RTU at 19200 with even parity. -0 makes register numbers zero-based, -1 polls once, and
        // -o 0.5 sets a half-second timeout.
        std::vector<std::string> args = {MBPOLL, "-m", "rtu", "-b", "19200", "-P", "even", "-0", "-1", "-o", "0.5"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(server->slavePath());
        args.insert(args.end(), values.begin(), values.end());
        auto tool = std::make_unique<Process>(args, dir.path().string());
        EXPECT_TRUE(tool->wait(20s));
        return tool;
    }

    TempDir dir;
    sim::KD48PModel model;
    std::unique_ptr<KD48PServer> server;
};

TEST_F(RegulatorSlave, MbpollReadsAndWritesTheRegisters)
{
    if (access(MBPOLL.c_str(), X_OK) != 0)
        GTEST_SKIP() << "mbpoll (Debian package mbpoll) is not installed";
    auto about = mbpoll({"-a", "1", "-t", "3:hex", "-r", "16"});
    EXPECT_EQ(about->exitStatus(), 0) << about->err();
    EXPECT_NE(about->out().find("[16]: \t0x1B03"), std::string::npos) << about->out();

    // mbpoll writes one value with function 6.
    auto write = mbpoll({"-a", "1", "-t", "4", "-r", "256"}, {"1001"});
    // mbpoll exits with 1 when the slave answers with an exception.
    EXPECT_EQ(write->exitStatus(), 1) << "above SPHi: the regulator refuses it";
    EXPECT_NE(write->err().find("Illegal data value"), std::string::npos) << write->err();
    write = mbpoll({"-a", "1", "-t", "4", "-r", "256"}, {"725"});
    EXPECT_EQ(write->exitStatus(), 0) << write->err();
    EXPECT_EQ(reg(256), 725);

    auto read = mbpoll({"-a", "1", "-t", "4", "-r", "256", "-c", "3"});
    EXPECT_EQ(read->exitStatus(), 0) << read->err();
    // The output stays at 100 and no program is running.
    EXPECT_NE(read->out().find("[256]: \t725\n[257]: \t100\n[258]: \t0"), std::string::npos) << read->out();

    auto other = mbpoll({"-a", "2", "-t", "4", "-r", "256"});
    EXPECT_NE(other->exitStatus(), 0) << "slave 2 is not there";
}

TEST_F(RegulatorSlave, IgnoresBadCrcAndOtherSlavesServesBroadcastWritesSilently)
{
    RawMaster line(server->slavePath());
    ASSERT_TRUE(line.ok());
    Bytes bad = frame({0x01, 0x06, 0x01, 0x00, 0x00, 0x64});
    // Spoiling the CRC's low byte makes the server drop the frame silently.
    bad[6] ^= 0xFF;
    line.send(bad);
    line.send(frame({0x02, 0x06, 0x01, 0x00, 0x00, 0x64}));
    EXPECT_EQ(line.receive(), Bytes{});
    // The set point keeps its default of 25, because neither frame was served.
    EXPECT_EQ(reg(256), 25);

    // Address 0 is a broadcast. It is carried out but never answered.
    line.send(frame({0x00, 0x06, 0x01, 0x00, 0x00, 0x64}));
    EXPECT_EQ(line.receive(), Bytes{});
    EXPECT_EQ(reg(256), 100);

    // Functions the regulator has not, whether their length is known or not.
    line.send(frame({0x01, 0x10, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x05}));
    // Function 0x10 is refused with exception 1, with the high bit set on the function code.
    EXPECT_EQ(line.receive(), frame({0x01, 0x90, 0x01}));
    line.send(frame({0x01, 0x08, 0x00, 0x00, 0x12, 0x34}));
    EXPECT_EQ(line.receive(), frame({0x01, 0x88, 0x01}));
    // A request cut short is dropped; the next one is served.
    line.send({0x01, 0x04, 0x00});
    EXPECT_EQ(line.receive(), Bytes{});
    line.send(frame({0x01, 0x04, 0x00, 0x80, 0x00, 0x01}));
    // Input register 0x80 is the process value, 0x16 = 22 at ambient.
    EXPECT_EQ(line.receive(), frame({0x01, 0x04, 0x02, 0x00, 0x16}));
}

TEST_F(RegulatorSlave, FaultsOnRequestAndStanding)
{
    RawMaster line(server->slavePath());
    const Bytes readSp = frame({0x01, 0x04, 0x01, 0x00, 0x00, 0x01});
    const Bytes goodSp = frame({0x01, 0x04, 0x02, 0x00, 0x19});

    // A one-shot fault is keyed by function and register. The Silence set for function 3 waits and
    // does not touch this function 4 read.
    server->failNext(4, 256, KD48PServer::Fault::WrongAddress);
    server->failNext(3, 256, KD48PServer::Fault::Silence); // another function: not this request
    line.send(readSp);
    EXPECT_EQ(line.receive(), frame({0x02, 0x04, 0x02, 0x00, 0x19}));
    server->failNext(4, 256, KD48PServer::Fault::Exception, 6);
    line.send(readSp);
    EXPECT_EQ(line.receive(), frame({0x01, 0x84, 0x06}));
    server->failNext(4, 256, KD48PServer::Fault::BadCrc);
    line.send(readSp);
    Bytes spoiled = line.receive();
    // A bad-CRC fault changes only the last two bytes, and the next request is served normally
    // again.
    ASSERT_EQ(spoiled.size(), goodSp.size());
    EXPECT_NE(spoiled, goodSp);
    EXPECT_EQ(Bytes(spoiled.begin(), spoiled.end() - 2), Bytes(goodSp.begin(), goodSp.end() - 2));
    line.send(readSp);
    EXPECT_EQ(line.receive(), goodSp);

    // A standing fault lasts until it is set back to None, and the silenced write never reaches
    // the model.
    server->setFault(KD48PServer::Fault::Silence);
    line.send(frame({0x01, 0x06, 0x01, 0x00, 0x00, 0x64}));
    EXPECT_EQ(line.receive(), Bytes{});
    EXPECT_EQ(reg(256), 25) << "an unheard request changes nothing";
    server->setFault(KD48PServer::Fault::None);
    line.send(readSp);
    EXPECT_EQ(line.receive(), goodSp);
    // Counts the wrong address, the exception, the bad CRC and the one silenced write. The pending
    // Silence for function 3 was never used.
    EXPECT_EQ(server->faultsInjected(), 4u);
}

TEST_F(RegulatorSlave, LineTimeDelaysTheReplyByBothFrames)
{
    server.reset();
    start({.lineTime = true});
    RawMaster line(server->slavePath());
    const auto begin = std::chrono::steady_clock::now();
    line.send(frame({0x01, 0x04, 0x01, 0x00, 0x00, 0x01}));
    // The 30 ms quiet window is long enough to wait out the line-time delay.
    EXPECT_EQ(line.receive(30ms).size(), 7u);
    // 15 characters of 11 bits at 19200 baud.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 8590us);
}

} // namespace
