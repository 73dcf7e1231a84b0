/*
 * Tests the serial CAMAC driver over a pseudo-terminal, with ScriptedPeer playing the controller
 * on the far end. A thread reads each 16-byte frame the driver sends, records it and writes back
 * whatever the current responder builds, usually controllerAnswer's echo of the frame with status,
 * data and check byte filled in. The frame builders and status normalisation are checked on their
 * own; then the fixture's make() builds a driver on the pty and clears the frames of its
 * construction reset, so each test sees only its own frames. Responders are swapped mid-test to
 * produce silence, bad check bytes, error status, noise and stale answers, and the expected text
 * on stderr is compared exactly.
 */
#include "camac/SerialCamac.h"
#include "tests/support/Pty.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// The space string, sixteen 0x60 bytes, which the driver sends inside a reset and the peer never
// answers.
const Bytes SPACE(16, 0x60);
const std::string TROUBLE_GET = "ERROR(SerialCamac::getdata): communication trouble!\n";
const std::string TROUBLE_SET = "ERROR(SerialCamac::setdata): communication trouble!\n";
const std::string NOT_AVAILABLE = "ERROR(SerialCamac::communicate): Communication line is not available!\n";
const std::string STATUS_ERROR = "ERROR: SerialCamac::communicate: Status error\n";
const std::string TRIAL_LIMIT = "WARNING: SerialCamac::communicate: trial number limit exceeded.\n";
const std::string CONSTRUCTOR_FAILED =
    "ERROR (SerialCamac::SerialCamac): at reset communication line and Harwell unit!\n";

// Gives the expected write frame as bytes, built by the driver's own writeFrame, and R does the
// same for reads; the byte layout itself is fixed by AreBuiltByteForByte.
Bytes W(unsigned a, unsigned f, unsigned n, unsigned data, unsigned char crate = 1)
{
    const auto frame = SerialCamac::writeFrame(crate, a, f, n, data);
    return Bytes(frame.begin(), frame.end());
}
Bytes R(unsigned a, unsigned f, unsigned n, unsigned char crate = 1)
{
    const auto frame = SerialCamac::readFrame(crate, a, f, n);
    return Bytes(frame.begin(), frame.end());
}

// Appends b to the copy a, so replies can be strung together, as when one answer is followed by
// another.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What a controller sends back for a frame: the echo with the reply over the
// placeholders (data for F0 to F7, the status only for writes and controls).
Bytes controllerAnswer(const Bytes& frame, unsigned char status, std::uint32_t data, bool goodCheck = true)
{
    // Takes the function from the low five bits of frame byte 2; F16 to F23 are writes.
    const unsigned f = frame[2] & 0x1F;
    const bool write = f >= 16 && f <= 23;
    Bytes reply{0x00, status};
    // Only F0 to F7 carry a data word, sent as four six-bit groups, high group first: 0xABCDEF
    // gives 0x2A, 0x3C, 0x37, 0x2F.
    if (!write && f < 8)
        for (int shift : {18, 12, 6, 0})
            reply.push_back((data >> shift) & 0x3F);
    // The check starts at 0x40 and XORs every reply byte, and goodCheck false flips its low bit; a
    // control answered with status 0x06 gets 0x40^0x00^0x06 = 0x46.
    unsigned char check = 0x40;
    for (auto b : reply)
        check ^= b;
    reply.push_back(goodCheck ? check : check ^ 0x01);
    Bytes echo = frame;
    // The reply overwrites the frame from byte 10 for writes and from byte 6 otherwise, leaving
    // the answer 16 bytes long like the frame.
    std::copy(reply.begin(), reply.end(), echo.begin() + (write ? 10 : 6));
    return echo;
}

// A controller played by the test: records every 16-byte block it receives and
// answers each (but the space string) with what the responder returns.
class ScriptedPeer {
public:
    using Responder = std::function<Bytes(const Bytes& frame)>;

