/*
 * Tests the parallel-port CAMAC controller against a simulated card and crate. The fixture
 * switches port I/O to the simulated backend, attaches a traced card model at BASE and puts a
 * recording Probe module at STATION, so tests can compare the exact port reads and writes a call
 * makes with what the module received. Most tests first call open(), which does the Reset and
 * releases Inhibit, and then call trace() to empty the card's record before the call under test.
 * Faults, busy reads and stuck cycles are injected into the card model to drive the error and
 * time-out paths. The fixture's destructor fails any test that touched a port it had not been
 * granted.
 */
#include "camac/ParallelCamac.h"
#include "platform/PortIO.h"
#include "sim/CrateModel.h"
#include "sim/ParallelCardModel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using platform::PortIO;
using Access = sim::ParallelCardModel::Access;
using Fault = sim::ParallelCardModel::Fault;

// Port base of the simulated card; the controller's ports are offsets from it, and the error texts
// print it in hex as 300.
constexpr std::uint32_t BASE = 0x300;
constexpr unsigned STATION = 5;

// Builds an expected trace entry for a write of value to port BASE+offset; in() below does the
// same for a read that the card answered with value.
Access out(std::uint32_t offset, std::uint8_t value)
{
    return {Access::Out, offset, value};
}
Access in(std::uint32_t offset, std::uint8_t value)
{
    return {Access::In, offset, value};
}
} // namespace

namespace sim {
// gtest finds this overload by argument-dependent lookup in namespace sim and uses it to print
// Access values as out(offset, 0xvalue) when a trace comparison fails.
void PrintTo(const ParallelCardModel::Access& a, std::ostream* os)
{
    *os << (a.kind == ParallelCardModel::Access::In ? "in(" : "out(") << a.offset << ", 0x" << std::hex
        << unsigned(a.value) << std::dec << ")";
}
} // namespace sim

namespace {

// Answers every command as told and remembers the last one and the dataway commands.
class Probe : public sim::CamacModule {
public:
    // Records every command and returns the answer the test set, so a test can check both what
    // reached the dataway and how the controller maps the module's reply.
    sim::CamacAnswer command(unsigned a, unsigned f, std::uint32_t data) override
    {
        last = {a, f, data};
        return answer;
    }
    void initialise() override { ++initialised; }
    void clear() override { ++cleared; }

    struct Command {
        // These defaults are values no test sends, so comparing against last shows whether any
        // command arrived at all.
        unsigned a = 99, f = 99;
        std::uint32_t data = 0;
        bool operator==(const Command&) const = default;
    } last;
    sim::CamacAnswer answer{true, true, 0};
    int initialised = 0, cleared = 0;
};

class ParallelCamacTest : public ::testing::Test {
protected:
    // The probe goes in before the card is attached, and grants are reset here and in the
    // destructor so that one test's grant never lets the next touch ports unchecked.
    ParallelCamacTest()
    {
        crate.insert(STATION, probe);
        PortIO::resetGrants();
        PortIO::attach(BASE, sim::ParallelCardModel::PORTS, card);
    }
    ~ParallelCamacTest() override
    {
        // Any access to a port the controller had not requested fails the test here, including
        // tests that expect no access at all.
        EXPECT_EQ(PortIO::ungrantedAccesses(), 0u) << "a port was touched without access to it";
        PortIO::detach(card);
        PortIO::resetGrants();
    }
    // Opens the controller, releases the Inhibit that Z set and starts a fresh trace.
    void open()
    {
        ASSERT_TRUE(camac.Reset());
        ASSERT_TRUE(camac.SetResetInhibit(true));
        trace();
    }
    std::vector<Access> trace()
    {
        auto accesses = card.trace();
        card.clearTrace();
        return accesses;
    }

