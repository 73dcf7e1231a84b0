/*
 * Tests the OHM logger driver at three levels: its static parsers on fixed strings, its operations
 * against a sim::LoggerPeer on a pty, and a bare pty on which the test writes the replies itself.
 * Tests that use a line run under a platform::VirtualTimeScope; OHMOnPty and OHMOnScriptedLine
 * give it a callback that answers at chosen pauses of the driver. The peer records each request as
 * text. Tests compare the tail of that list with the expected sequence, which for many operations
 * begins with P0 and ends with P1. Output on stdout and stderr is captured and compared word for
 * word.
 */
#include "thermo/OHM.h"

#include "platform/Pause.h"
#include "sim/LoggerPeer.h"
#include "sim/PyrometerPeer.h"
#include "tests/support/Pty.h"
#include "tests/thermo/StalledLine.h"
#include "thermo/UPP.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::Pause;

// The driver's messages; captured output is compared with sums of these.
const std::string SEND_FAILED = "Sending is unsuccessful(OHM::communicate) on the serial line!\n";
const std::string READ_FAILED = "Communication error on the serial line (OHM::communicate) during the reading!\n";
const std::string AGAIN = "Sending messages again\n";
const std::string OPEN_FAILED = "OHM::OHM: error in opening the communication channel\n";

TEST(OHMReplies, Parsing)
{
    // Lets string literals be passed as the unsigned bytes the parsers take.
    const auto u = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
    // An acknowledgement is '&' and CR in the first two bytes. Bytes after them are allowed, but
    // fewer than two bytes are not.
    EXPECT_TRUE(OHM::isAcknowledgement(u("&\r"), 2));
    EXPECT_TRUE(OHM::isAcknowledgement(u("&\rxyz"), 5));
    EXPECT_FALSE(OHM::isAcknowledgement(u("&\r"), 1));
    EXPECT_FALSE(OHM::isAcknowledgement(u("&x"), 2));
    // strip skips the first 6 bytes and drops the trailing CR, so "Model:TL2\r" gives "TL2". A
    // reply no longer than the skip gives "".
    EXPECT_EQ(OHM::strip(u("Model:TL2\r"), 10, 6), "TL2");
    EXPECT_EQ(OHM::strip(u("Mo\r"), 3, 6), "");

    // Each field is 12 characters wide. parseField returns 1 for a plain signed decimal, 0 for the
    // burn-out marker and -1 for anything else, blanks, exponents and nan included.
    const struct {
        const char* field;
        int result;
        double value;
    } fields[] = {{"       23.45", 1, 23.45}, {"     -200.00", 1, -200.0}, {"   +12.5    ", 1, 12.5},
                  {"   _BURN_   ", 0, 0},     {"  12.3x     ", -1, 0},     {"            ", -1, 0},
                  {"  1e5       ", -1, 0},    {"  nan       ", -1, 0}};
    for (const auto& f : fields) {
        double v = 0;
        EXPECT_EQ(OHM::parseField(f.field, v), f.result) << f.field;
        if (f.result == 1) {
            EXPECT_DOUBLE_EQ(v, f.value) << f.field;
        }
    }

    // The flags start opposite to the results expected, so the call must set both.
    bool v0 = true, v1 = false;
    double t0 = 0, t1 = 0;
    // Two 12-character fields: the burn-out marker, then 19.75, giving v0 false and v1 true.
    EXPECT_TRUE(OHM::parseTemperatures("   _BURN_          19.75", v0, v1, t0, t1));
    EXPECT_FALSE(v0);
    EXPECT_TRUE(v1);
    EXPECT_DOUBLE_EQ(t1, 19.75);
    EXPECT_FALSE(OHM::parseTemperatures("  19.75  ", v0, v1, t0, t1)) << "shorter than two fields";
    // After this rejected reply both validity flags are false.
    EXPECT_FALSE(OHM::parseTemperatures(OHM::NO_REPLY, v0, v1, t0, t1));
    EXPECT_FALSE(v0 || v1);
    // Seconds to the one-character interval code used in WA requests: 45 gives '0', 900 'A' and
    // 3600 'D'.
    EXPECT_EQ(OHM::intervalCode(45), '0');
    EXPECT_EQ(OHM::intervalCode(900), 'A');
    EXPECT_EQ(OHM::intervalCode(3600), 'D');
}

