/*
 * Drives the UPP pyrometer driver two ways. The first is against a simulated instrument on a pty
 * (sim::PyrometerPeer), with pauses on virtual time. The second is against a bare pty, where each
 * test writes the instrument's replies itself. The coding tests pin down how numbers become
 * request fields and how reply text becomes values. The peer tests check the exact request
 * strings, range checks, retries, speed and address changes, and the order of multi-step settings.
 * The pty tests check send retries, that stale bytes never count as the next reply, and that a
 * setting needs exactly "ok" followed by CR.
 */
#include "thermo/UPP.h"

#include "platform/Pause.h"
#include "sim/PyrometerPeer.h"
#include "tests/support/Pty.h"
#include "tests/thermo/StalledLine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <termios.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::Pause;
using Fault = sim::LinePeer::Fault;

// Expected diagnostics, compared with captured stderr or stdout as whole strings, so any change in
// their wording breaks the tests.
const std::string SEND_FAILED = "Sending is unsuccessful(UPP::communicate) on the serial line!\n";
const std::string READ_FAILED = "Communication error on the serial line (UPP::communicate) during the reading!\n";
const std::string AGAIN = "Sending messages again\n";
const std::string OPEN_FAILED = "UPP::UPP: error in opening the communication channel\n";

// UPP::to writes characters, so copying the bytes into a string lets the digits be compared as
// text.
std::string hex(const unsigned char* bytes, int count)
{
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count));
}