    // Members are built in declaration order: the backend scope comes first so that the card, the
    // controller and everything after it use the simulated ports, and the card needs the crate it
    // wraps.
    platform::PortIOBackendScope backend{PortIO::Backend::Simulated};
    sim::CrateModel crate{1};
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
    sim::ParallelCardModel card{crate};
    ParallelCamac camac{"pcam", 1, BASE};
    // The comma expression switches tracing on during construction, after card exists, so even the
    // Reset inside open() is recorded before trace() empties the record.
    bool tracing = (card.setTracing(true), true);
};

TEST_F(ParallelCamacTest, CommandsWriteTheCardPortsInTheirOrder)
{
    open();
    probe->answer = {true, true, 0xABCDEF};
    // A write puts the 24-bit word out low byte first on ports 2 to 4, then station, subaddress
    // and function on ports 5 to 7, and reads the status on port 8; card status 0x90 normalises to
    // 3, which setdata returns.
    EXPECT_EQ(camac.setdata(1, 16, 5, 0x123456), 3);
    EXPECT_EQ(trace(), (std::vector<Access>{out(2, 0x56), out(3, 0x34), out(4, 0x12), out(5, 5), out(6, 1), out(7, 16),
                                            in(8, 0x90)}));
    EXPECT_EQ(probe->last, (Probe::Command{1, 16, 0x123456}));

    EXPECT_EQ(camac.setdata(2, 17, 5, 0xFF654321), 3) << "bits above 23 are dropped";
    EXPECT_EQ(trace(), (std::vector<Access>{out(2, 0x21), out(3, 0x43), out(4, 0x65), out(5, 5), out(6, 2), out(7, 17),
                                            in(8, 0x90)}));

    unsigned char status = 0;
    // A read sends N, A and F, then takes the status and the word back low byte first from ports 9
    // to 11: 0xEF, 0xCD and 0xAB give 0xABCDEF.
    EXPECT_EQ(camac.getdata(3, 0, 5, &status, false), 0xABCDEFu);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(trace(), (std::vector<Access>{out(5, 5), out(6, 3), out(7, 0), in(8, 0x90), in(9, 0xEF), in(10, 0xCD),
                                            in(11, 0xAB)}));

    probe->answer = {true, false, 0};
    // With its last argument true, getdata reads no data ports; the probe's changed answer gives
    // card status 0x10, normalised 1, which is returned in place of data.
    EXPECT_EQ(camac.getdata(0, 8, 5, nullptr, true), 1u) << "a control returns the status";
    EXPECT_EQ(trace(), (std::vector<Access>{out(5, 5), out(6, 0), out(7, 8), in(8, 0x10)}));
    EXPECT_EQ(probe->last, (Probe::Command{0, 8, 0}));
}

TEST_F(ParallelCamacTest, CardStatusBitsMapOntoTheCommonStatus)
{
    struct Case {
        unsigned char card, normalised;
    };
    // Each card bit maps to one normalised bit: 0x10 to 1, 0x80 to 2, 0x02 to 4, 0x04 to 8 and
    // 0x08 to 16, while 0x01, 0x20 and 0x40 drop out; 0x98 therefore gives 1+2+16 = 0x13.
    const Case cases[] = {{0x01, 0}, {0x02, 4}, {0x04, 8}, {0x08, 16},   {0x10, 1},    {0x20, 0},    {0x40, 0},
                          {0x80, 2}, {0x90, 3}, {0x00, 0}, {0xFF, 0x1F}, {0x06, 0x0C}, {0x98, 0x13}, {0x6F, 0x1C}};
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "card status 0x" << std::hex << unsigned(c.card));
        EXPECT_EQ(ParallelCamac::transform2u(c.card), c.normalised);
        // A status with the in-progress bit 0x04 but without the error bit 0x02 keeps the
        // controller waiting, so it cannot be fed through a command.
        if ((c.card & 0x06) == 0x04)
            continue; // still busy: the wait goes on
        // The fault replaces the card status of the next N5 A0 F1 only, so the control that
        // follows must see the normal 0x90 again.
        card.failNext(STATION, 0, 1, Fault::Status, c.card);
        unsigned char status = 0xEE;
        camac.getdata(0, 1, STATION, &status, false);
        EXPECT_EQ(status, c.normalised);
        EXPECT_EQ(camac.getdata(0, 1, STATION, nullptr, true), 3u) << "the fault was for one command";
    }
}

