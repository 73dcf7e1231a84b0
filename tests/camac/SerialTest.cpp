/*
 * Exercises Serial against a pseudo-terminal: Serial opens the slave side while the test writes
 * and reads bytes on the master side through Pty. The tests check that Open validates and applies
 * the line parameters and that Close restores the attributes found before opening. They also check
 * that Receive keeps surplus bytes in an internal queue served before the port, and how flush,
 * discardInput and the timeout shape each read. Finally they check what closed or unusable ports
 * print and return. Each TEST_F gets a fresh Pty and Serial from gtest, so no port state carries
 * between tests; the tests declared with plain TEST build their own Serial and need no pty.
 */
#include "camac/Serial.h"
#include "tests/support/Pty.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Compared byte for byte with what Open prints on stderr, so any change to Serial's wording must
// be made here too.
const std::string BAUD_MESSAGE = "ERROR(Serial::Open): Invalid baudrate! Only 50, 75, 110, 134, 150, 200,\n"
                                 "300, 600, 1200, 1800, 2400, 4800, 9600\n"
                                 "19200, 38400, 57600, 115200, 230400, 460800 are allowed!\n";
const std::string DATABIT_MESSAGE = "ERROR(Serial::Open): Invalid databit! Only 5, 6, 7, 8 are allowed!\n";
// Parity letters are case-sensitive: the cases below expect a lower-case 'e' to draw this message.
const std::string PARITY_MESSAGE = "ERROR(Serial::Open): Parity! Only 'N':none, 'E':even, 'O':odd are allowed!\n";

// Fixture pairing one pty with one Serial; SetUp stops the test at once if the pty could not be
// created, since every helper relies on it.
class SerialOnPty : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pty.ok()); }

    bool open(bool nonblocking = true)
    {
        // Opens at 9600 baud, 8 data bits, no parity and one stop bit, with both handshakes off;
        // nonblocking selects between the polling reads and the single VTIME-bounded read shown in
        // BlockingModeReadsOnceWithTheLineTimeout.
        return line.Open(pty.slaveName(), 9600, 8, 'N', 1, nonblocking, false, false);
    }
    // Lets bytes written on the master reach the slave's input queue.
    void arrive(const std::vector<unsigned char>& bytes)
    {
        // An ASSERT inside a void helper returns only from the helper, so the calling test carries
        // on after a failed write; the 20 ms sleep gives the pty time to hand the bytes to the
        // slave before the next Receive.
        ASSERT_TRUE(pty.write(bytes));
        std::this_thread::sleep_for(20ms);
    }

    // Declared before line, so members are destroyed in reverse order and the pty outlives the
    // Serial.
    Pty pty;
    Serial line;
};

// One row of OpenChecksEveryLineParameter: the Open arguments, whether Open should succeed, and
// the expected stderr text, with nullptr meaning nothing printed.
struct ParameterCase {
    int baud, databits;
    char parity;
    int stopbits;
    bool ok;
    const std::string* message;
};

TEST_F(SerialOnPty, OpenChecksEveryLineParameter)
{
    // 576000 is accepted while 500000 is refused; data bits 4 and 9 fall outside 5 to 8; parity
    // 'e' and 'X' are refused; stop bits 0 and 3 are accepted and read back as 2.
    const ParameterCase cases[] = {
        {576000, 8, 'N', 1, true, nullptr},         {500000, 8, 'N', 1, false, &BAUD_MESSAGE},
        {9600, 9, 'N', 1, false, &DATABIT_MESSAGE}, {9600, 4, 'N', 1, false, &DATABIT_MESSAGE},
        {9600, 8, 'e', 1, false, &PARITY_MESSAGE},  {9600, 8, 'X', 1, false, &PARITY_MESSAGE},
        {9600, 8, 'N', 0, true, nullptr},           {9600, 8, 'N', 3, true, nullptr},
    };
    for (const auto& c : cases) {
        // Names the failing row; parity is appended as a char, so the row {9600, 8, 'e', 1} traces
        // as "9600 8e1".
        SCOPED_TRACE(std::to_string(c.baud) + " " + std::to_string(c.databits) + c.parity + std::to_string(c.stopbits));
        testing::internal::CaptureStderr();
        EXPECT_EQ(line.Open(pty.slaveName(), c.baud, c.databits, c.parity, c.stopbits, true, false, false), c.ok);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message ? *c.message : "");
        if (c.ok) {
            int baud, databits, stopbits;
            char parity;
            line.getCommParameters(baud, databits, parity, stopbits);
            EXPECT_EQ(baud, c.baud);
            // Any stop-bit value other than 1 is expected back as 2, so both 0 and 3 become 2.
            EXPECT_EQ(stopbits, c.stopbits == 1 ? 1 : 2);
        }
        // A refused parameter still leaves the port open (see ARefusedParameterLeavesThePortOpen),
        // so every row closes before the next row reopens the same slave.
        EXPECT_TRUE(line.Close());
    }
}

