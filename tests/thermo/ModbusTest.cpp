/*
 * Checks the Modbus master against frames the test builds itself and against a slave that answers
 * from a script on a pseudo-terminal. withCrc computes the CRC bit by bit, so Modbus::crc, the
 * request builders and the reply classifier are each compared with frames it makes. ScriptedSlave
 * runs on its own thread on the pty, records every full request and plays one round of timed reply
 * chunks per request. The ModbusExchange fixture opens a Serial line on the pty's slave end and
 * drives getValue and setValue through a Modbus bound to it. It captures stderr, so each test can
 * check the value stored, the requests the slave saw and the messages printed.
 */
#include "thermo/Modbus.h"

#include "platform/Pause.h"
#include "tests/support/Pty.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

// Appends the Modbus CRC-16 to a frame, low byte first, computed bit by bit and without
// Modbus::crc, so the two can be compared.
Bytes withCrc(Bytes frame)
{
    // Starts at 0xFFFF and XORs each byte into the low half; eight right shifts follow, each
    // XORing 0xA001 when the bit shifted out was 1. For the single byte 0xFF, 0xFFFF ^ 0xFF =
    // 0xFF00, whose low eight bits are zero, so eight plain shifts give 0x00FF: low byte 0xFF,
    // high byte 0x00, as in the test's last case.
    std::uint16_t sum = 0xFFFF;
    for (unsigned char b : frame) {
        sum ^= b;
        for (int i = 0; i < 8; ++i)
            sum = (sum & 1) ? static_cast<std::uint16_t>((sum >> 1) ^ 0xA001) : static_cast<std::uint16_t>(sum >> 1);
    }
    // Low byte before high byte, the order crccheck writes and checks below.
    frame.push_back(static_cast<unsigned char>(sum & 0xFF));
    frame.push_back(static_cast<unsigned char>(sum >> 8));
    return frame;
}

Bytes withBadCrc(Bytes frame)
{
    Bytes f = withCrc(std::move(frame));
    // Flips the lowest bit of the high CRC byte, so the frame keeps its length but fails the
    // check.
    f.back() ^= 0x01;
    return f;
}

// Each case lists the CRC bytes in wire order; Modbus::crc returns them as one value with the high
// byte on top. The empty frame mixes nothing in, so its result stays 0xFFFF.
TEST(ModbusCrc, ExamplesAndEveryByteAgreeWithTheBitwiseDefinition)
{
    struct Case {
        Bytes frame;
        unsigned char low, high;
    };
    const Case cases[] = {
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0x84, 0x0A},
        {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x76, 0x87},
        {{0x01, 0x06, 0x00, 0x01, 0x00, 0x03}, 0x98, 0x0B},
        {{0xF7, 0x03, 0x13, 0x89, 0x00, 0x0A}, 0x04, 0x35},
        {{}, 0xFF, 0xFF},
        {{0xFF}, 0xFF, 0x00},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Modbus::crc(c.frame.data(), static_cast<int>(c.frame.size())), c.high << 8 | c.low);
        Bytes buffer = c.frame;
        // Two spare bytes at the end: crccheck with true writes the CRC into them, and with false
        // compares against them.
        buffer.resize(buffer.size() + 2);
        EXPECT_TRUE(Modbus::crccheck(buffer.data(), static_cast<int>(buffer.size()), true));
        EXPECT_EQ(buffer[buffer.size() - 2], c.low);
        EXPECT_EQ(buffer.back(), c.high);
        EXPECT_TRUE(Modbus::crccheck(buffer.data(), static_cast<int>(buffer.size()), false));
        // Changing one bit of the stored high byte must make the same check fail.
        buffer.back() ^= 0x80;
        EXPECT_FALSE(Modbus::crccheck(buffer.data(), static_cast<int>(buffer.size()), false));
    }
    // Every table entry shows in the CRC of some two-byte frame.
    for (int a = 0; a < 256; ++a) {
        // The second byte is 255 - a, so each of the 256 frames differs in both bytes. frame[2]
        // and frame[3] are withCrc's low and high bytes.
        const Bytes frame = withCrc({static_cast<unsigned char>(a), static_cast<unsigned char>(255 - a)});
        EXPECT_EQ(Modbus::crc(frame.data(), 2), frame[3] << 8 | frame[2]) << a;
    }
}