TEST_F(ParallelCamacTest, TheWaitGoesOnWhileTheCycleRunsAndEndsAtAnError)
{
    open();
    // The next three status reads show in-progress 0x04, so the wait polls port 8 until the fourth
    // read gives 0x90.
    card.setBusyReads(3);
    EXPECT_EQ(camac.getdata(0, 8, STATION, nullptr, true), 3u);
    EXPECT_EQ(trace(), (std::vector<Access>{out(5, 5), out(6, 0), out(7, 8), in(8, 0x04), in(8, 0x04), in(8, 0x04),
                                            in(8, 0x90)}));
    card.setBusyReads(0);
    // The error bit ends the wait even while the in-progress bit shows.
    for (const unsigned char cardStatus : {0x02, 0x06}) {
        card.failNext(STATION, 0, 8, Fault::Status, cardStatus);
        EXPECT_EQ(camac.getdata(0, 8, STATION, nullptr, true), ParallelCamac::transform2u(cardStatus));
        EXPECT_EQ(trace().size(), 4u) << "one status read";
    }
    // The card's error for a command that never reached the dataway.
    card.failNext(STATION, 0, 16, Fault::Error);
    EXPECT_EQ(camac.setdata(0, 16, STATION, 7), Camac::STATUS_ERROR);
    // The probe still holds the earlier control, never this F16.
    EXPECT_NE(probe->last.f, 16u);
}

TEST_F(ParallelCamacTest, SetCrateSelectsACrateOnTheHighwayOnlyWhenItChanges)
{
    sim::CrateModel second(2);
    auto far = std::make_shared<Probe>();
    second.insert(STATION, far);
    ASSERT_TRUE(card.addCrate(second));
    open();

    // setCrate compares against the crate the card last had selected; selecting that same crate
    // writes nothing.
    EXPECT_TRUE(camac.setCrate(1));
    EXPECT_TRUE(trace().empty()) << "the current crate is not selected again";

    card.setBusyReads(2);
    EXPECT_TRUE(camac.setCrate(2));
    EXPECT_EQ(camac.getCrate(), 2);
    // A change writes the crate number to port 0 and polls port 1 until its busy bit 0x04 clears,
    // here after two busy reads.
    EXPECT_EQ(trace(), (std::vector<Access>{out(0, 2), in(1, 0x04), in(1, 0x04), in(1, 0x00)}));
    card.setBusyReads(0);
    // Inhibit commands go to the selected crate, so this releases crate 2's Inhibit; crate 1's was
    // already released by open().
    ASSERT_TRUE(camac.SetResetInhibit(true));
    EXPECT_FALSE(second.inhibit());
    EXPECT_FALSE(crate.inhibit());
    EXPECT_EQ(camac.setdata(3, 16, STATION, 42), 3);
    EXPECT_EQ(far->last, (Probe::Command{3, 16, 42}));
    EXPECT_NE(probe->last.f, 16u);

    // setCrate accepts a number that no crate answers; the failure shows only at the next command.
    EXPECT_TRUE(camac.setCrate(3));
    EXPECT_EQ(camac.setdata(3, 16, STATION, 42), Camac::STATUS_ERROR) << "no crate 3 answers";
}

TEST_F(ParallelCamacTest, ResetOfANewControllerRequestsThePortsSelectsAndInitialises)
{
    // Construction requests no ports; only Reset does.
    EXPECT_FALSE(PortIO::granted(BASE));
    ASSERT_TRUE(camac.Reset());
    EXPECT_TRUE(camac.isOpened());
    // Reset asks for twelve ports, BASE to BASE+11, and no more.
    for (std::uint32_t port = BASE; port < BASE + 12; ++port)
        EXPECT_TRUE(PortIO::granted(port));
    EXPECT_FALSE(PortIO::granted(BASE + 12));
    // A first Reset selects crate 1, waits for port 1 to read 0, then sends N28 A8 F26, the
    // initialise the probe counts, which is answered with 0x98.
    EXPECT_EQ(trace(), (std::vector<Access>{out(0, 1), in(1, 0), out(5, 28), out(6, 8), out(7, 26), in(8, 0x98)}));
    EXPECT_EQ(probe->initialised, 1);
    EXPECT_EQ(probe->cleared, 0) << "a new controller does not clear the crate";
}