// The logger on a pty, the driver's pauses on virtual time.
class OHMOnSim : public ::testing::Test {
protected:
    // The peer must run before OHM's constructor talks to it. Capturing stdout checks that the
    // constructor printed nothing, so no open error occurred.
    void SetUp() override
    {
        ASSERT_TRUE(peer.open() && peer.start());
        testing::internal::CaptureStdout();
        ohm = std::make_unique<OHM>(peer.slaveName(), 0.05);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    // A from past the end gives an empty list instead of an iterator beyond end.
    std::vector<std::string> since(std::size_t from) const
    {
        const auto r = peer.requests();
        return std::vector<std::string>(r.begin() + static_cast<long>(std::min(from, r.size())), r.end());
    }

    platform::VirtualTimeScope time;
    sim::LoggerPeer peer;
    std::unique_ptr<OHM> ohm;
};

TEST_F(OHMOnSim, ResetBringsTheLoggerOutOfPrinting)
{
    // The constructor sent P0, K0 and P1, and left the keyboard unlocked and the logger not
    // printing.
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{"P0", "K0", "P1"}));
    EXPECT_FALSE(ohm->isPrinting());
    EXPECT_FALSE(peer.snapshot().keyboardLocked);

    // The operator starts printing: a reading that waits on the line when a request
    // goes out is not taken for its reply; the printing goes on until the next reset.
    ASSERT_TRUE(peer.pressPrintKey());
    // A separate non-blocking descriptor on the slave end only polls, so it shows that the printed
    // reading is readable without taking it from the driver.
    const int watch = ::open(peer.slavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(watch, 0);
    pollfd printed{watch, POLLIN, 0};
    EXPECT_EQ(poll(&printed, 1, 5000), 1) << "the first reading reached the line";
    ::close(watch);
    // With that reading waiting on the line, the battery query still yields 4.12, so the stale
    // bytes were not taken as its reply.
    EXPECT_DOUBLE_EQ(ohm->GetBatteryLevel(), 4.12);
    EXPECT_TRUE(peer.snapshot().printing);
    // Printing survives the query and stops only at ResetCommunication.
    EXPECT_TRUE(ohm->ResetCommunication(peer.slaveName(), 0.05));
    EXPECT_FALSE(peer.snapshot().printing);
    EXPECT_DOUBLE_EQ(ohm->GetBatteryLevel(), 4.12);
}