    // The thread starts in the constructor body, so every member is already built when run()
    // begins.
    ScriptedPeer(const Pty& pty, Responder responder) : pty(pty), responder(std::move(responder))
    {
        thread = std::thread([this] { run(); });
    }
    ~ScriptedPeer()
    {
        // run() checks the flag between reads that wait at most 5 ms, so the join returns
        // promptly.
        running = false;
        thread.join();
    }
    void respond(Responder r)
    {
        // Holds the lock that run() holds while answering, so a frame is never answered by a
        // function that is only half replaced.
        std::lock_guard<std::mutex> guard(mutex);
        responder = std::move(r);
    }
    std::vector<Bytes> frames()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return received;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex);
        received.clear();
    }

private:
    void run()
    {
        Bytes pending;
        while (running) {
            // Asks only for the bytes that complete the pending 16-byte block.
            const Bytes got = pty.read(16 - pending.size() % 16, 5ms);
            pending.insert(pending.end(), got.begin(), got.end());
            while (pending.size() >= 16) {
                const Bytes frame(pending.begin(), pending.begin() + 16);
                pending.erase(pending.begin(), pending.begin() + 16);
                Bytes answer;
                {
                    std::lock_guard<std::mutex> guard(mutex);
                    received.push_back(frame);
                    // The space string is recorded but never answered, and with no responder
                    // nothing is built.
                    if (frame != SPACE && responder)
                        answer = responder(frame);
                }
                // Written outside the lock, so respond() and frames() are not held up by the
                // write.
                pty.write(answer);
            }
        }
    }

    const Pty& pty;
    Responder responder;
    std::mutex mutex;
    std::vector<Bytes> received;
    // Atomic because the destructor clears it from another thread than the one reading it.
    std::atomic<bool> running{true};
    std::thread thread;
};

// Answers every frame with this raw status and data word.
ScriptedPeer::Responder answering(unsigned char status, std::uint32_t data = 0)
{
    return [=](const Bytes& frame) { return controllerAnswer(frame, status, data); };
}

// Sends nothing, so every trial times out.
const ScriptedPeer::Responder SILENT = [](const Bytes&) { return Bytes{}; };

TEST(SerialCamacFrames, AreBuiltByteForByte)
{
    struct {
        const char* name;
        SerialCamac::Frame frame;
        Bytes expected;
    } const cases[] = {
        {"control register write",
         SerialCamac::writeFrame(1, 0, 17, 30, 0),
         {0x01, 0x00, 0x31, 0x3E, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x3F, 0x3F, 0x3F, 0x3F, 0x60, 0x60, 0x60}},
        {"status register read",
         SerialCamac::readFrame(1, 0, 1, 30),
         {0x01, 0x00, 0x21, 0x3E, 0x1E, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x60, 0x60, 0x60}},
        {"data in six-bit groups",
         SerialCamac::writeFrame(1, 2, 16, 5, 0xABCDEF),
         {0x01, 0x02, 0x30, 0x25, 0x2A, 0x3C, 0x37, 0x2F, 0x18, 0x3F, 0x3F, 0x3F, 0x3F, 0x60, 0x60, 0x60}},
        {"bits above 24 dropped",
         SerialCamac::writeFrame(1, 2, 16, 5, 0xFFABCDEF),
         {0x01, 0x02, 0x30, 0x25, 0x2A, 0x3C, 0x37, 0x2F, 0x18, 0x3F, 0x3F, 0x3F, 0x3F, 0x60, 0x60, 0x60}},
        // The whole crate byte goes out; only its low six bits enter the check.
        {"fields masked",
         SerialCamac::readFrame(0x41, 0x13, 0x3F, 0x3F),
         {0x41, 0x03, 0x3F, 0x3F, 0x02, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x60, 0x60, 0x60}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Bytes(c.frame.begin(), c.frame.end()), c.expected) << c.name;
    EXPECT_EQ(Bytes(SerialCamac::SPACE_STRING.begin(), SerialCamac::SPACE_STRING.end()), SPACE);
}

TEST(SerialCamacFrames, StatusBitsAreNormalised)
{
    // Raw bits map 0x02 to 1, 0x04 to 2, 0x01 to 4 and 0x08 to 8, and bits above 0x08 drop out;
    // 0x0E therefore gives 1+2+8 = 11.
    const std::pair<unsigned char, unsigned char> cases[] = {
        {0x00, 0}, {0x02, 1}, {0x04, 2}, {0x06, 3}, {0x01, 4}, {0x08, 8}, {0x0F, 15}, {0x30, 0}, {0x0E, 11},
    };
    for (const auto& [raw, normalised] : cases)
        EXPECT_EQ(SerialCamac::transforms2u(raw), normalised) << int(raw);
}

class SerialCamacOnPty : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pty.ok()); }

    // Clears the recorded frames after construction so that the construction reset never appears
    // in a test's expected list.
    std::unique_ptr<SerialCamac> make(double timeout = 0.05)
    {
        auto camac = std::make_unique<SerialCamac>(pty.slaveName(), 1, "crate", timeout, 9600, 7, 'O', 2);
        peer.clear();
        return camac;
    }

    Pty pty;
    // Built after pty, whose reference it keeps; by default it answers raw status 0x06, which
    // normalises to 3.
    ScriptedPeer peer{pty, answering(0x06)};
};