TEST_F(ParallelCamacTest, ResetOfAnOpenedControllerClearsGivesBackAndStartsAgain)
{
    open();
    ASSERT_TRUE(camac.Reset());
    // Reset of an open controller first sends N28 A9 F26, the crate clear, then gives the ports
    // back, requests them again and repeats the selection and initialise of a first Reset.
    EXPECT_EQ(trace(), (std::vector<Access>{out(5, 28), out(6, 9), out(7, 26), in(8, 0x90), out(0, 1), in(1, 0),
                                            out(5, 28), out(6, 8), out(7, 26), in(8, 0x98)}));
    EXPECT_EQ(probe->cleared, 1);
    EXPECT_EQ(probe->initialised, 2);
    EXPECT_TRUE(PortIO::granted(BASE));

    // The release is really asked for: refused, the controller stays open.
    PortIO::failIoperm(EPERM);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(camac.Reset());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: (ParalelCCard::<<close)\nYour privilege is insufficient!\n");
    EXPECT_TRUE(camac.isOpened());
    PortIO::failIoperm(0);
}

TEST_F(ParallelCamacTest, ResetFailsWithoutXAtTheCrateClearOrInitialise)
{
    open();
    // The clear is answered with status 0x80, normalised 2, and Reset stops there without
    // releasing the ports or sending the initialise.
    card.failNext(28, 9, 26, Fault::Status, 0x80);
    testing::internal::CaptureStderr();
    PortIO::failIoperm(EIO); // any port request would show on the error stream
    EXPECT_FALSE(camac.Reset());
    PortIO::failIoperm(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(camac.isOpened());
    EXPECT_EQ(probe->initialised, 1) << "no initialise after a failed clear";

    // An Error fault on the initialise fails Reset too, yet the controller keeps its ports and
    // stays open.
    card.failNext(28, 8, 26, Fault::Error);
    EXPECT_FALSE(camac.Reset());
    EXPECT_TRUE(camac.isOpened());
}

// Holds the errno the simulated ioperm reports, the port block that is requested and the second
// error line Reset must print for it.
struct Refusal {
    int error;
    std::uint32_t port;
    std::string line;
};

class ParallelCamacRefusal : public ParallelCamacTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ParallelCamacRefusal, RefusedPortRequestPrintsTwoLinesAndKeepsTheControllerClosed)
{
    const Refusal& r = GetParam();
    ParallelCamac other("other", 1, r.port);
    // Error 0 sets no failure, leaving the refusal to the simulated range check.
    if (r.error)
        PortIO::failIoperm(r.error);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(other.Reset());
    // Every refusal prints the same header and then one line chosen by errno; values without a
    // line of their own, such as ENOSYS and EBUSY, print Other Error.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: (ParalelCCard::<<open)\n" + r.line + "\n");
    PortIO::failIoperm(0);
    EXPECT_FALSE(other.isOpened());
    // The failed request leaves nothing granted and no port touched.
    EXPECT_FALSE(PortIO::granted(r.port));
    EXPECT_TRUE(trace().empty());
}

// The EINVAL text prints the port in hex and the port count, 12, in decimal.
INSTANTIATE_TEST_SUITE_P(
    ErrorNumbers, ParallelCamacRefusal,
    ::testing::Values(Refusal{EIO, BASE, "This call is not supported!"},
                      Refusal{EPERM, BASE, "Your privilege is insufficient!"}, Refusal{ENOMEM, BASE, "Out of memory!"},
                      Refusal{EINVAL, BASE, "Invalid values of port number (300) or maximal offset (12)"},
                      Refusal{ENOSYS, BASE, "Other Error"}, Refusal{EBUSY, BASE, "Other Error"},
                      // Refused by the simulated system itself: the block runs past the I/O space.
                      Refusal{0, 0xFFFA, "Invalid values of port number (fffa) or maximal offset (12)"}));

TEST_F(ParallelCamacTest, NothingIsTouchedBeforeASuccessfulReset)
{
    // Each call that needs the card returns zero or false with no port access and no dataway
    // cycle; setCrate alone succeeds, because it only records the number.
    auto untouched = [&] {
        unsigned char status = 0xEE;
        EXPECT_EQ(camac.getdata(0, 0, STATION, &status, false), 0u);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(camac.getdata(0, 8, STATION, &status, true), 0u);
        EXPECT_EQ(camac.setdata(0, 16, STATION, 1), 0);
        EXPECT_FALSE(camac.setData(0, 16, STATION, 1, 1));
        EXPECT_FALSE(camac.SetResetInhibit(true));
        EXPECT_FALSE(camac.SetResetInhibit(false));
        EXPECT_FALSE(camac.GetInhibit(true));
        EXPECT_FALSE(camac.GetInhibit(false));
        EXPECT_TRUE(camac.setCrate(4));
        EXPECT_EQ(camac.getCrate(), 4);
        EXPECT_TRUE(camac.setCrate(1));
        EXPECT_EQ(camac.read(8), 0);
        EXPECT_EQ(camac.write(7, 8), 8);
        EXPECT_TRUE(trace().empty());
        EXPECT_EQ(card.cycles(), 0u);
    };
    untouched();
    // The same must hold after a Reset whose port request was refused.
    PortIO::failIoperm(EPERM);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(camac.Reset());
    // Discards the refusal text, which the refusal tests check.
    testing::internal::GetCapturedStderr();
    PortIO::failIoperm(0);
    untouched();
}