TEST_F(OHMOnSim, SettingsAreAcknowledged)
{
    const struct {
        const char* name;
        std::function<bool()> call;
        const char* request;
        bool ok;
    } cases[] = {
        {"sleep log", [&] { return ohm->SleepModeLogOnOff(true); }, "WC1", true},
        {"relative", [&] { return ohm->RelativeTemp(true); }, "K7", true},
        {"auto power off", [&] { return ohm->AutoPowerOff(false); }, "KQ", true},
        {"data log", [&] { return ohm->DataLog(false); }, "K5", true},
        {"reset log", [&] { return ohm->ResetLog(); }, "LE", true},
        {"interval 900", [&] { return ohm->SetTimeInterval(900); }, "WAA", true},
        {"interval 45", [&] { return ohm->SetTimeInterval(45); }, "WA0", false},
        {"user code", [&] { return ohm->SetUserCode("RUN 4711 VANADIUM SAMPLE"); }, "T2RUN 4711 VANADIU", true},
        {"lock", [&] { return ohm->LockULKeyboard(true); }, "P0", true},
        {"unlock", [&] { return ohm->LockULKeyboard(false); }, "P1", true},
    };
    // Each call returns whether the logger acknowledged it, and its request must be the last one
    // the peer saw. WA0 for 45 seconds goes out but returns false. After T2 only the first 16
    // characters of the user code are sent, which the snapshot confirms.
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.ok) << c.name;
        EXPECT_EQ(peer.requests().back(), c.request) << c.name;
    }
    const auto s = peer.snapshot();
    EXPECT_TRUE(s.sleepLog);
    EXPECT_TRUE(s.relative);
    EXPECT_FALSE(s.autoPowerOff);
    EXPECT_EQ(s.interval, 900);
    EXPECT_EQ(s.userCode, "RUN 4711 VANADIU");
    EXPECT_EQ(s.logResets, 1);
    // After ResetLog the free pages are back to LOG_PAGES; with the peer's default log they are
    // LOG_PAGES - 8, as the next test shows.
    EXPECT_EQ(ohm->GetTimeInterval(), 900);
    EXPECT_EQ(ohm->GetFreeLogPages(), sim::LoggerPeer::LOG_PAGES);
}

TEST_F(OHMOnSim, QueriesAndIdentification)
{
    EXPECT_DOUBLE_EQ(ohm->GetBatteryLevel(), 4.12);
    EXPECT_EQ(ohm->GetFreeLogPages(), sim::LoggerPeer::LOG_PAGES - 8);
    EXPECT_EQ(ohm->GetTimeInterval(), 10);
    EXPECT_EQ(ohm->GetTemperatureUnit(false), "Celsius");
    // With true, one unit letter per channel, joined by a newline.
    EXPECT_EQ(ohm->GetTemperatureUnit(true), "C\nC");

    ASSERT_TRUE(ohm->SetUserCode("SAMPLE A"));
    std::string s[9];
    double battery = 0;
    const std::size_t before = peer.requests().size();
    // About wraps its queries G0 to G8 and RP in a single P0 and P1. s[8] is the user code set
    // just before.
    ohm->About(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], battery);
    EXPECT_EQ(since(before),
              (std::vector<std::string>{"P0", "G0", "G1", "G2", "G3", "G4", "G5", "G6", "G7", "G8", "RP", "P1"}));
    EXPECT_EQ(s[0], "TL2 logging thermometer");
    EXPECT_EQ(s[1], "3.14");
    EXPECT_EQ(s[4], "Pt100 4-wire");
    EXPECT_EQ(s[7], "1024 pages");
    EXPECT_EQ(s[8], "SAMPLE A");
    EXPECT_DOUBLE_EQ(battery, 4.12);
}

TEST_F(OHMOnSim, BurnedOutSensorHasNoValue)
{
    // A burned-out channel still lets GetTemperature succeed but marks that channel invalid.
    // Temperature puts NO_VALUE in its place, and channel 0 reads 21.5 again once the sensor is
    // back.
    peer.setTemperature(1, -12.5);
    peer.setBurnedOut(0, true);
    bool v0 = true, v1 = false;
    double t0 = 0, t1 = 0;
    EXPECT_TRUE(ohm->GetTemperature(v0, v1, t0, t1));
    EXPECT_FALSE(v0);
    EXPECT_TRUE(v1);
    // With both channels selected, Temperature returns one value per channel.
    ohm->channels = {true, true};
    EXPECT_EQ(ohm->Temperature(), (std::vector<double>{Thermometer::NO_VALUE, -12.5}));
    peer.setBurnedOut(0, false);
    EXPECT_EQ(ohm->Temperature(), (std::vector<double>{21.5, -12.5}));

    // Both sensors open is an answer without values; a silent logger is no answer.
    peer.setBurnedOut(0, true);
    peer.setBurnedOut(1, true);
    EXPECT_EQ(ohm->Temperature(), (std::vector<double>{Thermometer::NO_VALUE, Thermometer::NO_VALUE}));
    // answered tells an answer with no valid value from no answer at all, which the values alone
    // cannot.
    EXPECT_TRUE(ohm->answered());
    peer.setSilent(true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ohm->Temperature(), (std::vector<double>{Thermometer::NO_VALUE, Thermometer::NO_VALUE}));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ohm->answered());
    peer.setSilent(false);
    peer.setBurnedOut(1, false);
    EXPECT_EQ(ohm->Temperature(), (std::vector<double>{Thermometer::NO_VALUE, -12.5}));
    EXPECT_TRUE(ohm->answered());
}