TEST_F(SerialCamacOnPty, ConstructorResetsTheController)
{
    testing::internal::CaptureStderr();
    SerialCamac camac(pty.slaveName(), 1, "crate", 0.5, 9600, 7, 'O', 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Construction resets the controller: a write of 0 to N30 F17, then the space string, then a
    // write of 2.
    EXPECT_EQ(peer.frames(), (std::vector<Bytes>{W(0, 17, 30, 0), SPACE, W(0, 17, 30, 2)}));
    // The trial limit is the time-out divided by the 1 ms line time-out: 0.5 s gives 500, 0.2 s
    // gives 200 and 0.05 s gives 50.
    EXPECT_EQ(camac.getTrialLimit(), 500);
    EXPECT_DOUBLE_EQ(camac.getLine()->getTimeout(), 0.001);
    EXPECT_EQ(camac.getName(), "crate");
    EXPECT_EQ(camac.getLine()->getPortName(), pty.slaveName());
}

TEST_F(SerialCamacOnPty, ResetRetriesTheFirstWriteAndNeedsXAndQ)
{
    peer.respond(answering(0x02)); // X without Q
    testing::internal::CaptureStderr();
    auto camac = std::make_unique<SerialCamac>(pty.slaveName(), 1, "crate", 0.05, 9600, 7, 'O', 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), CONSTRUCTOR_FAILED);
    const Bytes zero = W(0, 17, 30, 0);
    // The first write is tried five times before the reset gives up on it, yet the space string
    // and the last write still go out before the constructor reports failure.
    EXPECT_EQ(peer.frames(), (std::vector<Bytes>{zero, zero, zero, zero, zero, SPACE, W(0, 17, 30, 2)}));

    // The first write succeeds on the third attempt; the last one decides too.
    int calls = 0;
    for (const auto& [lastStatus, expected] : {std::pair{0x06, true}, std::pair{0x02, false}}) {
        calls = 0;
        // The responder counts only first writes and answers them with Q from the third one on,
        // while the last write gets the status under test.
        peer.respond([&, lastStatus = lastStatus](const Bytes& f) {
            const bool last = f == W(0, 17, 30, 2);
            return controllerAnswer(f, last ? lastStatus : (++calls >= 3 ? 0x06 : 0x02), 0);
        });
        peer.clear();
        EXPECT_EQ(camac->Reset(), expected);
        // Once the first write succeeds no more are tried, and the result of Reset follows the
        // last write's status.
        EXPECT_EQ(peer.frames(), (std::vector<Bytes>{zero, zero, zero, SPACE, W(0, 17, 30, 2)}));
    }
    peer.respond(answering(0x06));
}