TEST_F(ParallelCamacTest, InhibitIsSetClearedAndReadBothWays)
{
    ASSERT_TRUE(camac.Reset());
    // After Reset the crate is inhibited, and both ways of reading Inhibit agree.
    ASSERT_TRUE(crate.inhibit()) << "Z sets Inhibit";
    EXPECT_TRUE(camac.GetInhibit(true));
    EXPECT_TRUE(camac.GetInhibit(false));
    // SetResetInhibit(true) releases Inhibit, and false sets it again.
    ASSERT_TRUE(camac.SetResetInhibit(true));
    EXPECT_FALSE(crate.inhibit());
    EXPECT_FALSE(camac.GetInhibit(true));
    // Empties the trace so that the next call's accesses stand alone.
    trace();
    EXPECT_FALSE(camac.GetInhibit(false));
    EXPECT_EQ(trace(), (std::vector<Access>{in(8, 0x10)})) << "the card flag is read without a cycle";
    ASSERT_TRUE(camac.SetResetInhibit(false));
    EXPECT_TRUE(crate.inhibit());
    EXPECT_TRUE(camac.GetInhibit(false));
}

TEST_F(ParallelCamacTest, AStuckCardFailsTheCommandWithinItsBoundAndTheNextCommandWorks)
{
    using Clock = std::chrono::steady_clock;
    open();
    probe->answer = {true, true, 0x010203};
    // The next N5 A0 F0 never leaves the in-progress state, so only BUSY_LIMIT ends the wait.
    card.failNext(STATION, 0, 0, Fault::Stuck);
    testing::internal::CaptureStderr();
    const auto begin = Clock::now();
    unsigned char status = 0xEE;
    // A timed-out read returns 0 and sets status to 0.
    EXPECT_EQ(camac.getdata(0, 0, STATION, &status, false), 0u);
    const auto took = Clock::now() - begin;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: ParallelCamac::getdata: the dataway cycle of the card at port 300 did not end within 100 ms\n");
    // The wait lasts at least BUSY_LIMIT, 100 ms by the message, and stays well under the 2 s
    // bound.
    EXPECT_GE(took, ParallelCamac::BUSY_LIMIT);
    EXPECT_LT(took, std::chrono::seconds(2));
    // The fault covered one command, so the same read now returns the probe's word with status 3.
    EXPECT_EQ(camac.getdata(0, 0, STATION, &status, false), 0x010203u);
    EXPECT_EQ(status, 3);
}

TEST_F(ParallelCamacTest, ACardThatNeverEndsTheCrateSelectionFailsTheResetWithinItsBound)
{
    // A stuck card never ends a crate selection either, so Reset fails while polling port 1,
    // before the initialise is sent.
    card.setStuck(true);
    testing::internal::CaptureStderr();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(camac.Reset());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: ParallelCamac::connect_crate: the crate selection of the card at port 300 did not end within "
              "100 ms\n");
    EXPECT_EQ(probe->initialised, 0);
    testing::internal::CaptureStderr();
    // After that failure setCrate reports false and commands return 0.
    EXPECT_FALSE(camac.setCrate(2));
    EXPECT_EQ(camac.setdata(0, 16, STATION, 1), 0);
    testing::internal::GetCapturedStderr();
}