// The driver takes a listing in blocks of 2000 bytes and the line in reads of up to
// 2047: every byte read past a block must reach the text, whichever block it ends.
TEST(OHMListing, EveryByteOfAListingOfSeveralBlocks)
{
    // Entry counts chosen so that the listing ends at different points around the 2000-byte
    // blocks, up to more than one 2047-byte read holds.
    const struct {
        const char* what;
        int entries;
    } logs[] = {
        {"seven bytes past one block", 68},         {"into the second block", 120},
        {"21 bytes short of the third block", 136}, {"eight bytes into the third block", 137},
        {"more than the line holds at once", 300},
    };
    platform::VirtualTimeScope time;
    for (const auto& l : logs) {
        SCOPED_TRACE(l.what);
        sim::LoggerPeer::Settings settings;
        settings.logEntries = l.entries;
        sim::LoggerPeer peer(settings);
        ASSERT_TRUE(peer.open() && peer.start());
        OHM ohm(peer.slaveName(), 0.05);
        const std::size_t before = peer.requests().size();
        // The driver returns CR line ends as LF, so the expected text is converted the same way.
        std::string expected = peer.logListing();
        std::replace(expected.begin(), expected.end(), '\r', '\n');
        // The listing must cross at least one block boundary for the case to test anything.
        ASSERT_GT(expected.size(), 2000u);

        const std::string listing = ohm.getbulky('L', 'D');
        EXPECT_EQ(listing.size(), expected.size());
        EXPECT_EQ(listing, expected);
        const auto r = peer.requests();
        // The listing too goes between P0 and P1 and leaves the logger not printing.
        EXPECT_EQ(std::vector<std::string>(r.begin() + static_cast<long>(before), r.end()),
                  (std::vector<std::string>{"P0", "LD", "P1"}));
        EXPECT_FALSE(ohm.isPrinting());
    }
}

TEST_F(OHMOnSim, ModesStopAtTheFirstRefusal)
{
    std::size_t before = peer.requests().size();
    // SetModes sends each mode between P0 and P1. The first refusal ends the call before the
    // remaining modes and before P1, so the keyboard stays locked.
    EXPECT_TRUE(ohm->SetModes(true, false, true));
    EXPECT_EQ(since(before), (std::vector<std::string>{"P0", "WC1", "KQ", "K7", "P1"}));
    peer.failNext("KP", sim::LinePeer::FAULT_NEGATIVE);
    before = peer.requests().size();
    EXPECT_FALSE(ohm->SetModes(false, true, false));
    EXPECT_EQ(since(before), (std::vector<std::string>{"P0", "WC0", "KP"}));
    EXPECT_TRUE(peer.snapshot().keyboardLocked) << "left locked";
}

