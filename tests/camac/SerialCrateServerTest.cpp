/*
 * Tests a simulated serial CAMAC crate server, driving it over its pseudo-terminal either with a
 * SerialCamac client or with raw bytes. The fixture plugs one RegisterModule into station STATION
 * of a one-crate CrateModel, then opens and starts the server. Clients reach the server through
 * its slave name, and the test reads and writes the module's registers under the crate's lock
 * because the server thread touches them as well. The cases cover plain commands, frame filtering
 * on the raw line, hex tracing, each injected fault kind, a fault soak, line-time and real-time
 * emulation, and stopping and restarting.
 */
#include "sim/SerialCrateServer.h"
#include "camac/SerialCamac.h"
#include "sim/CrateModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <random>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;
using Server = sim::SerialCrateServer;

// Sixteen plain registers: F0-F7 read, F16-F23 write, F8 tests for a non-zero
// register, F9 clears it.
class RegisterModule : public sim::CamacModule {
public:
    // The address a indexes regs directly, so it must be below 16. X is set on every answer; the
    // second flag follows Q and is false for F8 on a zero register and for any function outside
    // the listed ranges.
    sim::CamacAnswer command(unsigned a, unsigned f, std::uint32_t data) override
    {
        if (f < 8)
            return {true, true, regs[a]};
        if (f >= 16 && f <= 23) {
            regs[a] = data;
            return {true, true, 0};
        }
        if (f == 8)
            return {true, regs[a] != 0, 0};
        if (f == 9) {
            regs[a] = 0;
            return {true, true, 0};
        }
        return {true, false, 0};
    }
    std::array<std::uint32_t, 16> regs{};
};

// Every test plugs its module here; station 9 stays empty and is used to get an answer without X
// or Q.
constexpr unsigned STATION = 5;

class SerialCrateServerTest : public ::testing::Test {
protected:
    // The module is inserted before the server is built, so the first frame already finds it.
    // Options default to no faults and no timing emulation unless a test sets them.
    void serve(Server::Options options = {})
    {
        crate.insert(STATION, module);
        server = std::make_unique<Server>(crate, options);
        ASSERT_TRUE(server->open());
        ASSERT_TRUE(server->start());
    }
    // Crate number 1 matches the CrateModel{1} the server answers for. The line-time test counts
    // bytes with the 7, 'O', 2 settings given here.
    std::unique_ptr<SerialCamac> connect(double timeout = 0.05, int baud = 9600)
    {
        return std::make_unique<SerialCamac>(server->slaveName(), 1, "crate", timeout, baud, 7, 'O', 2);
    }

    // The server thread reaches the module under the crate's lock; so does the test.
    std::uint32_t reg(unsigned a)
    {
        std::lock_guard<std::mutex> guard(crate.lock());
        return module->regs[a];
    }
    void setReg(unsigned a, std::uint32_t value)
    {
        std::lock_guard<std::mutex> guard(crate.lock());
        module->regs[a] = value;
    }

    // The crate number also appears in the trace lines, and frames addressed to crate 2 get no
    // answer.
    sim::CrateModel crate{1};
    std::shared_ptr<RegisterModule> module = std::make_shared<RegisterModule>();
    std::unique_ptr<Server> server;
};