// Fields go out high byte first: 541 is 0x021D, 13 is 0x000D and 767 is 0x02FF. The CRC follows
// them, low byte first.
TEST(ModbusFraming, RequestsCarryBigEndianFieldsAndTheirCrc)
{
    EXPECT_EQ(Modbus::readRequest(1, Modbus::READ_HOLDING, 0, 1),
              (Modbus::Request{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
    const Bytes read = withCrc({0x05, 0x04, 0x02, 0x1D, 0x00, 0x0D});
    const auto input = Modbus::readRequest(5, Modbus::READ_INPUT, 541, 13);
    EXPECT_EQ(Bytes(input.begin(), input.end()), read);
    const Bytes write = withCrc({0x01, 0x06, 0x02, 0xFF, 0xFF, 0x38});
    const auto request = Modbus::writeRequest(1, 767, 0xFF38);
    EXPECT_EQ(Bytes(request.begin(), request.end()), write);
}

// received is the count of bytes read and expected the length of a full reply. An exception frame
// is judged on its own five bytes, whatever length was expected.
TEST(ModbusFraming, ClassifiesRepliesByLengthExceptionBitAndCrc)
{
    const Bytes good = withCrc({0x01, 0x03, 0x02, 0x01, 0x02});
    const Bytes exception = withCrc({0x01, 0x83, 0x02});
    const Bytes countZero = withCrc({0x01, 0x03, 0x00});
    struct Case {
        Bytes reply;
        int received, expected;
        Modbus::ReplyKind kind;
    };
    // Fewer bytes than expected is Short, a negative count included. A function byte with 0x80 set
    // is Exception at five bytes. A full frame with a bad CRC is BadCrc. A byte count of zero
    // makes a five-byte reply Complete.
    const Case cases[] = {
        {good, 7, 7, Modbus::ReplyKind::Complete},
        {good, 9, 7, Modbus::ReplyKind::Complete}, // surplus bytes wait in the line's queue
        {good, 6, 7, Modbus::ReplyKind::Short},
        {good, -3, 7, Modbus::ReplyKind::Short},
        {withBadCrc({0x01, 0x03, 0x02, 0x01, 0x02}), 7, 7, Modbus::ReplyKind::BadCrc},
        {exception, 5, 7, Modbus::ReplyKind::Exception},
        {exception, 5, 5, Modbus::ReplyKind::Exception},
        {good, 5, 7, Modbus::ReplyKind::Short},
        {countZero, 5, 5, Modbus::ReplyKind::Complete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.received << " of " << c.expected);
        Bytes buffer = c.reply;
        // The padding gives classify a buffer longer than the largest received count in the cases,
        // which is 9.
        buffer.resize(16);
        EXPECT_EQ(Modbus::classify(buffer.data(), c.received, c.expected), c.kind);
    }
}

// A Modbus slave that plays a script: the i-th request it sees gets the i-th round of
// reply chunks, each at its delay after the request; requests beyond the script get no
// answer.
class ScriptedSlave {
public:
    // One write to the pty. delay counts from the moment the request was complete, not from the
    // previous chunk, so a chunk with a smaller delay than the one before it goes out right after
    // that one.
    struct Chunk {
        Bytes bytes;
        std::chrono::milliseconds delay{0};
    };
    using Round = std::vector<Chunk>;

    // thread is assigned in the constructor body, after every member is initialized, so run never
    // sees an unbuilt member.
    ScriptedSlave(const Pty& pty, std::vector<Round> rounds) : pty(pty), rounds(std::move(rounds))
    {
        thread = std::thread([this] { run(); });
    }
    // Clearing running ends the loop within one 10 ms read once the thread is back in pty.read.
    // join first waits for a round in progress to write all its chunks.
    ~ScriptedSlave()
    {
        running = false;
        thread.join();
    }
    // Copies under the lock, because run appends from the slave thread.
    std::vector<Bytes> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

private:
    // Collects bytes until a whole request is there and never asks past it, so the bytes of a
    // following request stay in the pty for the next pass.
    void run()
    {
        Bytes pending;
        while (running) {
            // Asks only for the bytes the current request still lacks, waiting at most 10 ms, so
            // running is checked often.
            const Bytes got = pty.read(Modbus::REQUEST_LENGTH - pending.size(), 10ms);
            pending.insert(pending.end(), got.begin(), got.end());
            if (pending.size() < Modbus::REQUEST_LENGTH)
                continue;
            // Taken before the bookkeeping, so each chunk delay counts from the moment the request
            // was complete.
            const auto arrival = std::chrono::steady_clock::now();
            std::size_t index;
            {
                std::lock_guard<std::mutex> lock(mutex);
                seen.push_back(pending);
                index = seen.size() - 1;
            }
            pending.clear();
            // Requests past the script are recorded but never answered; an empty script therefore
            // makes a silent slave.
            if (index >= rounds.size())
                continue;
            for (const auto& chunk : rounds[index]) {
                std::this_thread::sleep_until(arrival + chunk.delay);
                pty.write(chunk.bytes);
            }
        }
    }

    const Pty& pty;
    std::vector<Round> rounds;
    mutable std::mutex mutex;
    std::vector<Bytes> seen;
    std::atomic<bool> running{true};
    std::thread thread;
};

// Member order matters: virtualTime is built first and destroyed last, and line is built before
// master, which takes it at construction.
class ModbusExchange : public ::testing::Test {
protected:
    // The receive timeout of the line; the timing tests count in multiples of it.
    static constexpr std::chrono::milliseconds TIMEOUT{200};

    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        ASSERT_TRUE(line.Open(pty.slaveName(), 19200, 8, 'E', 1, true, false, false));
        // duration<double> counts seconds, so 200 ms becomes 0.2.
        line.setTimeout(std::chrono::duration<double>(TIMEOUT).count());
    }

    // Reads holding register 0x0102 of slave 1 against the scripted rounds.
    bool readOne(std::vector<ScriptedSlave::Round> rounds, std::uint16_t& value)
    {
        // The slave lives only for this one read. Its destructor stops its thread when readOne
        // returns, after its requests were copied out.
        ScriptedSlave peer(pty, std::move(rounds));
        testing::internal::CaptureStderr();
        // The last argument false yields function 0x03, as the recorded request shows against
        // REQUEST.
        const bool ok = master.getValue(1, 0x0102, 1, &value, false);
        messages = testing::internal::GetCapturedStderr();
        requests = peer.requests();
        return ok;
    }

    // A chunk without a delay is written as soon as the request is complete.
    static ScriptedSlave::Chunk at(Bytes bytes, std::chrono::milliseconds delay = 0ms) { return {bytes, delay}; }

    platform::VirtualTimeScope virtualTime;
    Pty pty;
    Serial line;
    Modbus master{line};
    std::string messages;
    std::vector<Bytes> requests;
};

// What getValue(1, 0x0102, 1, ...) must send: slave 1, function 0x03, address 0x0102, count 1.
const Bytes REQUEST = withCrc({0x01, 0x03, 0x01, 0x02, 0x00, 0x01});
// Byte count 2, then the value 0x1234, high byte first.
const Bytes REPLY = withCrc({0x01, 0x03, 0x02, 0x12, 0x34});
const std::string CRC_WARNING = "WARNING (Modbus::communicate)!: CRC error detected on the replied array\n";

// Slave 1's exception reply to function 0x03: the function byte carries 0x80 as well.
Bytes exceptionReply(unsigned char code)
{
    return withCrc({0x01, 0x83, code});
}

TEST_F(ModbusExchange, AnsweredReadStoresTheValue)
{
    std::uint16_t value = 0;
    EXPECT_TRUE(readOne({{at(REPLY)}}, value));
    EXPECT_EQ(value, 0x1234);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], REQUEST);
    EXPECT_EQ(messages, "");
}