TEST_F(SerialCamacOnPty, ResetCommReopensAndReleasesFirst)
{
    auto camac = make(0.05);
    // ResetComm first releases with the destructor's two writes, 1 then 0, and then runs the reset
    // sequence on the reopened line.
    EXPECT_TRUE(camac->ResetComm(pty.slaveName(), 0.2, 19200, 8, 'N', 1));
    EXPECT_EQ(peer.frames(),
              (std::vector<Bytes>{W(0, 17, 30, 1), W(0, 17, 30, 0), W(0, 17, 30, 0), SPACE, W(0, 17, 30, 2)}));
    EXPECT_EQ(camac->getTrialLimit(), 200);
    termios t = pty.slaveAttributes();
    // The new baud rate reached the terminal.
    EXPECT_EQ(cfgetospeed(&t), speed_t(B19200));

    // A release the controller does not confirm fails before the reset.
    peer.respond(answering(0x02));
    peer.clear();
    EXPECT_FALSE(camac->ResetComm(pty.slaveName(), 0.05, 9600, 7, 'O', 2));
    // A release answered without Q stops ResetComm before any reset frame is sent.
    EXPECT_EQ(peer.frames(), (std::vector<Bytes>{W(0, 17, 30, 1)}));

    testing::internal::CaptureStderr();
    // A port that cannot be opened leaves the line closed, and later commands report that no line
    // is available.
    EXPECT_FALSE(camac->ResetComm("kavel_no_such_port", 0.05, 9600, 7, 'O', 2));
    EXPECT_FALSE(camac->getLine()->isOpen());
    EXPECT_EQ(camac->setdata(0, 16, 5, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR(Serial::Open): Error occured during the opening of the \"kavel_no_such_port\" device.\n" +
                  NOT_AVAILABLE + TROUBLE_SET);
    // Swallows whatever the destructor prints on the closed line.
    testing::internal::CaptureStderr();
    camac.reset();
    testing::internal::GetCapturedStderr();
}

TEST_F(SerialCamacOnPty, ResetCommAfterAFailedFirstOpenIsBoundedBySilence)
{
    testing::internal::CaptureStderr();
    // The refused baud rate leaves no open line after construction, so only ResetComm can reach
    // the peer.
    SerialCamac camac(pty.slaveName(), 1, "crate", 0.05, 500000, 7, 'O', 2); // refused baud rate
    peer.respond(SILENT);
    const auto begin = Clock::now();
    EXPECT_FALSE(camac.ResetComm(pty.slaveName(), 0.05, 9600, 7, 'O', 2));
    EXPECT_LT(Clock::now() - begin, 2s);
    // The unanswered release spends all 50 trials of the 0.05 s limit, and nothing else is sent.
    EXPECT_EQ(camac.getTrialsUsed(), 50);
    EXPECT_EQ(peer.frames(), (std::vector<Bytes>{W(0, 17, 30, 1)}));
    peer.respond(answering(0x06));
    testing::internal::GetCapturedStderr();
}

TEST_F(SerialCamacOnPty, BytesLeftAfterAnAnswerAreNotTheNextCommandsAnswer)
{
    auto camac = make(0.05);
    // The answer comes with a late copy of itself carrying other data; the next,
    // identical command must read its own answer, which comes a little later.
    std::atomic<int> served{0};
    // The first frame gets two answers back to back; later frames get one answer after 10 ms.
    peer.respond([&](const Bytes& f) {
        if (served++ == 0)
            return controllerAnswer(f, 0x06, 0x1111) + controllerAnswer(f, 0x06, 0x2222);
        std::this_thread::sleep_for(10ms);
        return controllerAnswer(f, 0x06, 0x3333);
    });
    // The second command must drop the stale copy carrying 0x2222 and wait for its own reply.
    EXPECT_EQ(camac->getdata(0, 0, 5, nullptr, false), 0x1111u);
    EXPECT_EQ(camac->getdata(0, 0, 5, nullptr, false), 0x3333u);
    peer.respond(answering(0x06));
}

TEST_F(SerialCamacOnPty, DestructorReleasesTheController)
{
    auto camac = make();
    camac.reset();
    EXPECT_EQ(peer.frames(), (std::vector<Bytes>{W(0, 17, 30, 1), W(0, 17, 30, 0)}));
}

TEST_F(SerialCamacOnPty, CommandsCarryDataAndStatus)
{
    auto camac = make();
    // Raw status 0x0E normalises to 11, the value that the status argument, setdata and a control
    // all return.
    peer.respond(answering(0x0E, 0xABCDEF));
    unsigned char status = 0;
    EXPECT_EQ(camac->getdata(3, 2, 7, &status, false), 0xABCDEFu);
    EXPECT_EQ(status, 11);
    EXPECT_EQ(camac->setdata(2, 16, 5, 0xABCDEF), 11);
    status = 0;
    // With its last argument true, getdata returns the status, not a data word.
    EXPECT_EQ(camac->getdata(0, 8, 4, &status, true), 11u);
    EXPECT_EQ(status, 11);
    EXPECT_EQ(peer.frames(), (std::vector<Bytes>{R(3, 2, 7), W(2, 16, 5, 0xABCDEF), R(0, 8, 4)}));

    unsigned int data = 0;
    peer.respond(answering(0x02, 0x123456)); // X only: the word comes, Q is missing
    // getData stores the word even when status 1 lacks a bit of mask 3; mask 1 is then met, while
    // mask 2, asked of Control, is not.
    EXPECT_FALSE(camac->getData(0, 0, 5, data, 3));
    EXPECT_EQ(data, 0x123456u);
    EXPECT_TRUE(camac->getData(0, 0, 5, data, 1));
    EXPECT_FALSE(camac->Control(0, 27, 5, 2));
}

TEST_F(SerialCamacOnPty, StatusErrorEndsTheCommandAtOnce)
{
    auto camac = make(0.5);
    for (bool goodCheck : {true, false}) {
        SCOPED_TRACE(goodCheck);
        // Status 0x07 is an error whatever the check byte, and the driver ends the command on the
        // first reply.
        peer.respond([goodCheck](const Bytes& f) { return controllerAnswer(f, 0x07, 0x1234, goodCheck); });
        unsigned char status = 0x55;
        testing::internal::CaptureStderr();
        const auto begin = Clock::now();
        // A failed read returns 0xFFFFFFFE and a failed write returns 0, and neither changes
        // status.
        EXPECT_EQ(camac->getdata(0, 0, 5, &status, false), 0xFFFFFFFEu);
        EXPECT_EQ(camac->setdata(0, 16, 5, 1), 0);
        EXPECT_LT(Clock::now() - begin, 300ms); // far below two trial limits
        EXPECT_EQ(testing::internal::GetCapturedStderr(), STATUS_ERROR + TROUBLE_GET + STATUS_ERROR + TROUBLE_SET);
        EXPECT_EQ(status, 0x55);
    }
    peer.respond(answering(0x06));
}

TEST_F(SerialCamacOnPty, WrongCheckByteCostsTrialsOnly)
{
    auto camac = make(0.05);
    // Every reply fails its check, so the read runs through all 50 trials and reports the limit.
    peer.respond([](const Bytes& f) { return controllerAnswer(f, 0x06, 0x1234, false); });
    testing::internal::CaptureStderr();
    EXPECT_EQ(camac->getdata(0, 0, 5, nullptr, false), 0xFFFFFFFEu);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), TRIAL_LIMIT + TROUBLE_GET);
    // The next command is not confused by what the last one left.
    peer.respond(answering(0x06, 0x4321));
    // The next read finds its own answer, not a late copy of a bad one.
    EXPECT_EQ(camac->getdata(0, 0, 5, nullptr, false), 0x4321u);
}