TEST_F(SerialCrateServerTest, ServesTheCrateToASerialCamac)
{
    serve();
    auto camac = connect();
    // Opening the client writes control values 0 and then 2; closing it writes 1 and then 0, which
    // is checked at the end.
    EXPECT_EQ(crate.controlWrites(), (std::vector<std::uint32_t>{0, 2}));

    EXPECT_TRUE(camac->setData(3, 16, STATION, 0xABCDEF, 3));
    EXPECT_EQ(reg(3), 0xABCDEFu);
    unsigned int data = 0;
    EXPECT_TRUE(camac->getData(3, 0, STATION, data, 3));
    EXPECT_EQ(data, 0xABCDEFu);
    // F8 reports Q only while register 3 is non-zero, so it holds before the F9 clear and fails
    // after it.
    EXPECT_TRUE(camac->Control(3, 8, STATION, 2));
    EXPECT_TRUE(camac->Control(3, 9, STATION, 3));
    EXPECT_FALSE(camac->Control(3, 8, STATION, 2));
    // An empty station gives neither X nor Q.
    EXPECT_EQ(camac->setdata(0, 16, 9, 1), 0);
    EXPECT_EQ(camac->getdata(0, 8, 9, nullptr, true), 0u);

    // The crate starts inhibited. SetResetInhibit(true) lifts the inhibit and
    // SetResetInhibit(false) sets it again, and the crate and GetInhibit agree each time.
    EXPECT_TRUE(crate.inhibit());
    EXPECT_TRUE(camac->GetInhibit(true));
    EXPECT_TRUE(camac->SetResetInhibit(true));
    EXPECT_FALSE(crate.inhibit());
    EXPECT_FALSE(camac->GetInhibit(true));
    EXPECT_TRUE(camac->SetResetInhibit(false));
    EXPECT_TRUE(crate.inhibit());

    EXPECT_TRUE(camac->SetResetDeviceTest(SerialCamac::TEST_MODE_2, true));
    EXPECT_TRUE(camac->CheckDeviceTest(SerialCamac::TEST_MODE_2));
    EXPECT_TRUE(camac->SetResetDeviceTest(SerialCamac::TEST_MODE_2, false));
    EXPECT_FALSE(camac->CheckDeviceTest(SerialCamac::TEST_MODE_2));
    crate.setPData(0x123456);
    EXPECT_TRUE(camac->GetPData(data, true));
    EXPECT_EQ(data, 0x123456u);

    camac.reset();
    const auto writes = crate.controlWrites();
    EXPECT_EQ(std::vector<std::uint32_t>(writes.end() - 2, writes.end()), (std::vector<std::uint32_t>{1, 0}));
    EXPECT_EQ(server->faultsInjected(), 0u);
    // Two frames are served at connect (the 0 and 2 control writes), one for each of the sixteen
    // client calls above, and two at close (the 1 and 0 writes).
    EXPECT_EQ(server->framesServed(), 2u + 16u + 2u);
}

TEST_F(SerialCrateServerTest, OutlivesManyProgramRuns)
{
    serve();
    // Each run opens and closes a fresh client on the same server, the way repeated program runs
    // would. The register must hold the run number each time, so the line still carries commands
    // after every close.
    for (unsigned run = 0; run < 25; ++run) {
        auto camac = connect();
        ASSERT_TRUE(camac->setData(1, 16, STATION, run, 3)) << run;
        unsigned int data = 0;
        ASSERT_TRUE(camac->getData(1, 0, STATION, data, 3)) << run;
        EXPECT_EQ(data, run);
    }
}

// Talks to the server as a bare line, to see its exact bytes.
class RawLine {
public:
    // O_NOCTTY keeps the pty from becoming the test process's controlling terminal.
    explicit RawLine(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_NOCTTY)) {}
    ~RawLine() { ::close(fd); }
    void send(const Bytes& bytes) { ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // Everything until the line stays quiet for a while after at least `least` bytes came
    // (a loaded machine may be slow to start the answer); gives up after two seconds.
    Bytes receive(std::size_t least, std::chrono::milliseconds quiet)
    {
        Bytes got;
        // Each poll waits up to `quiet`. A timeout or error ends the read only once `least` bytes
        // have arrived; with fewer, it keeps waiting until the two-second limit.
        pollfd p{fd, POLLIN, 0};
        unsigned char block[256];
        const auto limit = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < limit) {
            if (poll(&p, 1, int(quiet.count())) <= 0) {
                if (got.size() >= least)
                    break;
                continue;
            }
            const ssize_t n = ::read(fd, block, sizeof block);
            // A read error or end of file stops the loop with whatever has been gathered so far.
            if (n <= 0)
                break;
            got.insert(got.end(), block, block + n);
        }
        return got;
    }

private:
    int fd;
};

Bytes frameBytes(const SerialCamac::Frame& f)
{
    return Bytes(f.begin(), f.end());
}