// With no script the slave never answers. The test expects two requests, each followed by two
// receives that wait the full TIMEOUT, so at least 4 × 200 = 800 ms and less than 1200 ms. The
// value must stay untouched.
TEST_F(ModbusExchange, SilentSlaveFailsAfterTwoRoundsOfTwoReceives)
{
    std::uint16_t value = 7;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(readOne({}, value));
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(requests.size(), 2u);
    EXPECT_EQ(value, 7);
    EXPECT_GE(took, 4 * TIMEOUT);
    EXPECT_LT(took, 6 * TIMEOUT);
}

TEST_F(ModbusExchange, ExceptionCodesOneToThreeEndTheExchangeAtOnce)
{
    const std::pair<unsigned char, std::string> cases[] = {
        {1, "ERROR(Modbus::communicate): Illegal function!\n"},
        {2, "ERROR(Modbus::communicate): Illegal data address!\n"},
        {3, "ERROR(Modbus::communicate): Illegal data value!\n"},
    };
    for (const auto& [code, message] : cases) {
        std::uint16_t value = 0;
        // A second round holds a good reply, so any repetition would succeed. Failure after one
        // request shows that codes 1 to 3 end the exchange at once with their own message.
        EXPECT_FALSE(readOne({{at(exceptionReply(code))}, {at(REPLY)}}, value));
        EXPECT_EQ(messages, message);
        EXPECT_EQ(requests.size(), 1u) << "exception " << int(code) << " must not be repeated";
    }
}

TEST_F(ModbusExchange, AcknowledgeThenTheReplySucceedsWithoutRepetition)
{
    std::uint16_t value = 0;
    // The reply comes while the master receives for the second time.
    EXPECT_TRUE(readOne({{at(exceptionReply(5)), at(REPLY, TIMEOUT * 3 / 2)}}, value));
    EXPECT_EQ(value, 0x1234);
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_EQ(messages, "");
}