TEST_F(SerialCamacOnPty, ASilentControllerCostsTheTrialLimit)
{
    auto camac = make(0.5);
    peer.respond(SILENT);
    testing::internal::CaptureStderr();
    auto begin = Clock::now();
    EXPECT_EQ(camac->setdata(0, 16, 5, 1), 0);
    const auto elapsed = Clock::now() - begin;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), TRIAL_LIMIT + TROUBLE_SET);
    // Exactly 500 receive attempts, each waiting out the 1 ms line time-out.
    EXPECT_EQ(camac->getTrialsUsed(), 500);
    EXPECT_GE(elapsed, 500ms);

    // A control on a dead line returns the failure value, which no mask may read as an
    // answer: not Q (its bit is set in it), and not mask 0, which asks for nothing.
    peer.respond(answering(0x06));
    auto quick = make(0.02);
    peer.respond(SILENT);
    testing::internal::CaptureStderr();
    unsigned char status = 0x55;
    // The control returns the failure value and leaves status unchanged.
    EXPECT_EQ(quick->getdata(0, 8, 4, &status, true), 0xFFFFFFFEu);
    EXPECT_EQ(status, 0x55);
    for (unsigned char mask : {0, 1, 2, 3})
        EXPECT_FALSE(quick->Control(0, 8, 4, mask)) << int(mask);
    bool answer = true;
    EXPECT_FALSE(quick->Test(0, 27, 4, 2, answer));
    unsigned int data = 0;
    EXPECT_FALSE(quick->getData(0, 0, 4, data, 2));
    // getData still stores the failure value in data.
    EXPECT_EQ(data, 0xFFFFFFFEu);
    testing::internal::GetCapturedStderr();
    peer.respond(answering(0x06));
}