// One row of the attribute test: the baud number, the termios speed constant it must map to, and
// every other Open argument.
struct AttributeCase {
    int baud;
    speed_t speed;
    int databits;
    char parity;
    int stopbits;
    bool nonblocking, xonxoff, rtscts;
};

TEST_F(SerialOnPty, OpenSetsTheAttributesOnTheLineAndCloseRestoresThem)
{
    // Taken before any Open, so each Close can be compared with the pty's own settings.
    const termios before = pty.slaveAttributes();
    const AttributeCase cases[] = {
        {9600, B9600, 7, 'O', 2, true, false, false},
        {2400, B2400, 8, 'E', 1, false, false, false},
        {576000, B576000, 8, 'N', 1, true, true, false}, // modem-line requests fail on a pty
        {1200, B1200, 5, 'E', 1, true, false, false},
        {19200, B19200, 8, 'N', 1, true, false, true}, // rereads what the pty kept: 8 bits, no parity
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        ASSERT_TRUE(
            line.Open(pty.slaveName(), c.baud, c.databits, c.parity, c.stopbits, c.nonblocking, c.xonxoff, c.rtscts));
        const termios t = pty.slaveAttributes();
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        // A pty forces eight bits without parity; character size and parity enable
        // are checked through getCommParameters below.
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parity == 'O');
        // INPCK follows the requested parity: E or O sets it and N clears it.
        EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parity != 'N');
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stopbits != 1);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
        EXPECT_EQ((t.c_iflag & (IXON | IXOFF)) != 0, c.xonxoff);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts);
        // IGNBRK is expected only in blocking mode.
        EXPECT_EQ((t.c_iflag & IGNBRK) != 0, !c.nonblocking);
        // Raw mode: no local or output processing. VMIN 0 lets a read return empty, and VTIME 1 in
        // blocking mode bounds that read to a tenth of a second.
        EXPECT_EQ(t.c_lflag, 0u);
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], c.nonblocking ? 0 : 1);

        int baud, databits, stopbits;
        char parity;
        // Expected to echo every requested value, including 5 data bits and parity E in the
        // 1200-baud row.
        line.getCommParameters(baud, databits, parity, stopbits);
        EXPECT_EQ(baud, c.baud);
        EXPECT_EQ(databits, c.databits);
        EXPECT_EQ(parity, c.parity);
        EXPECT_EQ(stopbits, c.stopbits);
        EXPECT_EQ(line.getPortName(), pty.slaveName());

        ASSERT_TRUE(line.Close());
        const termios after = pty.slaveAttributes();
        // Close must put back what the pty had before the first Open; only the control, input and
        // local flags are compared.
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
    }
}

TEST_F(SerialOnPty, ReopeningAnOpenPortClosesItFirst)
{
    ASSERT_TRUE(open());
    // A second Open on a line that is already open, with no Close between.
    ASSERT_TRUE(line.Open(pty.slaveName(), 2400, 7, 'E', 1, true, false, false));
    termios t = pty.slaveAttributes();
    EXPECT_EQ(cfgetospeed(&t), speed_t(B2400));
    // One Close restores what the first Open found, not the 9600 of the first Open.
    ASSERT_TRUE(line.Close());
    t = pty.slaveAttributes();
    // After the single Close the speed is neither 2400 nor 9600; the test assumes the pty's
    // pre-open speed differs from both.
    EXPECT_NE(cfgetospeed(&t), speed_t(B2400));
    EXPECT_NE(cfgetospeed(&t), speed_t(B9600));
}

TEST_F(SerialOnPty, SurplusBytesWaitInTheQueue)
{
    ASSERT_TRUE(open());
    line.setTimeout(0.05);
    arrive({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    unsigned char buf[16] = {};
    // Receive is expected to return 12, the number of bytes taken from the port, while copying
    // only the 5 asked for; the other 7 stay queued inside Serial.
    ASSERT_EQ(line.Receive(buf, 5, false), 12);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 5), (std::vector<unsigned char>{1, 2, 3, 4, 5}));

    // Served from the queue without waiting on the port.
    const auto begin = Clock::now();
    // Bytes 6 to 10 come from the queue; the 40 ms bound is below the 50 ms timeout, so any wait
    // on the port would fail this check.
    ASSERT_EQ(line.Receive(buf, 5, false), 5);
    EXPECT_LT(Clock::now() - begin, 40ms);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 5), (std::vector<unsigned char>{6, 7, 8, 9, 10}));

    // Two left: delivered, then the port is waited on until the timeout.
    arrive({13});
    // The queue holds 11 and 12; Receive delivers them, then waits on the port and gets 13,
    // returning 2 queued + 1 read = 3.
    ASSERT_EQ(line.Receive(buf, 5, false), 3);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 3), (std::vector<unsigned char>{11, 12, 13}));
}