TEST_F(ModbusExchange, OtherExceptionCodesUseTheOneRepetition)
{
    std::uint16_t value = 0;
    // Code 4 leads to a second request, which REPLY answers.
    EXPECT_TRUE(readOne({{at(exceptionReply(4))}, {at(REPLY)}}, value));
    EXPECT_EQ(requests.size(), 2u);
    // Code 6 twice uses up the one repetition, so the third round is never asked for.
    EXPECT_FALSE(readOne({{at(exceptionReply(6))}, {at(exceptionReply(6))}, {at(REPLY)}}, value));
    EXPECT_EQ(requests.size(), 2u);
}

TEST_F(ModbusExchange, OneBadCrcIsRepeatedTwoFail)
{
    std::uint16_t value = 0;
    const Bytes bad = withBadCrc({0x01, 0x03, 0x02, 0x12, 0x34});
    // One bad CRC prints the warning, sends the request again and takes the good second reply.
    EXPECT_TRUE(readOne({{at(bad)}, {at(REPLY)}}, value));
    EXPECT_EQ(value, 0x1234);
    EXPECT_EQ(requests.size(), 2u);
    EXPECT_EQ(messages, CRC_WARNING + "Sending messages again\n");

    value = 0;
    // Two bad CRCs give two warnings and one repetition message, and the value stays 0.
    EXPECT_FALSE(readOne({{at(bad)}, {at(bad)}, {at(REPLY)}}, value));
    EXPECT_EQ(value, 0);
    EXPECT_EQ(requests.size(), 2u);
    EXPECT_EQ(messages, CRC_WARNING + "Sending messages again\n" + CRC_WARNING);
}

TEST_F(ModbusExchange, ReplyOfAnotherSlaveOrFunctionFailsDespiteItsCrc)
{
    // Both replies carry a valid CRC but the wrong slave address or function. Each fails after one
    // request, with no repetition.
    for (const Bytes& reply : {withCrc({0x02, 0x03, 0x02, 0x12, 0x34}), withCrc({0x01, 0x04, 0x02, 0x12, 0x34})}) {
        std::uint16_t value = 0;
        EXPECT_FALSE(readOne({{at(reply)}}, value));
        EXPECT_EQ(value, 0);
        EXPECT_EQ(requests.size(), 1u);
    }
}

TEST_F(ModbusExchange, ShortReplyIsReceivedAgainThenSentAgain)
{
    std::uint16_t value = 0;
    // The first receive sees four bytes, the second (which discards nothing left over)
    // sees the rest only: a short round; the repetition gets the whole reply.
    const Bytes head(REPLY.begin(), REPLY.begin() + 4), tail(REPLY.begin() + 4, REPLY.end());
    // tail comes 1.5 × TIMEOUT after the request, inside the second receive.
    EXPECT_TRUE(readOne({{at(head), at(tail, TIMEOUT * 3 / 2)}, {at(REPLY)}}, value));
    EXPECT_EQ(value, 0x1234);
    EXPECT_EQ(requests.size(), 2u);
}

TEST_F(ModbusExchange, CountZeroSucceedsAndStoresNothing)
{
    ScriptedSlave peer(pty, {{at(withCrc({0x01, 0x04, 0x00}))}});
    std::uint16_t untouched = 0xBEEF;
    // Count 0 with the last argument true: the request carries function 0x04, and the reply with
    // byte count 0 leaves the buffer unwritten.
    EXPECT_TRUE(master.getValue(1, 0x0080, 0, &untouched, true));
    EXPECT_EQ(untouched, 0xBEEF);
    EXPECT_EQ(peer.requests().at(0), withCrc({0x01, 0x04, 0x00, 0x80, 0x00, 0x00}));
}

TEST_F(ModbusExchange, WriteSucceedsOnTheEchoOnly)
{
    // setValue(1, 256, 250) sends function 0x06, address 0x0100 and value 0x00FA. The scripted
    // reply is this same frame.
    const Bytes request = withCrc({0x01, 0x06, 0x01, 0x00, 0x00, 0xFA});
    {
        // The inner scope ends this slave before the next one starts on the same pty.
        ScriptedSlave peer(pty, {{at(request)}});
        EXPECT_TRUE(master.setValue(1, 256, 250));
        EXPECT_EQ(peer.requests().at(0), request);
    }
    // A reply of the right length and a good CRC that is not the echo.
    ScriptedSlave peer(pty, {{at(withCrc({0x01, 0x06, 0x01, 0x00, 0x00, 0xFB}))}});
    // Only the last data byte differs from the request, so success needs an exact echo.
    EXPECT_FALSE(master.setValue(1, 256, 250));
}

TEST_F(ModbusExchange, ClosedLineFailsWithoutHanging)
{
    // On a closed line, getValue must return false and report Serial::Send's error, not wait for a
    // reply.
    line.Close();
    std::uint16_t value = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(master.getValue(1, 0, 1, &value, false));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR(Serial::Send): The device is not open!"),
              std::string::npos);
}

} // namespace