TEST(UPPCodings, DigitsAndFields)
{
    unsigned char out[8];
    // With false, the field is hexadecimal and upper case: 100 becomes "0064" and 2000 becomes
    // "07D0" in four places each.
    UPP::to(100, out, 4, false);
    UPP::to(2000, out + 4, 4, false);
    EXPECT_EQ(hex(out, 8), "006407D0");
    UPP::to(10, out, 2, false);
    EXPECT_EQ(hex(out, 2), "0A");
    // With true, the field is decimal: 123 in two places keeps only "23".
    UPP::to(123, out, 2, true); // only the lowest digits
    EXPECT_EQ(hex(out, 2), "23");
    // Negative values wrap: -1 in four hex places gives "FFFF".
    UPP::to(-1, out, 4, false); // modulo 65536
    EXPECT_EQ(hex(out, 4), "FFFF");

    const struct {
        const char* text;
        bool decimal;
        int value;
    } cases[] = {{"0412", true, 412}, {"07d0", false, 2000},     {"07D0", false, 2000}, {"12a4", true, -1},
                 {"-123", true, -1},  {"99999999999", true, -1}, {"", true, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(
            UPP::from(reinterpret_cast<const unsigned char*>(c.text), static_cast<int>(std::strlen(c.text)), c.decimal),
            c.value)
            << c.text;

    const struct {
        const char* reply;
        double value;
    } measured[] = {{"12345", 1234.5}, {"88880", UPP::NO_MEASUREMENT}, {"00000", 0.0}, {"1234x", -1.0}};
    for (const auto& m : measured)
        EXPECT_DOUBLE_EQ(UPP::parseMeasuredValue(reinterpret_cast<const unsigned char*>(m.reply)), m.value) << m.reply;

    // A reply counts as negative when it starts with "no" or with a bare CR; a lone 'n' is not
    // enough.
    EXPECT_TRUE(UPP::isNegative(reinterpret_cast<const unsigned char*>("no   ")));
    EXPECT_TRUE(UPP::isNegative(reinterpret_cast<const unsigned char*>("\r1234")));
    EXPECT_FALSE(UPP::isNegative(reinterpret_cast<const unsigned char*>("n1234")));
    EXPECT_EQ(UPP::baudFromCode(8), 115200);
    // Codes without a known rate come back unchanged, so 7 and 9 map to themselves.
    EXPECT_EQ(UPP::baudFromCode(7), 7);
    EXPECT_EQ(UPP::baudFromCode(9), 9);
    // 230400 has no code, which SetBaudRate below uses to refuse it.
    EXPECT_EQ(UPP::baudCode(230400), -1);
}

TEST(UPPCodings, ParameterReading)
{
    UPP::Params p{};
    // Worked fields of "003410512800950": "00" gives emissivity 1.0, then response 3, peak 4, and
    // '1' gives analog off. Later come 5, address "12", baud code 8 (115200), a '0' at position 10
    // and ratio "0950" (0.95).
    ASSERT_TRUE(UPP::parseParams(reinterpret_cast<const unsigned char*>("003410512800950"), p));
    EXPECT_DOUBLE_EQ(p.emissivity, 1.0);
    EXPECT_EQ(p.responseTime, 3);
    EXPECT_EQ(p.peakMemoryTime, 4);
    EXPECT_FALSE(p.analogOutput);
    EXPECT_EQ(p.field5, 5);
    EXPECT_EQ(p.address, 12);
    EXPECT_EQ(p.baudrate, 115200);
    EXPECT_DOUBLE_EQ(p.emissivityRatio, 0.95);
    // "95" gives emissivity 0.95 and '0' turns analog on, so that flag is inverted. Baud code 7
    // passes through unchanged, as baudFromCode does.
    ASSERT_TRUE(UPP::parseParams(reinterpret_cast<const unsigned char*>("953400512700950"), p));
    EXPECT_DOUBLE_EQ(p.emissivity, 0.95);
    EXPECT_TRUE(p.analogOutput);
    EXPECT_EQ(p.baudrate, 7);
    // A '1' at position 10 makes the whole reading fail even though every other field parses.
    EXPECT_FALSE(UPP::parseParams(reinterpret_cast<const unsigned char*>("003410512810950"), p)) << "position 10";
    EXPECT_FALSE(UPP::parseParams(reinterpret_cast<const unsigned char*>("0034105128009x0"), p));
}

// The pyrometer on a pty, the driver on virtual time.
class UPPOnSim : public ::testing::Test {
protected:
    // Each test gets a fresh peer listening on its pty before any driver opens the slave side.
    void SetUp() override { ASSERT_TRUE(peer.open() && peer.start()); }

    // The third argument chooses the temperature unit: true sends "fh0" at construction and false
    // sends "fh1", as the constructor tests show.
    std::unique_ptr<UPP> connect(int address = 1, int baud = 9600)
    {
        return std::make_unique<UPP>(address, peer.slaveName(), true, baud, 0.05);
    }
    std::string last() const
    {
        const auto r = peer.requests();
        // An empty string when nothing was received, so comparisons fail instead of reading past
        // an empty list.
        return r.empty() ? "" : r.back();
    }
    std::size_t count() const { return peer.requests().size(); }

    // The instrument takes a request on the line before the driver, after its wait
    // for a request without an answer, changes the line's speed.
    void settle()
    {
        // Polls for up to about a second of real time; returning without a "br" request lets the
        // driver go on anyway.
        for (int i = 0; i < 200; ++i) {
            const auto r = peer.requests();
            // find == 2 matches the command right after the two address digits.
            if (!r.empty() && r.back().find("br") == 2)
                return;
            std::this_thread::sleep_for(5ms);
        }
    }

    // Pauses run on virtual time. The hook only blocks on pauses of a second or more, which is
    // where the driver changes speed.
    platform::VirtualTimeScope time{[this](Pause::Duration d) {
        if (d >= 1s)
            settle();
    }};
    sim::PyrometerPeer peer;
};

TEST_F(UPPOnSim, ConnectsWithTheUnitSetting)
{
    testing::internal::CaptureStdout();
    // With false, the constructor sends the single unit request "01fh1", prints nothing, and
    // leaves the peer out of Celsius.
    auto upp = std::make_unique<UPP>(1, peer.slaveName(), false, 9600, 0.05);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(peer.requests(), std::vector<std::string>{"01fh1"});
    EXPECT_FALSE(peer.snapshot().celsius);
}

TEST_F(UPPOnSim, SettingsSendTheirPayloads)
{
    auto upp = connect();
    const struct {
        const char* name;
        std::function<bool()> call;
        const char* request;
    } cases[] = {
        {"emissivity 1.0", [&] { return upp->SetEmissivity(1.0); }, "01em1000"},
        {"emissivity 0.05", [&] { return upp->SetEmissivity(0.05); }, "01em0050"},
        {"ratio 1.001", [&] { return upp->SetEmissivityRatio(1.001); }, "01ev1001"},
        {"window 0.9995", [&] { return upp->SetWindowTrans(0.9995); }, "01et0999"},
        {"dirty window 10", [&] { return upp->SetDirtyWindowWarn(10); }, "01dw0A"},
        {"dirty window 99", [&] { return upp->SetDirtyWindowWarn(99); }, "01dw63"},
        {"sub-range", [&] { return upp->SetSubRange(100, 2000); }, "01m1006407D0"},
        {"response time", [&] { return upp->SetResponseTime(6); }, "01ez6"},
        {"peak memory", [&] { return upp->ClearPeakMemoryTime(9); }, "01lz9"},
        {"switch-off level", [&] { return upp->SetMinimumIntensitySwitchOffLevel(2); }, "01aw02"},
        {"laser", [&] { return upp->SwitchLaser(true); }, "01la1"},
        {"analog output", [&] { return upp->SetAnalogOutput(false); }, "01as1"},
        {"operation mode", [&] { return upp->SetOperationMode(true); }, "01ka2"},
        {"unit", [&] { return upp->SetTemperatureUnit(true); }, "01fh0"},
        {"max storage", [&] { return upp->ClearMaxStorage(); }, "01lx"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.call()) << c.name;
        EXPECT_EQ(last(), c.request) << c.name;
    }
    // The snapshot shows the peer applied the payloads: 1001 and 999 are thousandths.
    const auto s = peer.snapshot();
    EXPECT_EQ(s.subLow, 100);
    EXPECT_EQ(s.subHigh, 2000);
    EXPECT_EQ(s.emissivityRatio, 1001);
    EXPECT_EQ(s.windowTrans, 999);
    EXPECT_EQ(s.dirtyWindow, 99);
    EXPECT_TRUE(s.laser);
    EXPECT_FALSE(s.analogOutput);
    EXPECT_EQ(s.maxStorageClears, 1);
}

TEST_F(UPPOnSim, ValuesOutOfRangeAreReportedAndNotSent)
{
    auto upp = connect();
    const struct {
        std::function<bool()> call;
        std::string message;
    } cases[] = {
        {[&] { return upp->SetEmissivity(0.04); },
         "Error! UPP::SetEmissivity: the value \"0.04\" should be between 0.050 and 1.000!\n"},
        {[&] { return upp->SetWindowTrans(1.01); },
         "Error! UPP::SetWindowTrans: the value \"1.01\" should be between 0.050 and 1.000!\n"},
        {[&] { return upp->SetEmissivityRatio(0.79); },
         "Error! UPP::SetEmissivityRatio: the value \"0.79\" should be between 0.8 and 1.2!\n"},
        {[&] { return upp->SetResponseTime(-1); },
         "Error! UPP::SetResponseTime: the value \"-1\" should be between 0 (minimum) and 6 (10s)!\n"},
        {[&] { return upp->ClearPeakMemoryTime(10); },
         "Error! UPP::ClearPeakMemoryTime: the value \"10\" should be between 0 (OFF) and 9 (HOLD)!\n"},
        {[&] { return upp->SetDirtyWindowWarn(-1); },
         "ERROR! UPP::SetDirtyWindowWarn: level is outside valid range: 0..99\n Actual value: -1\n"},
        {[&] { return upp->SetMinimumIntensitySwitchOffLevel(51); },
         "ERROR! UPP::SetMinimumIntensitySwitchOffLevel: level is outside valid range: 2..50\n Actual value: 51\n"},
        {[&] { return upp->SetDeviceAddress(100); },
         "Error! UPP::SetDeviceAddress: the value \"100\" should be between 0 and 99!\n"},
        {[&] { return upp->setCommunication(-5, 9600, true); },
         "Error! UPP::SetDeviceAddress: the value \"-5\" should be between 0 and 99!\n"},
        {[&] { return upp->SetBaudRate(230400); },
         "ERROR! UPP::SetBaudRate: This rate (\"230400\") is not allowed!\n Only 1.2k,2.4k,4.8k,9.6k, 19.2k, "
         "38.4k, 57.6k, 115.2k are available!\n"},
    };
    // The request count before the loop shows that a rejected value never reaches the line.
    const std::size_t before = count();
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(c.call());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    EXPECT_EQ(count(), before);
}

TEST_F(UPPOnSim, RequestsCarryTheAddressModulo100)
{
    // The fixture's own peer is stopped so that only the peers built here answer.
    peer.stop();
    sim::PyrometerPeer::Settings settings;
    settings.address = 23;
    sim::PyrometerPeer at23(settings);
    ASSERT_TRUE(at23.open() && at23.start());
    // Address 123 goes out as "23": the driver keeps the address modulo 100, and the peer at 23
    // answers every request.
    UPP upp(123, at23.slaveName(), true, 9600, 0.05);
    EXPECT_GT(upp.GetMeasuredValue(), 0);
    for (const auto& r : at23.requests())
        EXPECT_EQ(r.substr(0, 2), "23");

    sim::PyrometerPeer::Settings seven;
    seven.address = 7;
    sim::PyrometerPeer at7(seven);
    ASSERT_TRUE(at7.open() && at7.start());
    UPP upp7(7, at7.slaveName(), true, 9600, 0.05);
    // Small addresses are zero-padded to two digits, and construction sends only the unit request.
    EXPECT_EQ(at7.requests(), std::vector<std::string>{"07fh0"});
}

TEST_F(UPPOnSim, ReadingsFollowTheInstrument)
{
    auto upp = connect();
    peer.setTemperatures(1234.5, 987.6);
    EXPECT_DOUBLE_EQ(upp->GetMeasuredValue(), 1234.5);
    double a = 0, b = 0;
    ASSERT_TRUE(upp->GetTemperature(a, b));
    EXPECT_DOUBLE_EQ(a, 1234.5);
    EXPECT_DOUBLE_EQ(b, 987.6);
    upp->channels = {true, true};
    EXPECT_EQ(upp->Temperature(), (std::vector<double>{1234.5, 987.6}));
    EXPECT_TRUE(upp->SetTemperatureUnit(false));
    // Switching to Fahrenheit makes the peer report 1234.5 °C as 1234.5 × 9/5 + 32 = 2254.1.
    EXPECT_DOUBLE_EQ(upp->GetMeasuredValue(), 2254.1);

    int low = 0, high = 0;
    ASSERT_TRUE(upp->GetSubRange(low, high));
    EXPECT_EQ(low, 600);
    EXPECT_EQ(high, 2000);
    EXPECT_EQ(upp->GetSignalStrength(), 80);
    EXPECT_DOUBLE_EQ(upp->GetEmissivity(), 1.0);
    EXPECT_TRUE(upp->SetWindowTrans(0.5));
    EXPECT_DOUBLE_EQ(upp->GetWindowTrans(), 0.5);
    // Halving the window transmission halves the reported signal, from 80 to 40.
    EXPECT_EQ(upp->GetSignalStrength(), 40);
    EXPECT_EQ(upp->GetMinimumIntensitySwitchOffLevel(), 2);
    EXPECT_FALSE(upp->GetLaserStatus());
    EXPECT_EQ(upp->GetInternalTemperature(true), 34);
    EXPECT_EQ(upp->GetInternalTemperature(false), 41);
    EXPECT_EQ(upp->GetDeviceType(), "IR PYROMETER 2CH");
    EXPECT_EQ(upp->GetSerialNumber(), "40712");

    std::string reference, type, serial, version, comm, software;
    int basicLow = 0, basicHigh = 0;
    upp->About(&reference, &type, &serial, &version, &comm, &software, &basicLow, &basicHigh);
    EXPECT_EQ(reference, "RF0815");
    EXPECT_EQ(version, "PR2.07");
    EXPECT_EQ(comm, "RS485 8E1 BUS ");
    EXPECT_EQ(software, "FW 2.07 201903");
    EXPECT_EQ(basicLow, sim::PyrometerPeer::BASIC_LOW);
    EXPECT_EQ(basicHigh, sim::PyrometerPeer::BASIC_HIGH);
}

TEST_F(UPPOnSim, NoSignalIsNoValue)
{
    auto upp = connect();
    peer.setSignal(1); // below the switch-off level
    // A signal below the switch-off level gives NO_MEASUREMENT, not the -1 of a failed exchange.
    EXPECT_DOUBLE_EQ(upp->GetMeasuredValue(), UPP::NO_MEASUREMENT);
    double t[2] = {1, 1};
    upp->getTempHW(t);
    EXPECT_EQ(t[0], Thermometer::NO_VALUE);
    EXPECT_EQ(t[1], Thermometer::NO_VALUE);
    // answered() separates a reply without values from no reply at all; both leave NO_VALUE in
    // every channel.
    EXPECT_TRUE(upp->answered()) << "no signal is an answer without values";

    peer.setSilent(true);
    testing::internal::CaptureStderr();
    upp->getTempHW(t);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(t[0], Thermometer::NO_VALUE);
    EXPECT_FALSE(upp->answered());
    peer.setSilent(false);
    peer.setSignal(80);
    upp->getTempHW(t);
    // With the signal back and the peer answering again, the reading returns to the peer's 850.0
    // within this fixture.
    EXPECT_DOUBLE_EQ(t[0], 850.0);
    EXPECT_TRUE(upp->answered());
}

TEST_F(UPPOnSim, ParameterReadings)
{
    auto upp = connect();
    // Each setting is checked so that the parameter reading below reflects values this test wrote.
    ASSERT_TRUE(upp->SetResponseTime(4) && upp->ClearPeakMemoryTime(2) && upp->SetEmissivityRatio(0.95));
    double emissivity = 0, ratio = 0;
    int response = 0, peak = 0, field5 = 0, address = 0, baud = 0;
    bool analog = false;
    ASSERT_TRUE(upp->ReadParams(emissivity, response, peak, analog, field5, address, baud, ratio));
    EXPECT_DOUBLE_EQ(emissivity, 1.0);
    EXPECT_EQ(response, 4);
    EXPECT_EQ(peak, 2);
    EXPECT_TRUE(analog);
    EXPECT_EQ(address, 1);
    EXPECT_EQ(baud, 9600);
    EXPECT_DOUBLE_EQ(ratio, 0.95);
    EXPECT_EQ(upp->GetResponseTime(), 4);
    EXPECT_EQ(upp->GetPeakMemoryTime(), 2);

    bool unit = false;
    int gt = 0, tm = 0, level = 0;
    double e = 0, w = 0, r = 0;
    // The last argument makes the call ask the instrument; 34 and 41 match the two internal
    // temperatures read above.
    upp->getRuralSetParameters(&unit, &gt, &tm, &level, &e, &w, &r, true);
    EXPECT_TRUE(unit);
    EXPECT_EQ(gt, 34);
    EXPECT_EQ(tm, 41);
    EXPECT_DOUBLE_EQ(r, 0.95);

    // The instrument's status digit at position 10 spoils every parameter reading.
    peer.setDeviceFault(true);
    // With the fault flag on, every call that parses the parameter reply fails: the getters give
    // -1 and the outputs keep their old values.
    EXPECT_FALSE(upp->ReadParams(emissivity, response, peak, analog, field5, address, baud, ratio));
    EXPECT_EQ(upp->GetResponseTime(), -1);
    EXPECT_EQ(upp->GetPeakMemoryTime(), -1);
    EXPECT_FALSE(upp->getCommunication(&address, &baud, &analog, true));
    EXPECT_EQ(response, 4) << "outputs untouched";
}

TEST_F(UPPOnSim, NegativeAnswerPausesAndFails)
{
    auto upp = connect();
    peer.failNext("ms", sim::LinePeer::FAULT_NEGATIVE);
    const auto before = Pause::now();
    // A negative answer yields -1 after a pause of at least half a second of virtual time.
    EXPECT_DOUBLE_EQ(upp->GetMeasuredValue(), -1.0);
    EXPECT_GE(Pause::now() - before, 500ms);
    peer.failNext("em", sim::LinePeer::FAULT_NEGATIVE);
    EXPECT_FALSE(upp->SetEmissivity(0.5));
    // The instrument's own refusal of a value it does not take.
    EXPECT_FALSE(upp->SetSubRange(10, 3000));
}

TEST_F(UPPOnSim, ShortRepliesAreRetriedInASecondPass)
{
    auto upp = connect();
    peer.failNext("ms", sim::LinePeer::FAULT_SHORT);
    testing::internal::CaptureStderr();
    // One short reply is followed by a single second pass that succeeds; the request count shows
    // "ms" was sent twice.
    EXPECT_DOUBLE_EQ(upp->GetMeasuredValue(), 850.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), READ_FAILED + AGAIN);
    EXPECT_EQ(count(), 3u) << "fh, and ms twice";

    peer.failNext("ms", sim::LinePeer::FAULT_SHORT, 2);
    testing::internal::CaptureStderr();
    EXPECT_DOUBLE_EQ(upp->GetMeasuredValue(), -1.0);
    // A second short reply ends the call with -1; there is no third pass.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), READ_FAILED + AGAIN + READ_FAILED);

    peer.failNext("ek", sim::LinePeer::FAULT_NO_REPLY, 2);
    testing::internal::CaptureStderr();
    double t[2];
    // getTempHW reads through "ek", so two missing replies leave both channels at NO_VALUE.
    upp->getTempHW(t);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(t[0], Thermometer::NO_VALUE);
    EXPECT_EQ(t[1], Thermometer::NO_VALUE);

    peer.failNext("em", sim::LinePeer::FAULT_GARBLED);
    // A garbled acknowledgement fails a setting just as a refusal does.
    EXPECT_FALSE(upp->SetEmissivity(0.5));
}

TEST_F(UPPOnSim, BaudRateChangeReopensTheLine)
{
    auto upp = connect();
    const auto before = Pause::now();
    EXPECT_TRUE(upp->SetBaudRate(115200));
    // The speed change takes at least 1.25 s of virtual time; the settle hook holds the driver
    // until the peer has seen "br".
    EXPECT_GE(Pause::now() - before, 1250ms);
    EXPECT_EQ(peer.snapshot().baudrate, 115200);
    const auto r = peer.requests();
    ASSERT_GE(r.size(), 3u);
    // "br8" goes out at the old speed; the unit request after it proves the link works at 115200.
    EXPECT_EQ(r[r.size() - 2], "01br8");
    EXPECT_EQ(r.back(), "01fh0");
    EXPECT_DOUBLE_EQ(upp->GetMeasuredValue(), 850.0);

    // A driver at another speed than the instrument's gets no answer.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // A new driver at 9600 gets no answer from the peer now at 115200, and reports OPEN_FAILED on
    // stdout.
    UPP wrong(1, peer.slaveName(), true, 9600, 0.05);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), OPEN_FAILED);
}