TEST_F(SerialCamacOnPty, NoiseAndFalseCandidatesBeforeTheEcho)
{
    auto camac = make(0.05);
    // Noise of several lengths, some of it equal to the frame's first byte 0x01, arrives before
    // the real echo, and the driver must skip it to find the answer.
    const Bytes noises[] = {{0x01}, {0x01, 0x01, 0x01}, {0x33, 0x01, 0x7F, 0x01, 0x3F, 0x60}, Bytes(40, 0x01)};
    for (const auto& noise : noises) {
        peer.respond([noise](const Bytes& f) {
            Bytes out = noise;
            const Bytes answer = controllerAnswer(f, 0x06, 0x2345);
            out.insert(out.end(), answer.begin(), answer.end());
            return out;
        });
        unsigned char status = 0;
        EXPECT_EQ(camac->getdata(0, 0, 5, &status, false), 0x2345u) << noise.size();
        EXPECT_EQ(status, 3);
        EXPECT_EQ(camac->setdata(0, 16, 5, 7), 3);
    }
}

// One register operation: the raw status of every reply, the word the replies carry, the call as a
// number, its expected result and the frames the peer must receive.
struct RegisterCase {
    const char* name;
    unsigned char status;                            // raw status of every reply
    std::uint32_t word;                              // the status register or P-data
    std::function<unsigned(SerialCamac&)> operation; // result as a number
    unsigned expected;
    std::vector<Bytes> frames;
};