TEST_F(OHMOnSim, WhilePrintingTheLineIsLeftAlone)
{
    // A refused K0 makes the reset fail, after which the driver treats the logger as printing.
    peer.failNext("K0", sim::LinePeer::FAULT_NEGATIVE);
    EXPECT_FALSE(ohm->ResetCommunication(peer.slaveName(), 0.05));
    ASSERT_TRUE(ohm->isPrinting());
    const std::size_t before = peer.requests().size();
    // While printing, setters return false and text queries return PRINTING. Battery, interval and
    // getTempHW return -1 or NO_VALUE and each print PRINTING once to stdout. No request reaches
    // the peer.
    EXPECT_FALSE(ohm->SetTimeInterval(60));
    EXPECT_FALSE(ohm->DataLog(true));
    EXPECT_EQ(ohm->getabout('G', '0', 6), OHM::PRINTING);
    EXPECT_EQ(ohm->GetTemperatureUnit(false), OHM::PRINTING);
    testing::internal::CaptureStdout();
    EXPECT_DOUBLE_EQ(ohm->GetBatteryLevel(), -1.0);
    EXPECT_EQ(ohm->GetTimeInterval(), -1);
    double t[2] = {0, 0};
    ohm->getTempHW(t);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string(OHM::PRINTING) + "\n" + OHM::PRINTING + "\n" + OHM::PRINTING + "\n");
    EXPECT_EQ(t[0], Thermometer::NO_VALUE);
    EXPECT_EQ(t[1], Thermometer::NO_VALUE);
    EXPECT_EQ(peer.requests().size(), before) << "nothing sent while printing";
    EXPECT_TRUE(ohm->LockULKeyboard(false)) << "the keyboard is always reachable";
}

TEST_F(OHMOnSim, LostRepliesAreAskedAgain)
{
    // One lost reply to S0 gives a read error, one repetition and the value of the second try. Two
    // lost replies use up the repetition, and both channels get NO_VALUE.
    peer.failNext("S0", sim::LinePeer::FAULT_NO_REPLY);
    testing::internal::CaptureStderr();
    double t[2] = {0, 0};
    ohm->getTempHW(t);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), READ_FAILED + AGAIN);
    EXPECT_DOUBLE_EQ(t[0], 21.5);

    peer.failNext("S0", sim::LinePeer::FAULT_NO_REPLY, 2);
    testing::internal::CaptureStderr();
    ohm->getTempHW(t);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), READ_FAILED + AGAIN + READ_FAILED);
    EXPECT_EQ(t[0], Thermometer::NO_VALUE);
    EXPECT_EQ(t[1], Thermometer::NO_VALUE);
    // With a skip of 0, getabout returns the raw reply, whose first 12-character field holds
    // channel 0's reading.
    EXPECT_EQ(ohm->getabout('S', '0', 0).substr(0, 12), "       21.50");

    peer.failNext("S0", sim::LinePeer::FAULT_GARBLED);
    bool v0, v1;
    double a, b;
    EXPECT_FALSE(ohm->GetTemperature(v0, v1, a, b));
    peer.failNext("RP", sim::LinePeer::FAULT_GARBLED);
    // A garbled battery reply gives -2.0, where no reply gives -1.0, as in the scripted-line
    // cases.
    EXPECT_DOUBLE_EQ(ohm->GetBatteryLevel(), -2.0);
}

TEST(OHMOnPty, OneFailedSendIsRepeated)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Nothing answers on the bare pty, so the constructor's reset fails and prints the open error.
    // The bytes the driver sent are then drained.
    OHM ohm(pty.slaveName(), 0.02);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), OPEN_FAILED);
    pty.drain();

    int pauses = 0;
    // Runs at each pause of the driver. Only at the first pause does it drain the request and
    // write a battery reply.
    platform::VirtualTimeScope time([&](Pause::Duration) {
        if (++pauses == 1) {
            pty.drain();
            const std::string reply = "&0412\r";
            pty.write(std::vector<unsigned char>(reply.begin(), reply.end()));
        }
    });
    EXPECT_TRUE(ohm.isPrinting()) << "after a failed reset";
    // With the line stalled, the first send fails, the driver prints the retry message and sends
    // again, and the 6-byte reply written at the first pause is read.
    ASSERT_TRUE(stallLine(pty));
    testing::internal::CaptureStderr();
    unsigned char reply[16];
    EXPECT_EQ(ohm.getvalue("RP", 2, sizeof reply, reply), 6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), SEND_FAILED + "Trying again!\n");
    EXPECT_EQ(OHM::tostr(reply, 6), "&0412\r");

    ASSERT_TRUE(stallLine(pty));
    // Starting the count at 1 means the callback never writes, so both sends fail and getvalue
    // returns -1.
    pauses = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ohm.getvalue("RP", 2, sizeof reply, reply), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), SEND_FAILED + "Trying again!\n" + SEND_FAILED);
    pty.drain();
}