TEST_F(UPPOnSim, AddressChange)
{
    auto upp = connect();
    const std::size_t before = count();
    EXPECT_TRUE(upp->SetDeviceAddress(1));
    // Asking for the current address only reads the parameters and sends no change.
    EXPECT_EQ(count(), before + 1) << "only the parameter reading";
    const auto t0 = Pause::now();
    EXPECT_TRUE(upp->SetDeviceAddress(12));
    EXPECT_GE(Pause::now() - t0, 500ms) << "the address change waits for its slow answer";
    EXPECT_EQ(last(), "01ga12");
    EXPECT_EQ(peer.snapshot().address, 12);
    EXPECT_DOUBLE_EQ(upp->GetMeasuredValue(), 850.0);
    // Later requests carry the new address, so the driver switched together with the peer.
    EXPECT_EQ(last(), "12ms");

    EXPECT_TRUE(upp->setCommunication(5, 19200, false));
    const auto r = peer.requests();
    // The sequence is: read parameters, change the address, send speed code 4 for 19200 at the new
    // address, restore the unit, then send "as1" to turn analog off.
    EXPECT_EQ(std::vector<std::string>(r.end() - 5, r.end()),
              (std::vector<std::string>{"12pa", "12ga05", "05br4", "05fh0", "05as1"}));
    int address = 0, baud = 0;
    bool analog = true;
    ASSERT_TRUE(upp->getCommunication(&address, &baud, &analog, true));
    EXPECT_EQ(address, 5);
    EXPECT_EQ(baud, 19200);
    EXPECT_FALSE(analog);
}