TEST(ParallelCamacRealPorts, ResetReportsTheRefusedRequestOnThisMachine)
{
    // Uses the host's real port access, so the result depends on the privileges of the machine.
    platform::PortIOBackendScope backend{PortIO::Backend::Real};
    ParallelCamac camac("pcam", 1, BASE);
    testing::internal::CaptureStderr();
    const bool opened = camac.Reset();
    const std::string err = testing::internal::GetCapturedStderr();
    // A machine that grants access cannot show the refusal, so the test is skipped there.
    if (opened)
        GTEST_SKIP() << "this machine grants port access";
    EXPECT_FALSE(camac.isOpened());
    EXPECT_EQ(err.rfind("ERROR: (ParalelCCard::<<open)\n", 0), 0u) << err;
    EXPECT_TRUE(err == "ERROR: (ParalelCCard::<<open)\nOther Error\n" ||
                err == "ERROR: (ParalelCCard::<<open)\nYour privilege is insufficient!\n")
        << err;
    // The refused controller still answers commands with 0 and reports no Inhibit.
    EXPECT_EQ(camac.getdata(0, 0, STATION, nullptr, false), 0u);
    EXPECT_FALSE(camac.GetInhibit(false));
}

// Keeps the last word written with F16 and reads it back with F0.
class StoreModule : public sim::CamacModule {
public:
    // Stores the data of any F16 and answers every function with both answer flags set and the
    // stored word, so a later F0 reads back what was written.
    sim::CamacAnswer command(unsigned, unsigned f, std::uint32_t data) override
    {
        if (f == 16)
            value = data;
        return {true, true, value};
    }

private:
    std::uint32_t value = 0;
};

// Writes and reads back words at one station from two threads at once, each through its
// controller; returns the mismatches of each side.
std::pair<int, int> exchangeFromTwoThreads(ParallelCamac& here, unsigned hereStation, ParallelCamac& there,
                                           unsigned thereStation, std::uint32_t count)
{
    // Each pass writes a value and reads it back through mask 3; a failed write, a failed read or
    // a different word each count one mismatch.
    auto exchange = [count](ParallelCamac& c, unsigned station, std::uint32_t base, int& mismatches) {
        for (std::uint32_t i = 0; i < count; ++i) {
            // The value is masked to 24 bits; with bases 0x100000 and 0x800000 the two threads'
            // values stay apart for counts up to 0x700000.
            const std::uint32_t value = (base + i) & 0xFFFFFF;
            unsigned int read = 0;
            if (!c.setData(0, 16, station, value, 3) || !c.getData(0, 0, station, read, 3) || read != value)
                ++mismatches;
        }
    };
    int mismatchesHere = 0, mismatchesThere = 0;
    // The second exchange runs on its own thread while this thread runs the first, and the join
    // makes its count final before it is returned.
    std::thread other(exchange, std::ref(there), thereStation, 0x800000u, std::ref(mismatchesThere));
    exchange(here, hereStation, 0x100000u, mismatchesHere);
    other.join();
    return {mismatchesHere, mismatchesThere};
}

// A request and a motor's watcher may share the controller: their port sequences must not
// mix, or one thread's data goes to the other's station.
TEST_F(ParallelCamacTest, CommandsFromTwoThreadsStayWhole)
{
    constexpr unsigned OTHER = 6;
    // Both stations get a StoreModule, so each read has a known expected word.
    crate.insert(STATION, std::make_shared<StoreModule>());
    crate.insert(OTHER, std::make_shared<StoreModule>());
    // Tracing is switched off for the thousands of commands below.
    card.setTracing(false);
    // A slow card keeps each command on the ports long enough for the other thread to come in.
    card.setBusyReads(100);
    open();
    EXPECT_EQ(exchangeFromTwoThreads(camac, STATION, camac, OTHER, 5000), std::make_pair(0, 0));
}