TEST_F(SerialOnPty, FlushDropsTheQueueAndWaitsForNewBytes)
{
    ASSERT_TRUE(open());
    line.setTimeout(0.05);
    arrive({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    unsigned char buf[16] = {};
    ASSERT_EQ(line.Receive(buf, 5, false), 12);
    arrive({40, 41, 42});
    // flush true first empties the queue (6 to 12 here), so only the three new bytes come back.
    ASSERT_EQ(line.Receive(buf, 5, true), 3);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 3), (std::vector<unsigned char>{40, 41, 42}));
    // Nothing left anywhere.
    EXPECT_EQ(line.Receive(buf, 5, false), 0);
}

TEST_F(SerialOnPty, DiscardDropsTheQueueAndWhatWaitsOnThePort)
{
    ASSERT_TRUE(open());
    line.setTimeout(0.05);
    arrive({1, 2, 3, 4, 5, 6, 7, 8});
    unsigned char buf[16] = {};
    ASSERT_EQ(line.Receive(buf, 5, false), 8);
    arrive({20, 21, 22});
    // Drops both the 3 queued bytes (6, 7, 8) and the 20, 21, 22 waiting on the port, so the next
    // Receive times out with 0.
    line.discardInput();
    EXPECT_EQ(line.Receive(buf, 5, false), 0);
    arrive({30, 31});
    ASSERT_EQ(line.Receive(buf, 5, false), 2);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 2), (std::vector<unsigned char>{30, 31}));
}

TEST_F(SerialOnPty, ReceiveWaitsAtMostTheTimeoutInTotal)
{
    ASSERT_TRUE(open());
    line.setTimeout(0.08);
    unsigned char buf[8];
    // Bytes trickle in during the wait: the deadline does not restart with each.
    std::thread peer([&] {
        for (unsigned char b = 1; b <= 3; ++b) {
            std::this_thread::sleep_for(15ms);
            pty.write({b});
        }
    });
    const auto begin = Clock::now();
    const int got = line.Receive(buf, 8, true);
    const auto elapsed = Clock::now() - begin;
    peer.join();
    EXPECT_EQ(got, 3);
    // Eight bytes were asked for, so Receive keeps waiting after the third byte until the 80 ms
    // deadline; 75 ms allows for clock granularity.
    EXPECT_GE(elapsed, 75ms);
    EXPECT_LT(elapsed, 300ms);
}

TEST_F(SerialOnPty, BlockingModeReadsOnceWithTheLineTimeout)
{
    ASSERT_TRUE(open(false));
    unsigned char buf[8];
    auto begin = Clock::now();
    // Nothing arrives, so the single read ends only when VTIME runs out.
    EXPECT_EQ(line.Receive(buf, 8, true), 0);
    EXPECT_GE(Clock::now() - begin, 80ms); // VTIME 1: a tenth of a second
    arrive({7, 8, 9});
    EXPECT_EQ(line.Receive(buf, 2, true), 3); // buf full, one byte queued
    // The 9 left over from the previous read comes from the queue.
    EXPECT_EQ(line.Receive(buf, 2, false), 1);
    EXPECT_EQ(buf[0], 9);
}

TEST_F(SerialOnPty, TimeoutSettings)
{
    ASSERT_TRUE(open());
    // A fresh open has no timeout.
    EXPECT_EQ(line.getTimeout(), 0.0);
    EXPECT_TRUE(line.setTimeout(0.001));
    EXPECT_DOUBLE_EQ(line.getTimeout(), 0.001);
    EXPECT_TRUE(line.setTimeout(2.5));
    EXPECT_DOUBLE_EQ(line.getTimeout(), 2.5);
    // NaN is refused and leaves the stored 2.5 in place.
    EXPECT_FALSE(line.setTimeout(std::nan("")));
    EXPECT_DOUBLE_EQ(line.getTimeout(), 2.5);

    unsigned char buf[4];
    // The first 0.0 removes the timeout: Receive waits as long as it takes.
    EXPECT_TRUE(line.setTimeout(0.0));
    EXPECT_EQ(line.getTimeout(), 0.0);
    // The byte comes 50 ms later and Receive must still return it.
    std::thread peer([&] {
        std::this_thread::sleep_for(50ms);
        pty.write({5});
    });
    EXPECT_EQ(line.Receive(buf, 1, true), 1);
    peer.join();
    // The second stores a zero timeout: Receive returns at once.
    EXPECT_TRUE(line.setTimeout(0.0));
    const auto begin = Clock::now();
    EXPECT_EQ(line.Receive(buf, 1, true), 0);
    EXPECT_LT(Clock::now() - begin, 30ms);
}