// The logger on a bare pty: the test answers each request at the driver's pauses, as
// a script of (pause, bytes), pauses counted from the start of one operation.
class OHMOnScriptedLine : public ::testing::Test {
protected:
    using Script = std::map<int, std::string>;

    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        // During construction every pause answers "&\r", so the reset succeeds; the flag is
        // cleared before any test runs.
        acknowledgeAll = true;
        ohm = std::make_unique<OHM>(pty.slaveName(), 0.05);
        acknowledgeAll = false;
        ASSERT_TRUE(ohm->isConnected());
        pty.drain();
    }
    void TearDown() override { pty.drain(); }

    // Counts the pauses of the current operation and delivers the script's bytes for that count,
    // if there are any.
    void onPause()
    {
        ++pauses;
        if (acknowledgeAll) {
            deliver("&\r");
            return;
        }
        const auto it = script.find(pauses);
        if (it != script.end())
            deliver(it->second);
    }
    // Waits until the bytes reached the driver's side of the line, so that the order of
    // arrival and request is the one the script means.
    void deliver(const std::string& bytes)
    {
        pty.drain();
        ASSERT_TRUE(pty.write(std::vector<unsigned char>(bytes.begin(), bytes.end())));
        pollfd p{pty.slave(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
    }
    std::string run(const std::function<std::string()>& operation, const Script& answers)
    {
        // Each operation counts its pauses from zero, which is how the script keys are meant.
        script = answers;
        pauses = 0;
        const std::string result = operation();
        script.clear();
        return result;
    }

    Pty pty;
    Script script;
    int pauses = 0;
    bool acknowledgeAll = false;
    // Declared after script, pauses and acknowledgeAll, which its callback uses, and before ohm,
    // so it is built before the driver and outlives it.
    platform::VirtualTimeScope time{[this](Pause::Duration) { onPause(); }};
    std::unique_ptr<OHM> ohm;
};

// Bytes that wait on the line when a request goes out belong to an earlier exchange: a
// reply that came too late, or one the logger gave twice. An exchange takes only what
// comes after its own request, yet keeps every byte of a listing read in several blocks.
TEST_F(OHMOnScriptedLine, BytesFromAnEarlierExchangeAreNeverTheNextReply)
{
    // Two decimals, so battery results compare as text: -1.00 for no reply.
    const auto number = [](double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", v);
        return std::string(text);
    };
    const auto battery = [&] { return number(ohm->GetBatteryLevel()); };
    const auto sensor = [&] { return ohm->getabout('G', '4', 10); };
    const auto unit = [&] { return ohm->GetTemperatureUnit(false); };
    const auto dataLog = [&] { return std::string(ohm->DataLog(true) ? "acknowledged" : "refused"); };
    const auto interval = [&] { return std::string(ohm->SetTimeInterval(60) ? "acknowledged" : "refused"); };
    const auto listing = [&] { return ohm->getbulky('L', 'D'); };
    // A request is answered at its first pause; pause 3 falls after both empty reads
    // of the first try, before the request is sent again.
    const Script silent;
    // In each case earlier runs with its own answers and returns. Then the late bytes arrive, and
    // next must return the reply scripted for its own request, not the late bytes. In the last
    // case the first try is answered only after the request went out again, and the surplus copy
    // must not answer the next query.
    const struct {
        const char* what;
        std::function<std::string()> earlier;
        Script earlierAnswers;
        std::string earlierResult;
        std::string late; // arrives after the earlier exchange ended
        std::function<std::string()> next;
        std::string nextReply;
        std::string nextResult;
    } cases[] = {
        {"late reply to the same query", battery, silent, "-1.00", "&0412\r", battery, "&0305\r", "3.05"},
        {"late reply to another query", sensor, silent, OHM::NO_REPLY, "Sensor 0: Pt100 4-wire\r", unit,
         "&\rCelsius\r", "Celsius"},
        {"late reply before a refused setting", unit, silent, OHM::NO_REPLY, "&\rCelsius\r", interval, "?\r",
         "refused"},
        {"late acknowledgement before a query", dataLog, silent, "refused", "&\r", battery, "&0305\r", "3.05"},
        {"reply given twice, late copy", battery, {{1, "&0412\r"}}, "4.12", "&0412\r", battery, "&0305\r", "3.05"},
        {"late reply before a listing", battery, silent, "-1.00", "&0412\r", listing, "LOG 0000\rEND\r",
         "LOG 0000\nEND\n"},
        {"first try answered late, after the request went out again", sensor,
         {{3, "Sensor 0: Pt100 4-wire\r"}, {4, "Sensor 0: Pt100 4-wire\r"}}, "Pt100 4-wire", "", sensor,
         "Sensor 0: Pt100 4-wire\r", "Pt100 4-wire"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const std::string earlier = run(c.earlier, c.earlierAnswers);
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(earlier, c.earlierResult);
        // Delivered after earlier has returned and before next sends anything.
        if (!c.late.empty())
            deliver(c.late);
        // A listing locks the keyboard first: its request is the second.
        const bool listed = c.nextResult.rfind("LOG", 0) == 0;
        const Script nextAnswers =
            listed ? Script{{1, "&\r"}, {2, c.nextReply}, {3, "&\r"}} : Script{{1, c.nextReply}};
        EXPECT_EQ(run(c.next, nextAnswers), c.nextResult);
        pty.drain();
        // Discards any input still queued on the slave end, so the next case starts with an empty
        // line.
        tcflush(pty.slave(), TCIFLUSH); // whatever a row left behind
    }
}

TEST(SelfTest, OnBothSimulatedInstruments)
{
    platform::VirtualTimeScope time;
    sim::LoggerPeer logger;
    sim::PyrometerPeer pyrometer;
    ASSERT_TRUE(logger.open() && logger.start() && pyrometer.open() && pyrometer.start());
    // Channel 1 has no value, which testThermometer prints as -5000 in the expected text.
    logger.setBurnedOut(1, true);
    OHM ohm(logger.slaveName(), 0.05);
    UPP upp(1, pyrometer.slaveName(), true, 9600, 0.05);
    // The text testThermometer prints for two channels read as a and b, once in each of its two
    // passes.
    const auto expected = [](const std::string& a, const std::string& b) {
        return "Now, testing the methods of the base class\n"
               "Number of available temperature channels: 2\n"
               "The number of available datasets for first trial: 0 -OK\n"
               "Get the values of each channel: \n"
               "Channel no. 0: " +
               a + "\nChannel no. 1: " + b +
               "\n\n"
               "Now, print out all of the datasets: \n"
               "The number of datasets: 2\n"
               "Channel no. 0: " +
               a + "\nChannel no. 1: " + b + "\n";
    };
    testing::internal::CaptureStdout();
    testThermometer(&ohm);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected("21.5", "-5000"));
    testing::internal::CaptureStdout();
    testThermometer(&upp);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected("850", "842.5"));
    // The logger saw three requests from the reset in the constructor and three temperature
    // readings from testThermometer.
    EXPECT_EQ(logger.requests().size(), 3u + 3u) << "reset, then three readings";
}

} // namespace