TEST_F(UPPOnSim, RuralSettingsStopAtTheFirstFailure)
{
    auto upp = connect();
    EXPECT_TRUE(upp->setRuralSetParameters(false, 10, 0.9, 0.8, 1.1, 20));
    auto r = peer.requests();
    EXPECT_EQ(std::vector<std::string>(r.end() - 6, r.end()),
              (std::vector<std::string>{"01fh1", "01aw10", "01em0900", "01et0800", "01ev1100", "01dw14"}));
    bool unit = true;
    upp->getRuralSetParameters(&unit, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false);
    EXPECT_FALSE(unit);

    const std::size_t before = count();
    testing::internal::CaptureStderr();
    // Emissivity 0.01 is out of range, so the run stops after the first two requests and returns
    // false.
    EXPECT_FALSE(upp->setRuralSetParameters(true, 10, 0.01, 0.8, 1.1, 20));
    testing::internal::GetCapturedStderr();
    r = peer.requests();
    EXPECT_EQ(std::vector<std::string>(r.begin() + static_cast<long>(before), r.end()),
              (std::vector<std::string>{"01fh0", "01aw10"}));
}

// A scripted line: the test plays the instrument on the master.
class UPPOnPty : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        // Nothing answers the unit setting at construction: the line stays open.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Nothing answers here, so the constructor reports OPEN_FAILED, yet the object is still
        // used; the drain discards the unit request it sent.
        upp = std::make_unique<UPP>(1, pty.slaveName(), true, 9600, 0.02);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), OPEN_FAILED);
        pty.drain();
    }
    // Clears what the driver sent so a stalled or filled line does not carry into the next test.
    void TearDown() override { pty.drain(); }

    // The instrument's reply to a request comes at the driver's first pause after
    // sending it, once its first wait for the reply came back empty.
    void giveAnswer()
    {
        // The answer is written once and then cleared, so later pauses in the same exchange add no
        // second copy.
        if (!answer.empty()) {
            pty.write(std::vector<unsigned char>(answer.begin(), answer.end()));
            answer.clear();
        }
    }

    Pty pty;
    std::unique_ptr<UPP> upp;
    std::string answer;
};