TEST_F(SerialOnPty, BlockingModeKeepsTheTimeoutInTheAttributes)
{
    struct {
        double seconds;
        int vtime;
    } const cases[] = {{0.35, 3}, {0.01, 1}, {0.0, 1}, {25.5, 255}, {100.0, 255}};
    ASSERT_TRUE(open(false));
    for (const auto& c : cases) {
        EXPECT_TRUE(line.setTimeout(c.seconds));
        EXPECT_EQ(pty.slaveAttributes().c_cc[VTIME], c.vtime) << c.seconds;
        EXPECT_EQ(line.getTimeout(), 0.0);
    }
    ASSERT_TRUE(line.Close());
    // Closed: nothing to set it on.
    EXPECT_FALSE(line.setTimeout(0.5));
}

TEST_F(SerialOnPty, SendWritesTheBlock)
{
    ASSERT_TRUE(open());
    const unsigned char bytes[] = {0x01, 0x00, 0x31, 0x3E, 0x60};
    EXPECT_EQ(line.Send(bytes, 5), 5);
    // All five bytes, including 0x00, must arrive unchanged on the master within 200 ms.
    EXPECT_EQ(pty.read(5, 200ms), std::vector<unsigned char>(bytes, bytes + 5));
    // A negative length is refused with -1.
    EXPECT_EQ(line.Send(bytes, -1), -1);
}

TEST(Serial, ClosedPortCallsFailWithTheirMessages)
{
    // Never opened: Send and Receive return -1 and print a message, getPortName returns its error
    // text as the name, and discardInput and Close succeed silently.
    Serial line;
    unsigned char buf[4] = {1, 2, 3, 4};
    struct {
        std::function<void()> call;
        std::string message;
    } const cases[] = {
        {[&] { EXPECT_EQ(line.Send(buf, 4), -1); },
         "ERROR(Serial::Send): The device is not open! Writing has not been done!\n"},
        {[&] { EXPECT_EQ(line.Receive(buf, 4, false), -1); },
         "ERROR(Serial::Receive): The device is not open! Writing has not been done!\n"},
        {[&] { EXPECT_EQ(line.getPortName(), "ERROR(Serial::getPortName): The device is not open!"); },
         "ERROR(Serial::getPortName): The device is not open!\n"},
        {[&] { line.discardInput(); }, ""},
        {[&] { EXPECT_TRUE(line.Close()); }, ""},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        c.call();
        // Each call's stderr is matched exactly, so an empty expectation also forbids any output.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

// A device that cannot be opened, or is not a terminal (command frames would go into a
// file), leaves the port closed.
TEST(Serial, ADeviceThatIsMissingOrNotATerminalLeavesThePortClosed)
{
    const struct {
        const char* port;
        const char* message;
    } cases[] = {
        {"kavel_no_such_port",
         "ERROR(Serial::Open): Error occured during the opening of the \"kavel_no_such_port\" device.\n"},
        {"null", "ERROR(Serial::Open): the \"null\" device is not a serial line: Inappropriate ioctl for device\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        // A new Serial per row, so every failed Open starts from a never-opened state.
        Serial line;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(line.Open(c.port, 9600, 8, 'N', 1, true, false, false));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_FALSE(line.isOpen());
        // A failed Open leaves the descriptor negative, so Close has nothing to do and Send
        // refuses.
        EXPECT_LT(line.getDescriptor(), 0);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(line.Close());
        EXPECT_EQ(line.Send(reinterpret_cast<const unsigned char*>("x"), 1), -1);
        // Discarded: only the return values matter here.
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(SerialOnPty, ARefusedParameterLeavesThePortOpen)
{
    testing::internal::CaptureStderr();
    // Lower-case 'n' is refused only after the device has been opened, so the port stays open
    // under the slave's name.
    EXPECT_FALSE(line.Open(pty.slaveName(), 9600, 8, 'n', 1, true, false, false));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(line.isOpen());
    EXPECT_EQ(line.getPortName(), pty.slaveName());
}

} // namespace