TEST_F(SerialCamacOnPty, ControllerRegisterOperations)
{
    using Mode = SerialCamac::TEST_mode;
    // Controller registers sit at N30: the status register is read with F1, the set helper writes
    // with F19 and the clear helper with F23.
    const Bytes status = R(0, 1, 30);
    const auto set = [](unsigned data) { return W(0, 19, 30, data); };
    const auto clear = [](unsigned data) { return W(0, 23, 30, data); };
    // GetInhibit(true) tests bit 0x04 and GetInhibit(false) bit 0x40; device-test modes 0 to 2 set
    // bits 0x400, 0x800 and 0x1000, a refused set is tried five times, and mode 3 is read from bit
    // 13 but cannot be set. P-data flag bits 0x10, 0x20 and 0x08 give 1, 2 and 4, and 8 means the
    // register could not be read.
    const std::vector<RegisterCase> cases = {
        {"release inhibit", 0x06, 0, [](SerialCamac& c) { return c.SetResetInhibit(true); }, 1, {clear(4)}},
        {"set inhibit", 0x06, 0, [](SerialCamac& c) { return c.SetResetInhibit(false); }, 1, {set(4)}},
        {"inhibit without Q", 0x02, 0, [](SerialCamac& c) { return c.SetResetInhibit(true); }, 0, {clear(4)}},
        {"inhibit flag", 0x06, 0x04, [](SerialCamac& c) { return c.GetInhibit(true); }, 1, {status}},
        {"inhibit flag clear", 0x06, 0x40, [](SerialCamac& c) { return c.GetInhibit(true); }, 0, {status}},
        {"other inhibit flag", 0x06, 0x40, [](SerialCamac& c) { return c.GetInhibit(false); }, 1, {status}},
        {"inhibit flag unread", 0x02, 0x44, [](SerialCamac& c) { return c.GetInhibit(false); }, 0, {status}},
        {"device test 0 set",
         0x06,
         0,
         [](SerialCamac& c) { return c.SetResetDeviceTest(Mode(0), true); },
         1,
         {set(0x400)}},
        {"device test 1 clear",
         0x06,
         0,
         [](SerialCamac& c) { return c.SetResetDeviceTest(Mode(1), false); },
         1,
         {clear(0x800)}},
        {"device test 2 set",
         0x06,
         0,
         [](SerialCamac& c) { return c.SetResetDeviceTest(Mode(2), true); },
         1,
         {set(0x1000)}},
        {"device test refused",
         0x02,
         0,
         [](SerialCamac& c) { return c.SetResetDeviceTest(Mode(0), true); },
         0,
         {set(0x400), set(0x400), set(0x400), set(0x400), set(0x400)}},
        {"device test 3 cannot be set",
         0x06,
         0,
         [](SerialCamac& c) { return c.SetResetDeviceTest(Mode(3), true); },
         0,
         {}},
        {"device test out of range",
         0x06,
         0,
         [](SerialCamac& c) { return c.SetResetDeviceTest(Mode(7), true); },
         0,
         {}},
        {"check 0", 0x06, 1u << 10, [](SerialCamac& c) { return c.CheckDeviceTest(Mode(0)); }, 1, {status}},
        {"check 0 clear", 0x06, 1u << 12, [](SerialCamac& c) { return c.CheckDeviceTest(Mode(0)); }, 0, {status}},
        {"check 2", 0x06, 1u << 12, [](SerialCamac& c) { return c.CheckDeviceTest(Mode(2)); }, 1, {status}},
        {"check 3", 0x06, 1u << 13, [](SerialCamac& c) { return c.CheckDeviceTest(Mode(3)); }, 1, {status}},
        {"check 1 is not read", 0x06, ~0u, [](SerialCamac& c) { return c.CheckDeviceTest(Mode(1)); }, 0, {}},
        {"check unread", 0x02, ~0u, [](SerialCamac& c) { return c.CheckDeviceTest(Mode(0)); }, 0, {status}},
        {"P-data flag bit 4", 0x06, 0x10, [](SerialCamac& c) { return c.CheckPDataFlags(); }, 1, {status}},
        {"P-data flag bit 5", 0x06, 0x20, [](SerialCamac& c) { return c.CheckPDataFlags(); }, 2, {status}},
        {"P-data flag bit 3", 0x06, 0x08, [](SerialCamac& c) { return c.CheckPDataFlags(); }, 4, {status}},
        {"P-data flags all", 0x06, 0xFFC7 | 0x38, [](SerialCamac& c) { return c.CheckPDataFlags(); }, 7, {status}},
        {"P-data flags none", 0x06, 0xFFC7, [](SerialCamac& c) { return c.CheckPDataFlags(); }, 0, {status}},
        {"P-data flags unread", 0x02, 0x38, [](SerialCamac& c) { return c.CheckPDataFlags(); }, 8, {status}},
        {"P-data",
         0x06,
         0x123456,
         [](SerialCamac& c) {
             unsigned int d = 0;
             return c.GetPData(d, true) ? d : 0;
         },
         0x123456,
         {R(1, 0, 30)}},
        {"P-data without Q",
         0x02,
         0x123456,
         [](SerialCamac& c) {
             unsigned int d = 0;
             // Without Q, GetPData with true fails and with false succeeds, giving 0*2+1 = 1.
             return unsigned(c.GetPData(d, true)) * 2 + unsigned(c.GetPData(d, false));
         },
         1,
         {R(1, 0, 30), R(1, 0, 30)}},
    };
    auto camac = make(0.05);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with its own responder and an empty record.
        peer.respond(answering(c.status, c.word));
        peer.clear();
        EXPECT_EQ(c.operation(*camac), c.expected);
        EXPECT_EQ(peer.frames(), c.frames);
    }
}