TEST_F(UPPOnPty, OneFailedSendIsRepeated)
{
    // The first pause lies between the failed send and the second one.
    int pauses = 0;
    platform::VirtualTimeScope time([&](Pause::Duration) {
        // The first pause falls between the failed send and the retry: draining frees the line so
        // the retry gets through, and the reply waits for the next pause.
        if (++pauses == 1) {
            pty.drain();
            answer = "12345\r";
        } else {
            giveAnswer();
        }
    });
    ASSERT_TRUE(stallLine(pty));
    testing::internal::CaptureStderr();
    EXPECT_DOUBLE_EQ(upp->GetMeasuredValue(), 1234.5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), SEND_FAILED + "Trying again!\n");
    const auto sent = pty.read(64, 50ms);
    // Requests end in a CR; the stalled bytes were drained, so this is the retried request alone.
    EXPECT_EQ(std::string(sent.begin(), sent.end()), "01ms\r");
}

TEST_F(UPPOnPty, TwoFailedSendsFail)
{
    // Without a hook nothing drains the line, so both sends fail and the call gives -1 after two
    // SEND_FAILED messages.
    platform::VirtualTimeScope time;
    ASSERT_TRUE(stallLine(pty));
    testing::internal::CaptureStderr();
    EXPECT_DOUBLE_EQ(upp->GetMeasuredValue(), -1.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), SEND_FAILED + "Trying again!\n" + SEND_FAILED);
}