// Two crates on one card's highway, each with its own controller: a command of either
// must land on its own crate, whichever controller selected last, from one thread or two.
TEST_F(ParallelCamacTest, ControllersOfTwoCratesOnOneCardEachReachTheirOwnCrate)
{
    sim::CrateModel second(2);
    second.insert(STATION, std::make_shared<StoreModule>());
    crate.insert(STATION, std::make_shared<StoreModule>());
    ASSERT_TRUE(card.addCrate(second));
    // Shares BASE with the fixture's controller but addresses crate 2.
    ParallelCamac other{"pcam2", 2, BASE};
    open();
    ASSERT_TRUE(other.Reset());
    ASSERT_TRUE(other.SetResetInhibit(true));
    trace();

    EXPECT_EQ(camac.setdata(0, 16, STATION, 111), 3);
    // The other controller's Reset left crate 2 selected on the card, so this controller must
    // select crate 1 before its command.
    EXPECT_EQ(trace().front(), out(0, 1)) << "the card had crate 2 selected";
    EXPECT_EQ(camac.setdata(0, 16, STATION, 112), 3);
    // The card still has crate 1 selected, so the command starts directly with the low data byte,
    // 112.
    EXPECT_EQ(trace().front(), out(2, 112)) << "crate 1 is still selected";
    EXPECT_EQ(other.setdata(0, 16, STATION, 222), 3);
    EXPECT_EQ(camac.getdata(0, 0, STATION, nullptr, false), 112u);
    EXPECT_EQ(other.getdata(0, 0, STATION, nullptr, false), 222u);

    // A second Reset of one gives the ports back and clears its crate only.
    ASSERT_TRUE(other.Reset());
    ASSERT_TRUE(other.SetResetInhibit(true));
    // Crate 1 keeps both its word and its released Inhibit through the other controller's Reset.
    EXPECT_EQ(camac.getdata(0, 0, STATION, nullptr, false), 112u);
    EXPECT_FALSE(camac.GetInhibit(true));
    EXPECT_FALSE(crate.inhibit());

    card.setTracing(false);
    // Busy reads stretch each command so that the threads interleave and the controllers keep
    // switching the card between crates.
    card.setBusyReads(20);
    EXPECT_EQ(exchangeFromTwoThreads(camac, STATION, other, STATION, 3000), std::make_pair(0, 0));
}

// A selection that the card never finishes may have switched the highway anyway: neither
// controller may then trust the card's remembered crate, and each selects its own again.
TEST_F(ParallelCamacTest, ACrateSelectionThatFailsPartWayIsNotRememberedByEitherController)
{
    sim::CrateModel second(2);
    second.insert(STATION, std::make_shared<StoreModule>());
    crate.insert(STATION, std::make_shared<StoreModule>());
    ASSERT_TRUE(card.addCrate(second));
    ParallelCamac other{"pcam2", 2, BASE};
    open();
    ASSERT_TRUE(other.Reset());
    ASSERT_TRUE(other.SetResetInhibit(true));
    ASSERT_EQ(camac.setdata(0, 16, STATION, 111), 3);
    ASSERT_EQ(other.setdata(0, 16, STATION, 222), 3);

    for (ParallelCamac* failing : {&camac, &other}) {
        // Each controller takes one turn as the one whose selection fails while the other looks
        // on.
        ParallelCamac* bystander = failing == &camac ? &other : &camac;
        SCOPED_TRACE(failing->getName());
        // The bystander writes 300 plus its crate number, so each crate holds a word that shows
        // whose it is: 301 or 302.
        ASSERT_EQ(bystander->setdata(0, 16, STATION, 300 + bystander->getCrate()), 3);
        card.setStuck(true);
        testing::internal::CaptureStderr();
        // The stuck card fails this controller's crate selection, so its write returns 0.
        EXPECT_EQ(failing->setdata(0, 16, STATION, 999), 0);
        testing::internal::GetCapturedStderr();
        card.setStuck(false);
        trace();

        EXPECT_EQ(bystander->getdata(0, 0, STATION, nullptr, false), 300u + bystander->getCrate());
        const auto bystanderTrace = trace();
        ASSERT_FALSE(bystanderTrace.empty());
        // Whatever crate the card last showed, the bystander's next command starts with a fresh
        // selection of its own crate.
        EXPECT_EQ(bystanderTrace.front(), out(0, bystander->getCrate())) << "the bystander selects its crate again";

        EXPECT_EQ(failing->setdata(0, 16, STATION, 400 + failing->getCrate()), 3);
        const auto failingTrace = trace();
        ASSERT_FALSE(failingTrace.empty());
        EXPECT_EQ(failingTrace.front(), out(0, failing->getCrate()));
        // The failing controller now writes 401 or 402 and reads it back from its own crate.
        EXPECT_EQ(failing->getdata(0, 0, STATION, nullptr, false), 400u + failing->getCrate());
        EXPECT_EQ(bystander->getdata(0, 0, STATION, nullptr, false), 300u + bystander->getCrate())
            << "the failed write reached no crate";
    }
}

} // namespace