TEST(SerialCamac, ALineThatIsNotThere)
{
    testing::internal::CaptureStderr();
    // An unopenable port makes the constructor print the open error and then the reset failure.
    auto camac = std::make_unique<SerialCamac>("kavel_no_such_port", 1, "", 0.5, 9600, 7, 'O', 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR(Serial::Open): Error occured during the opening of the \"kavel_no_such_port\" device.\n" +
                  CONSTRUCTOR_FAILED);

    testing::internal::CaptureStderr();
    unsigned char status = 0x55;
    EXPECT_EQ(camac->setdata(0, 16, 1, 1), 0);
    EXPECT_EQ(camac->getdata(0, 0, 1, &status, false), 0xFFFFFFFEu);
    EXPECT_EQ(status, 0x55);
    // Each command reports the missing line and then its own trouble message.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), NOT_AVAILABLE + TROUBLE_SET + NOT_AVAILABLE + TROUBLE_GET);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(camac->Reset());
    EXPECT_FALSE(camac->Control(0, 8, 1, 2));
    EXPECT_FALSE(camac->SetResetInhibit(true));
    EXPECT_FALSE(camac->GetInhibit(true));
    // 8 again stands for a register that could not be read.
    EXPECT_EQ(camac->CheckPDataFlags(), 8u);
    const unsigned char frame[16] = {};
    unsigned char reply[7];
    // communicate returns -1 on a closed line.
    EXPECT_EQ(camac->communicate(frame, reply, 7, 20, false), -1);
    camac.reset();
    testing::internal::GetCapturedStderr();
}

TEST_F(SerialCamacOnPty, RefusedLineParametersLeaveNoUsableLine)
{
    struct {
        int baud, databits;
        char parity;
    } const cases[] = {{500000, 7, 'O'}, {9600, 9, 'O'}, {9600, 7, 'o'}};
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        const auto begin = Clock::now();
        {
            SerialCamac camac(pty.slaveName(), 1, "", 0.5, c.baud, c.databits, c.parity, 2);
            EXPECT_EQ(camac.setdata(0, 16, 1, 1), 0);
            EXPECT_FALSE(camac.getLine()->isOpen());
        }
        // With no line, construction and a command end well under 200 ms rather than waiting out
        // the trials.
        EXPECT_LT(Clock::now() - begin, 200ms);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(CONSTRUCTOR_FAILED), std::string::npos);
        EXPECT_NE(err.find(NOT_AVAILABLE + TROUBLE_SET), std::string::npos);
    }
    // Nothing reached the peer in any case.
    EXPECT_TRUE(peer.frames().empty());
}

} // namespace