// Bytes that wait on the line when a request goes out belong to an earlier exchange: a
// reply that came too late, or one the instrument gave twice. The next exchange takes
// only what comes after its own request.
TEST_F(UPPOnPty, BytesFromAnEarlierExchangeAreNeverTheNextReply)
{
    // Each pause delivers the queued reply, so a reply arrives only after the driver has sent its
    // request and begun waiting.
    platform::VirtualTimeScope time([this](Pause::Duration) { giveAnswer(); });
    const auto measured = [this] { return upp->GetMeasuredValue(); };
    const auto first = [this] {
        double a = 0, b = 0;
        return upp->GetTemperature(a, b) ? a : -1.0;
    };
    const auto laser = [this] { return upp->SwitchLaser(true) ? 1.0 : 0.0; };
    const struct {
        const char* what;
        std::function<double()> earlier;
        std::string earlierReply; // empty: the instrument stays silent
        double earlierResult;
        std::string late; // arrives after the earlier exchange ended
        std::function<double()> next;
        std::string nextReply;
        double nextResult;
    } cases[] = {
        {"late reply to the same reading", measured, "", -1.0, "12345\r", measured, "08500\r", 850.0},
        {"late reply to another reading", first, "", -1.0, "0123409876\r", measured, "08500\r", 850.0},
        {"late reading before a setting", measured, "", -1.0, "12345\r", laser, "ok\r", 1.0},
        {"late acknowledgement before a reading", laser, "", 0.0, "ok\rok\r", measured, "08500\r", 850.0},
        {"reply given twice", measured, "12345\r12345\r", 1234.5, "", measured, "08500\r", 850.0},
        {"reply given twice, late copy", measured, "12345\r", 1234.5, "12345\r", measured, "08500\r", 850.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer = c.earlierReply;
        testing::internal::CaptureStderr();
        EXPECT_DOUBLE_EQ(c.earlier(), c.earlierResult);
        testing::internal::GetCapturedStderr();
        if (!c.late.empty()) {
            ASSERT_TRUE(pty.write(std::vector<unsigned char>(c.late.begin(), c.late.end())));
        }
        // Reads away the requests the driver sent, which frees the line before the next exchange.
        pty.drain();
        answer = c.nextReply;
        EXPECT_DOUBLE_EQ(c.next(), c.nextResult);
        answer.clear();
        // Discards anything still waiting on the driver's side, so one row's leftovers cannot
        // decide the next row.
        tcflush(pty.slave(), TCIFLUSH); // whatever a row left behind
    }
}

TEST_F(UPPOnPty, SettingWantsExactlyOkAndCR)
{
    platform::VirtualTimeScope time([this](Pause::Duration) { giveAnswer(); });
    const struct {
        std::string reply;
        bool ok;
    } cases[] = {{"ok\r", true}, {"okX", false}, {"ko\r", false}, {"OK\r", false}};
    for (const auto& c : cases) {
        answer = c.reply;
        EXPECT_EQ(upp->SwitchLaser(true), c.ok) << c.reply;
        pty.drain();
    }
}

} // namespace