// Takes the left side by value so that it can append and return it without a further copy.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(SerialCrateServerTest, AnswersOnlyWholeFramesForItsCrate)
{
    serve();
    setReg(2, 0xABCDEF);
    RawLine line(server->slavePath());
    const Bytes read = frameBytes(SerialCamac::readFrame(1, 2, 0, STATION));
    const Bytes write = frameBytes(SerialCamac::writeFrame(1, 4, 16, STATION, 0x3F));
    const Bytes control = frameBytes(SerialCamac::readFrame(1, 2, 8, STATION));
    // Echo with lead 00, status X+Q 06, data groups, check: 0x40 XOR all of them is 0.
    Bytes readAnswer = read;
    const Bytes readReply = {0x00, 0x06, 0x2A, 0x3C, 0x37, 0x2F, 0x40 ^ 0x06 ^ 0x2A ^ 0x3C ^ 0x37 ^ 0x2F};
    std::copy(readReply.begin(), readReply.end(), readAnswer.begin() + 6);
    Bytes badCheck = read;
    // Flipping one bit inside the frame breaks its check, so the server must stay silent.
    badCheck[4] ^= 0x01;
    Bytes writeAnswer = write;
    // A write frame carries its reply at index 10. The check here is 0x40 ^ 0x00 ^ 0x06 = 0x46.
    writeAnswer[10] = 0x00, writeAnswer[11] = 0x06, writeAnswer[12] = 0x46;
    Bytes controlAnswer = control;
    controlAnswer[6] = 0x00, controlAnswer[7] = 0x06, controlAnswer[8] = 0x46;
    // A run of 0x60 bytes that the server must ignore. Each case sends it afterwards to flush any
    // half-frame left on the line.
    const Bytes space(16, 0x60);

    struct {
        const char* name;
        Bytes sent;
        Bytes expected;
    } const cases[] = {
        {"read", read, readAnswer},
        {"write", write, writeAnswer},
        {"control", control, controlAnswer},
        {"space string", space, {}},
        {"another crate", frameBytes(SerialCamac::readFrame(2, 2, 0, STATION)), {}},
        {"bad check", badCheck, {}},
        {"garbage first", Bytes{0x01, 0x02, 0x99, 0x60, 0x3F} + read, readAnswer},
        {"partial frame first", Bytes(read.begin(), read.begin() + 9) + read, readAnswer},
        {"space then frame", space + read, readAnswer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        line.send(c.sent);
        // For the silent cases the expected size is zero, so receive returns after the first quiet
        // period and must come back empty.
        EXPECT_EQ(line.receive(c.expected.size(), 50ms), c.expected);
        // What was left over must not spoil the next exchange.
        line.send(space);
    }
    // Only the write case touched register 4, so its value shows the write reached the module.
    EXPECT_EQ(reg(4), 0x3Fu);
}

TEST_F(SerialCrateServerTest, TracesFramesInHex)
{
    serve();
    auto camac = connect();
    // Tracing is switched on after the connect so the capture holds only the setdata exchange.
    server->setTrace(true);
    testing::internal::CaptureStderr();
    camac->setdata(0, 16, STATION, 0xABCDEF);
    server->setTrace(false);
    const std::string trace = testing::internal::GetCapturedStderr();
    // The rx line is the request as received. The tx line is the same frame echoed with lead,
    // status and check written over its placeholders.
    EXPECT_NE(trace.find("serial crate 1 rx: 01 00 30 25 2A 3C 37 2F 1A 3F 3F 3F 3F 60 60 60\n"), std::string::npos)
        << trace;
    EXPECT_NE(trace.find("serial crate 1 tx: 01 00 30 25 2A 3C 37 2F 1A 3F 00 06 46 60 60 60\n"), std::string::npos)
        << trace;
}

// `succeeds` means the client still gets the right data despite the fault. `message` is the stderr
// text expected before getdata's own error line.
struct FaultCase {
    const char* name;
    unsigned fault;
    bool succeeds;
    std::string message;
};

TEST_F(SerialCrateServerTest, InjectsEachFaultKind)
{
    // Noise alone must be survived. Bad checks and missing replies use up the client's trials, and
    // a set error bit is reported as a status error.
    const FaultCase cases[] = {
        {"noise", Server::FAULT_NOISE, true, ""},
        {"bad check", Server::FAULT_BAD_CHECK, false,
         "WARNING: SerialCamac::communicate: trial number limit exceeded.\n"},
        {"no reply", Server::FAULT_NO_REPLY, false,
         "WARNING: SerialCamac::communicate: trial number limit exceeded.\n"},
        {"error bit", Server::FAULT_ERROR_BIT, false, "ERROR: SerialCamac::communicate: Status error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own crate and server so one fault setting cannot carry over into
        // the next. A faultRate of 1.0 injects the fault on every reply.
        sim::CrateModel faulty(1);
        auto registers = std::make_shared<RegisterModule>();
        faulty.insert(STATION, registers);
        Server::Options options;
        options.faultRate = 1.0;
        options.faults = c.fault;
        Server peer(faulty, options);
        ASSERT_TRUE(peer.open());
        ASSERT_TRUE(peer.start());
        // Discards whatever the client prints while it connects through the faulty server.
        testing::internal::CaptureStderr();
        // Only the faults that cost the whole trial limit get a short one: a reply that comes,
        // with or without its error bit, must not be cut off on a loaded machine.
        const bool waitsOut = c.fault == Server::FAULT_BAD_CHECK || c.fault == Server::FAULT_NO_REPLY;
        auto camac = std::make_unique<SerialCamac>(peer.slaveName(), 1, "", waitsOut ? 0.02 : 0.5, 9600, 7, 'O', 2);
        testing::internal::GetCapturedStderr();
        faulty.execute(STATION, 1, 16, 0x010101); // crate byte values in the data as well
        for (int i = 0; i < 20; ++i) {
            testing::internal::CaptureStderr();
            unsigned char status = 0;
            const unsigned int data = camac->getdata(1, 0, STATION, &status, false);
            const std::string err = testing::internal::GetCapturedStderr();
            if (c.succeeds) {
                EXPECT_EQ(data, 0x010101u);
                EXPECT_EQ(status, 3);
                EXPECT_EQ(err, "");
            } else {
                // A failed getdata returns 0xFFFFFFFE with status 0, and an error line follows the
                // warning.
                EXPECT_EQ(data, 0xFFFFFFFEu);
                EXPECT_EQ(status, 0);
                EXPECT_EQ(err, c.message + "ERROR(SerialCamac::getdata): communication trouble!\n");
            }
        }
        // With faultRate 1.0, each of the twenty commands met at least one fault.
        EXPECT_GE(peer.faultsInjected(), 20u);
        // Swallows any messages printed while the client closes.
        testing::internal::CaptureStderr();
        camac.reset();
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(SerialCrateServerTest, LateAndDuplicateRepliesAreNeverAnotherCommandsAnswer)
{
    for (const unsigned fault : {unsigned(Server::FAULT_LATE), unsigned(Server::FAULT_DUPLICATE)}) {
        SCOPED_TRACE(fault);
        sim::CrateModel faulty(1);
        auto registers = std::make_shared<RegisterModule>();
        faulty.insert(STATION, registers);
        // Register a holds 0x111111 * (a + 1): 0x111111 for a = 0 and 0x222222 for a = 1. A reply
        // taken for the wrong command therefore shows up as a mismatch.
        for (unsigned a = 0; a < 4; ++a)
            faulty.execute(STATION, a, 16, 0x111111 * (a + 1));
        Server::Options options;
        options.faultRate = 1.0;
        options.faults = fault;
        Server peer(faulty, options);
        ASSERT_TRUE(peer.open());
        ASSERT_TRUE(peer.start());
        testing::internal::CaptureStderr();
        // The short timeout for FAULT_LATE makes the client give up before the late reply arrives,
        // so that reply is still on the line when the next command starts.
        auto camac = std::make_unique<SerialCamac>(peer.slaveName(), 1, "", fault == Server::FAULT_LATE ? 0.02 : 0.5, 9600, 7, 'O', 2);
        int answered = 0;
        for (int i = 0; i < 12; ++i) {
            const unsigned a = i % 2;
            const unsigned int data = camac->getdata(a, 0, STATION, nullptr, false);
            // A failed read gives 0xFFFFFFFE and is not counted. Any other value must be the data
            // of the subaddress this very command read.
            if (data != 0xFFFFFFFEu) {
                EXPECT_EQ(data, 0x111111 * (a + 1)) << "command " << i;
                ++answered;
            }
        }
        // A late reply belongs to the command before, which read the other subaddress; a
        // peer that falls behind (a loaded machine) may hold back the reply of the same
        // command two before, which carries this one's data. A duplicate is dropped.
        if (fault == Server::FAULT_DUPLICATE) {
            EXPECT_EQ(answered, 12);
        }
        camac.reset();
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(SerialCrateServerTest, SoakWithFaultsNeverGivesAWrongAnswer)
{
    Server::Options options;
    options.seed = 7;
    options.faultRate = 0.1;
    serve(options);
    testing::internal::CaptureStderr();
    auto camac = connect(0.01);

    // What each register may hold: a failed write may or may not have reached it.
    std::array<std::vector<std::uint32_t>, 4> possible;
    // Every register starts at zero, so 0 is the only value it may hold.
    possible.fill({0});
    std::mt19937 random(3);
    int ok = 0, failed = 0, wrong = 0;
    Clock::duration longest{};
    for (int i = 0; i < 2000; ++i) {
        const unsigned a = random() % 4;
        const auto begin = Clock::now();
        auto& may = possible[a];
        const auto holds = [&](std::uint32_t v) { return std::find(may.begin(), may.end(), v) != may.end(); };
        // Each step picks a random register and one of three operations: a write, a read, or an F8
        // test.
        switch (random() % 3) {
        case 0: {
            const std::uint32_t value = random() & 0xFFFFFF;
            const unsigned char status = camac->setdata(a, 16, STATION, value);
            // Status 3 (X and Q) pins the register to the written value. Status 0 leaves the old
            // values possible and adds the new one. Any other status counts as wrong.
            if (status == 3)
                may = {value}, ++ok;
            else if (status == 0)
                may.push_back(value), ++failed;
            else
                ++wrong;
            break;
        }
        case 1: {
            unsigned char status = 0;
            const unsigned int value = camac->getdata(a, 0, STATION, &status, false);
            // A successful read must return one of the possible values and then narrows the set to
            // that value. A failure must come back as 0xFFFFFFFE with status 0.
            if (status == 3 && holds(value))
                may = {value}, ++ok;
            else if (status == 0 && value == 0xFFFFFFFE)
                ++failed;
            else
                ++wrong;
            break;
        }
        default: {
            const unsigned int status = camac->getdata(a, 8, STATION, nullptr, true);
            const bool anyZero = holds(0);
            const bool anyNonZero = std::any_of(may.begin(), may.end(), [](std::uint32_t v) { return v != 0; });
            // F8 answers 3 (X and Q) for a non-zero register and 1 (X only) for a zero one. Either
            // answer is accepted as long as some possible value fits it. The test never narrows
            // the set.
            if ((status == 3 && anyNonZero) || (status == 1 && anyZero))
                ++ok;
            else if (status == Camac::TRANSFER_FAILED)
                ++failed;
            else
                ++wrong;
            break;
        }
        }
        longest = std::max(longest, Clock::now() - begin);
    }
    camac.reset();
    testing::internal::GetCapturedStderr();
    // No answer may ever be wrong, faults must actually be hit, and most commands must still
    // succeed. No single command may take as long as 500 ms.
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(failed, 50);
    EXPECT_GT(ok, 1700);
    EXPECT_LT(longest, 500ms);
    EXPECT_GT(server->faultsInjected(), 100u);
}

TEST_F(SerialCrateServerTest, EmulatesTheLineTime)
{
    Server::Options options;
    options.lineTime = true;
    serve(options);
    // 2400 baud with a one-second timeout, so the emulated delay is long enough to measure and
    // well inside the timeout.
    auto camac = connect(1.0, 2400);
    // 16 bytes out, 16 back; a pty keeps 8 data bits: 11 bits a byte with two stop bits.
    const auto begin = Clock::now();
    EXPECT_EQ(camac->setdata(0, 16, STATION, 1), 3);
    const auto elapsed = Clock::now() - begin;
    // 32 bytes × 11 bits = 352 bits, and 352 / 2400 is about 147 ms, so at least 140 ms must pass.
    EXPECT_GE(elapsed, 140ms);
    EXPECT_LT(elapsed, 600ms);
}

TEST_F(SerialCrateServerTest, AdvancesTheCrateInRealTime)
{
    Server::Options options;
    options.realTime = true;
    serve(options);
    auto camac = connect();
    // With realTime set, the crate's clock follows wall time. After a 30 ms sleep and one command
    // it must have advanced at least that far.
    const auto before = crate.clock();
    std::this_thread::sleep_for(30ms);
    camac->setdata(0, 16, STATION, 1);
    EXPECT_GE(crate.clock() - before, 30ms);
}

TEST_F(SerialCrateServerTest, StopsPromptlyAndStartsAgain)
{
    serve();
    auto begin = Clock::now();
    server->stop();
    // stop must return within 100 ms and not wait out a read timeout. A second start must serve
    // new clients again.
    EXPECT_LT(Clock::now() - begin, 100ms);
    ASSERT_TRUE(server->start());
    auto camac = connect();
    EXPECT_EQ(camac->setdata(0, 16, STATION, 1), 3);
}

} // namespace
