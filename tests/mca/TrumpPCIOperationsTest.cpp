/*
 * Runs each public operation of the driver against a freshly plugged simulated card and compares
 * the command lines the card receives and the result rendered as text. Each row of the
 * operations() table holds a call, the commands expected after connection, the result on the
 * default card, and the result when the card answers the last of those commands with an error
 * status. Three tests run the whole table: normally, with that error injected, and on a driver
 * that never connected. Further tests inject checksum and missing-word errors, read spectrum
 * flags, and make About tell another card by its features.
 */
#include "mca/TrumpPCI.h"
#include "tests/mca/CardRig.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using Model = sim::TrumpPCIModel;

// Joins the values with single spaces, printing booleans as true or false. The comma fold writes
// the current separator and then sets it to a space, so show(true, 3) gives "true 3".
template <class... Values> std::string show(const Values&... values)
{
    std::ostringstream out;
    out << std::boolalpha;
    const char* separator = "";
    ((out << separator << values, separator = " "), ...);
    return out.str();
}

// One operation: what it sends to a freshly plugged card, what it returns there, and
// what it returns when the card answers its last command with an error status.
struct Operation {
    const char* label;
    std::function<std::string(TrumpPCI&)> call;
    std::vector<std::string> commands;
    std::string result;
    std::string failed;
};

std::string outputs(bool ok, int a, int b)
{
    return show(ok, a, b);
}

const std::vector<Operation>& operations()
{
    // Built once on first use and shared by the three table tests.
    static const std::vector<Operation> table = {
        {"SetDevice", [](TrumpPCI& t) { return show(t.SetDevice()); }, {"SET_DEVICE 1"}, "true", "false"},
        {"getDataMask",
         [](TrumpPCI& t) {
             // On an error both outputs keep their initial 1. 2147483647 is 2^31 − 1 and
             // 2147483648 is 2^31, so the two masks split a 32-bit word into its low 31 bits and
             // its top bit.
             unsigned d = 1, f = 1;
             const bool ok = t.getDataMask(&d, &f);
             return show(ok, d, f);
         },
         {"SHOW_CONFIGURATION_MASK"},
         "true 2147483647 2147483648",
         "false 1 1"},
        {"getDataMask null", [](TrumpPCI& t) { return show(t.getDataMask(nullptr, nullptr)); }, {}, "false", "false"},
        {"getDataRange",
         [](TrumpPCI& t) {
             // An error leaves both outputs at −7. A null output pointer fails at once without
             // sending anything.
             int a = -7, b = -7;
             const bool ok = t.getDataRange(&a, &b);
             return outputs(ok, a, b);
         },
         {"SHOW_WINDOW"},
         "true 0 1024",
         "false -7 -7"},
        {"setDataRange",
         [](TrumpPCI& t) { return show(t.setDataRange(16, 512)); },
         {"SET_WINDOW 16,512"},
         "true",
         "false"},
        {"setData", [](TrumpPCI& t) { return show(t.setData(7)); }, {"SET_DATA 7"}, "true", "false"},
        {"setData 0", [](TrumpPCI& t) { return show(t.setData(0)); }, {"CLEAR_DATA"}, "true", "false"},
        {"lastDataChannel", [](TrumpPCI& t) { return show(t.lastDataChannel()); }, {"SHOW_ADC_CONVERSION"}, "0", "-2"},
        {"setGate off", [](TrumpPCI& t) { return show(t.setGate(GATE_OFF)); }, {"SET_GATE_OFF"}, "true", "false"},
        {"setGate coincident",
         [](TrumpPCI& t) { return show(t.setGate(GATE_COINCIDENT)); },
         {"SET_GATE_COINCIDENT"},
         "true",
         "false"},
        {"setGate anticoincident",
         [](TrumpPCI& t) { return show(t.setGate(GATE_ANTICOINCIDENT)); },
         {"SET_GATE_ANTICOINCIDENT"},
         "true",
         "false"},
        {"setGate unknown", [](TrumpPCI& t) { return show(t.setGate(GATE_UNKNOWN)); }, {}, "false", "false"},
        {"getGate", [](TrumpPCI& t) { return show(t.getGate()); }, {"SHOW_GATE"}, "0", "3"},
        {"getDiscriminator lower",
         [](TrumpPCI& t) { return show(t.getDiscriminator(true)); },
         {"SHOW_LLD"},
         "0",
         "65534"},
        {"getDiscriminator upper",
         [](TrumpPCI& t) { return show(t.getDiscriminator(false)); },
         {"SHOW_ULD"},
         "1023",
         "65534"},
        {"setDiscriminator lower",
         [](TrumpPCI& t) { return show(t.setDiscriminator(12, true)); },
         {"SET_LLD 12"},
         "true",
         "false"},
        {"setDiscriminator upper",
         [](TrumpPCI& t) { return show(t.setDiscriminator(900, false)); },
         {"SET_ULD 900"},
         "true",
         "false"},
        {"getDTimeDelay", [](TrumpPCI& t) { return show(t.getDTimeDelay()); }, {"SHOW_RESET_DELAY"}, "0", "-1"},
        {"setDTimeDelay 0.3",
         [](TrumpPCI& t) { return show(t.setDTimeDelay(0.3)); },
         {"SET_RESET_DELAY 3"},
         "true",
         "false"},
        {"setDTimeDelay 1.6",
         [](TrumpPCI& t) { return show(t.setDTimeDelay(1.6)); },
         {"SET_RESET_DELAY 20"},
         "true",
         "false"},
        {"getGainConv",
         [](TrumpPCI& t) {
             // In the rows above: setData(0) goes out as CLEAR_DATA, and setGate(GATE_UNKNOWN)
             // sends nothing. On an error, getGate gives 3, the discriminators give 65534 and
             // getDTimeDelay gives −1. The reset delay is sent in whole steps of 0.08, truncated,
             // so 0.3 / 0.08 = 3.75 is sent as 3 and 1.6 as 20.
             int g = -7;
             const bool ok = t.getGainConv(&g, nullptr);
             return show(ok, g);
         },
         {"SHOW_GAIN_CONVERSION"},
         "true 1024",
         "false -7"},
        {"getGainConv configuration",
         [](TrumpPCI& t) {
             // With a second output, getGainConv reads SHOW_CONFIGURATION instead of
             // SHOW_GAIN_CONVERSION.
             int g = -7, o = -7;
             const bool ok = t.getGainConv(&g, &o);
             return outputs(ok, g, o);
         },
         {"SHOW_CONFIGURATION"},
         "true 1024 1",
         "false -7 -7"},
        {"getGainConv null", [](TrumpPCI& t) { return show(t.getGainConv(nullptr, nullptr)); }, {}, "false", "false"},
        {"setGainConv",
         [](TrumpPCI& t) { return show(t.setGainConv(512)); },
         {"SET_GAIN_CONVERSION 512"},
         "true",
         "false"},
        {"setGainConv 300", [](TrumpPCI& t) { return show(t.setGainConv(300)); }, {}, "false", "false"},
        // Sent as asked; this card refuses a gain of 0.
        {"setGainConv 0",
         [](TrumpPCI& t) { return show(t.setGainConv(0)); },
         {"SET_GAIN_CONVERSION 0"},
         "false",
         "false"},
        {"setOffset", [](TrumpPCI& t) { return show(t.setOffset(100)); }, {"SET_OFFSET_FINE 100"}, "true", "false"},
        {"getOffset", [](TrumpPCI& t) { return show(t.getOffset()); }, {"SHOW_OFFSET_FINE"}, "2048", "-2"},
        {"getOffset list",
         [](TrumpPCI& t) {
             // In the rows above: setGainConv(300) sends nothing and fails, while 0 is sent and
             // the card refuses it. getOffset reads 2048 and incrOffset steps it to 2049; both
             // give −2 on an error.
             int a = -7, b = -7, c = -7, d = -7;
             const bool ok = t.getOffset(&a, &b, &c, &d);
             return show(ok, a, b, c, d);
         },
         {"LIST_OFFSET_FINE"},
         "true 2048 0 4095 1",
         "false -7 -7 -7 -7"},
        {"incrOffset", [](TrumpPCI& t) { return show(t.incrOffset()); }, {"STEP_OFFSET_FINE"}, "2049", "-2"},
        {"getStatus", [](TrumpPCI& t) { return show(t.getStatus()); }, {"SHOW_ACTIVE"}, "false", "false"},
        {"getStatus full",
         [](TrumpPCI& t) {
             // Without outputs getStatus reads SHOW_ACTIVE and is false on the stopped card. With
             // outputs it reads SHOW_STATUS, fills the true time, live time, a count and the
             // status word, and leaves them untouched on an error.
             double a = -7, b = -7;
             unsigned short u = 7;
             std::string w = "none";
             const bool ok = t.getStatus(&a, &b, &u, w);
             return show(ok, a, b, u, w);
         },
         {"SHOW_STATUS"},
         "true 0 0 0 READY",
         "false -7 -7 7 none"},
        {"start", [](TrumpPCI& t) { return show(t.StopStart(false)); }, {"START"}, "true", "false"},
        // The card answers 000 005 to a stop while stopped.
        {"stop", [](TrumpPCI& t) { return show(t.StopStart(true)); }, {"STOP"}, "true", "false"},
        {"clearTimeData", [](TrumpPCI& t) { return show(t.clearTimeData()); }, {"CLEAR"}, "true", "false"},
        {"clearPresets", [](TrumpPCI& t) { return show(t.clearPresets()); }, {"CLEAR_PRESETS"}, "true", "false"},
        {"clearAll", [](TrumpPCI& t) { return show(t.clearAll()); }, {"CLEAR_ALL"}, "true", "false"},
        {"clearTime", [](TrumpPCI& t) { return show(t.clearTime()); }, {"CLEAR_COUNTER"}, "true", "false"},
        {"getOFPreset", [](TrumpPCI& t) { return show(t.getOFPreset()); }, {"SHOW_OVERFLOW_PRESET"}, "false", "false"},
        {"setOFPreset on",
         [](TrumpPCI& t) {
             // The error lands on SHOW_OVERFLOW_PRESET, so the enable still succeeds and the
             // failure result is "true false".
             const bool ok = t.setOFPreset(true);
             return show(ok, t.getOFPreset());
         },
         {"ENABLE_OVERFLOW_PRESET", "SHOW_OVERFLOW_PRESET"},
         "true true",
         "true false"},
        {"setOFPreset off",
         [](TrumpPCI& t) { return show(t.setOFPreset(false)); },
         {"DISABLE_OVERFLOW_PRESET"},
         "true",
         "false"},
        {"setROI", [](TrumpPCI& t) { return show(t.setROI(10, 20)); }, {"SET_ROI 10,20"}, "true", "false"},
        {"getROI first",
         [](TrumpPCI& t) {
             // With true, getROI reads the first region through SHOW_ROI.
             int a = -7, b = -7;
             t.setROI(10, 20);
             const bool ok = t.getROI(&a, &b, true);
             return outputs(ok, a, b);
         },
         {"SET_ROI 10,20", "SHOW_ROI"},
         "true 10 20",
         "false -7 -7"},
        {"getROI next",
         [](TrumpPCI& t) {
             // With false, getROI reads the next region through SHOW_NEXT. An error there leaves
             // the outputs as the first read set them, 10 and 20.
             int a = -7, b = -7;
             t.setROI(10, 20);
             t.setROI(30, 40);
             t.getROI(&a, &b, true);
             const bool ok = t.getROI(&a, &b, false);
             return outputs(ok, a, b);
         },
         {"SET_ROI 10,20", "SET_ROI 30,40", "SHOW_ROI", "SHOW_NEXT"},
         "true 30 40",
         "false 10 20"},
        {"clearROI", [](TrumpPCI& t) { return show(t.clearROI()); }, {"CLEAR_ROI"}, "true", "false"},
        {"getMax", [](TrumpPCI& t) { return show(t.getMax(false, false)); }, {"SHOW_PEAK"}, "0", "-2"},
        {"getMax channel", [](TrumpPCI& t) { return show(t.getMax(false, true)); }, {"SHOW_PEAK_CHANNEL"}, "0", "-2"},
        {"getMax preset", [](TrumpPCI& t) { return show(t.getMax(true, true)); }, {"SHOW_PEAK_PRESET"}, "0", "-2"},
        {"setIntegralMax peak",
         [](TrumpPCI& t) { return show(t.setIntegralMax(500, true)); },
         {"SET_PEAK_PRESET 500"},
         "true",
         "false"},
        {"setIntegralMax integral",
         [](TrumpPCI& t) { return show(t.setIntegralMax(4000000000u, false)); },
         {"SET_INTEGRAL_PRESET 4000000000"},
         "false",
         "false"},
        {"getIntegral", [](TrumpPCI& t) { return show(t.getIntegral(false, 10, 0)); }, {"SHOW_INTEGRAL"}, "0", "-2"},
        {"getIntegral range",
         [](TrumpPCI& t) { return show(t.getIntegral(false, 10, 20)); },
         {"SHOW_INTEGRAL 10,20"},
         "0",
         "-2"},
        {"getIntegral preset",
         [](TrumpPCI& t) { return show(t.getIntegral(true, 10, 20)); },
         {"SHOW_INTEGRAL_PRESET"},
         "0",
         "-2"},
        {"getUncMDA uncertainty",
         [](TrumpPCI& t) { return show(t.getUncMDA(false, true)); },
         {"SHOW_UNCERTAINTY"},
         "100",
         "-1"},
        {"getUncMDA uncertainty preset",
         [](TrumpPCI& t) { return show(t.getUncMDA(true, true)); },
         {"SHOW_UNCERTAINTY_PRESET"},
         "0",
         "-1"},
        {"getUncMDA mda", [](TrumpPCI& t) { return show(t.getUncMDA(false, false)); }, {"SHOW_MDA"}, "0", "-1"},
        {"getUncMDA mda preset",
         [](TrumpPCI& t) { return show(t.getUncMDA(true, false)); },
         {"SHOW_MDA_PRESET"},
         "0",
         "-1"},
        {"setUncMDA uncertainty",
         [](TrumpPCI& t) {
             // In the rows above: setIntegralMax(4000000000) is sent but returns false even on the
             // working card. getIntegral with an end of 0 sends no range, and the preset form
             // sends no range at all. Here the error falls on the read-back, so the set succeeds
             // and the read gives −1.
             const bool ok = t.setUncMDA(2.5, true);
             return show(ok, t.getUncMDA(true, true));
         },
         {"SET_UNCERTAINTY_PRESET 2.5", "SHOW_UNCERTAINTY_PRESET"},
         "true 2.5",
         "true -1"},
        {"setUncMDA mda",
         [](TrumpPCI& t) { return show(t.setUncMDA(1e-7, false)); },
         {"SET_MDA_PRESET 1e-07"},
         "true",
         "false"},
        {"getUncMDARange uncertainty",
         [](TrumpPCI& t) {
             // The last argument chooses SHOW_ROI_UNCERTAINTY or SHOW_ROI_MDA. In the row above,
             // 1e-7 goes out in stream notation as 1e-07.
             int a = -7, b = -7;
             const bool ok = t.getUncMDARange(&a, &b, true);
             return outputs(ok, a, b);
         },
         {"SHOW_ROI_UNCERTAINTY"},
         "true 0 0",
         "false -7 -7"},
        {"getUncMDARange mda",
         [](TrumpPCI& t) {
             int a = -7, b = -7;
             t.setUncMDARange(5, 50, false);
             const bool ok = t.getUncMDARange(&a, &b, false);
             return outputs(ok, a, b);
         },
         {"SET_ROI_MDA 5,50", "SHOW_ROI_MDA"},
         "true 5 50",
         "false -7 -7"},
        {"setUncMDARange uncertainty",
         [](TrumpPCI& t) { return show(t.setUncMDARange(5, 50, true)); },
         {"SET_ROI_UNCERTAINTY 5,50"},
         "true",
         "false"},
        {"getMDACoeffs",
         [](TrumpPCI& t) {
             // 1234567.0 goes out as 1.23457e+06, six significant digits, and show prints the
             // read-back the same way.
             double a = -7, b = -7, c = -7;
             t.setMDACoeffs(1.5, 0.25, 1234567.0);
             const bool ok = t.getMDACoeffs(&a, &b, &c);
             return show(ok, a, b, c);
         },
         {"SET_MDA_COEF 1.5,0.25,1.23457e+06", "SHOW_MDA_COEFFICIENT"},
         "true 1.5 0.25 1.23457e+06",
         "false -7 -7 -7"},
        {"getTime live preset",
         [](TrumpPCI& t) { return show(t.getTime(true, false, false)); },
         {"SHOW_LIVE_PRESET"},
         "0",
         "-1"},
        {"getTime true", [](TrumpPCI& t) { return show(t.getTime(false, true, true)); }, {"SHOW_TRUE"}, "0", "-1"},
        {"getTime true remaining",
         [](TrumpPCI& t) { return show(t.getTime(true, true, true)); },
         {"SHOW_TRUE_REMAINING"},
         "0",
         "-1"},
        {"getTime live", [](TrumpPCI& t) { return show(t.getTime(false, false, true)); }, {"SHOW_LIVE"}, "0", "-1"},
        {"setTime true preset",
         [](TrumpPCI& t) {
             // Times go out in ticks of 0.02 s, so 2.5 s is 125. A true third argument sets the
             // running time (SET_TRUE, SET_LIVE) instead of a preset.
             const bool ok = t.setTime(2.5, true, false);
             return show(ok, t.getTime(false, true, false));
         },
         {"SET_TRUE_PRESET 125", "SHOW_TRUE_PRESET"},
         "true 2.5",
         "true -1"},
        {"setTime live running",
         [](TrumpPCI& t) {
             const bool ok = t.setTime(2.5, false, true);
             return show(ok, t.getTime(false, false, true));
         },
         {"SET_LIVE 125", "SHOW_LIVE"},
         "true 2.5",
         "true -1"},
        {"setTime truncates",
         [](TrumpPCI& t) { return show(t.setTime(0.019, true, true)); },
         {"SET_TRUE 0"},
         "true",
         "false"},
        {"setTime whole ticks", [](TrumpPCI& t) { return show(t.setTime(0.58, true, false)); },
         {"SET_TRUE_PRESET 29"}, "true", "false"},
        {"setDTimeDelay whole steps", [](TrumpPCI& t) { return show(t.setDTimeDelay(2.32)); },
         {"SET_RESET_DELAY 29"}, "true", "false"},
        {"getDTimeDelay after 2.8",
         [](TrumpPCI& t) {
             // In the rows above: 0.019 s is under one tick and goes out as 0, and 0.58 s goes out
             // as 29 ticks. A delay of 2.32 is 29 steps of 0.08. Here 2.8 is 35 steps and must
             // read back as exactly 2.8. A negative time sends nothing.
             const bool ok = t.setDTimeDelay(2.8);
             return show(ok, t.getDTimeDelay() == 2.8);
         },
         {"SET_RESET_DELAY 35", "SHOW_RESET_DELAY"}, "true true", "true false"},
        {"setTime negative", [](TrumpPCI& t) { return show(t.setTime(-1.0, true, false)); }, {}, "false", "false"},
        {"getDTimeDelay after 1.6",
         [](TrumpPCI& t) {
             // 1.6 goes out as 20 steps of 0.08 and reads back as 1.6.
             const bool ok = t.setDTimeDelay(1.6);
             return show(ok, t.getDTimeDelay());
         },
         {"SET_RESET_DELAY 20", "SHOW_RESET_DELAY"},
         "true 1.6",
         "true -1"},
        {"getDataSet",
         [](TrumpPCI& t) {
             // Channels read 0 on the fresh card. An error leaves the 9s in place, and a null
             // destination sends nothing.
             std::vector<unsigned> data(256, 9);
             const bool ok = t.getDataSet(0, 256, data.data(), nullptr);
             return show(ok, data[0], data[255]);
         },
         {"SHOW_SPECTRUM 0,256"},
         "true 0 0",
         "false 9 9"},
        {"getDataSet null",
         [](TrumpPCI& t) { return show(t.getDataSet(0, 256, nullptr, nullptr)); },
         {},
         "false",
         "false"},
        {"About",
         [](TrumpPCI& t) {
             // About sends its five queries in order. The error lands on SHOW_VERSION, so the
             // earlier outputs are filled and only the version keeps "-".
             bool trump = false;
             std::string mode = "-", radix = "-", version = "-";
             int serial = -7;
             const bool ok = t.About(&trump, &mode, &radix, &serial, &version);
             return show(ok, trump, mode, radix, serial, version);
         },
         {"SHOW_FEATURES", "SHOW_MODE", "SHOW_RADIX", "SHOW_SNUM", "SHOW_VERSION"},
         "true true PHA DECIMAL 4711 V1.05 SIM",
         "false true PHA DECIMAL 4711 -"},
        {"About serial only",
         [](TrumpPCI& t) {
             // Only SHOW_SNUM is sent when the serial is the only output asked for.
             int serial = -7;
             const bool ok = t.About(nullptr, nullptr, nullptr, &serial, nullptr);
             return show(ok, serial);
         },
         {"SHOW_SNUM"},
         "true 4711",
         "false -7"},
    };
    return table;
}

std::string commandName(const std::string& line)
{
    // injectOnce takes the command name without arguments: "SET_ROI 10,20" gives "SET_ROI".
    return line.substr(0, line.find(' '));
}

TEST(TrumpPCIOperations, SendTheirCommandsAndReadTheReplies)
{
    for (const auto& op : operations()) {
        CardRig rig;
        TrumpPCI trump(-1, 1.0);
        ASSERT_TRUE(trump.isConnected());
        // Clearing after construction removes the discovery commands, so only the row's own
        // commands are compared.
        rig.card.clearCommands();
        EXPECT_EQ(op.call(trump), op.result) << op.label;
        EXPECT_EQ(rig.card.commands(), op.commands) << op.label;
    }
}

TEST(TrumpPCIOperations, ReportTheirFailureValueWhenTheCardAnswersAnError)
{
    for (const auto& op : operations()) {
        CardRig rig;
        TrumpPCI trump(-1, 1.0);
        ASSERT_TRUE(trump.isConnected());
        // The error goes to the row's last command. Rows without commands get no error and expect
        // their plain result.
        if (!op.commands.empty())
            rig.card.injectOnce(commandName(op.commands.back()), Model::FAULT_ERROR_STATUS);
        EXPECT_EQ(op.call(trump), op.failed) << op.label;
    }
}

TEST(TrumpPCIOperations, FailOnAnUnconnectedCardWithoutTouchingIt)
{
    for (const auto& op : operations()) {
        CardRig rig;
        // EPERM during construction leaves the driver unconnected. Clearing it before the call
        // means any port access would now succeed, so an empty command log shows the driver never
        // tried.
        platform::PortIO::failIoperm(EPERM);
        ::testing::internal::CaptureStderr();
        TrumpPCI trump(-1, 1.0);
        ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(trump.isConnected());
        platform::PortIO::failIoperm(0);
        const std::string result = op.call(trump);
        // Rows of several commands fail at their first.
        if (op.commands.size() < 2) {
            EXPECT_EQ(result, op.failed) << op.label;
        } else {
            // rfind at position 0 checks that the result starts with "false"; a row of several
            // calls only has to fail at its first.
            EXPECT_EQ(result.rfind("false", 0), 0u) << op.label << ": " << result;
        }
        EXPECT_TRUE(rig.card.commands().empty()) << op.label;
    }
}

TEST(TrumpPCIOperations, ChecksumAndMissingWordFaultsFailTheQuery)
{
    for (auto fault : {Model::FAULT_STATUS_CHECKSUM, Model::FAULT_DATA_CHECKSUM, Model::FAULT_MISSING_WORDS,
                       Model::FAULT_NO_ANSWER}) {
        CardRig rig;
        TrumpPCI trump(-1, 1.0);
        rig.card.injectOnce("SHOW_ULD", fault);
        std::stringstream s;
        // Status and data checksum errors give 13, missing words and no answer give 22.
        const unsigned expected =
            fault == Model::FAULT_STATUS_CHECKSUM || fault == Model::FAULT_DATA_CHECKSUM ? 13 : 22;
        EXPECT_EQ(trump.processing_communication("SHOW_ULD", &s, nullptr), expected) << fault;
        // Each error is injected once, so the next read of the upper discriminator gets the
        // default 1023 again.
        EXPECT_EQ(trump.getDiscriminator(false), 1023) << fault;
    }
}

TEST(TrumpPCIOperations, SpectrumFlagsComeFromTheRawWordsBeforeMasking)
{
    CardRig rig;
    TrumpPCI trump(-1, 1.0);
    // Channels 10 to 20 are flagged, and the window 0 to 16 lets setData(5) fill only channels
    // below 16. Channel 16 has no counts but is still flagged, so the flags come from the raw
    // words before the data mask is applied.
    ASSERT_TRUE(trump.setROI(10, 20));
    ASSERT_TRUE(trump.setDataRange(0, 16));
    ASSERT_TRUE(trump.setData(5));
    std::vector<unsigned> data(300, 0xFFFFFFFF);
    bool flags[300] = {};
    ASSERT_TRUE(trump.getDataSet(0, 300, data.data(), flags));
    EXPECT_EQ(data[15], 5u);
    EXPECT_TRUE(flags[15]);
    EXPECT_EQ(data[16], 0u);
    EXPECT_TRUE(flags[16]) << "a flagged channel with no counts";
    EXPECT_FALSE(flags[9]);
    EXPECT_FALSE(flags[21]);
    EXPECT_EQ(data[299], 0u);
    // The 512-channel block's tail beyond the 300 asked for is not stored.
    EXPECT_EQ(rig.card.commands().back(), "SHOW_SPECTRUM 0,300");
}

TEST(TrumpPCIOperations, AboutTellsAnotherCardByItsFeatures)
{
    CardRig rig;
    // With these features set instead of the model's own, About reports the card as not the
    // expected kind.
    rig.card.setFeatures({0x80200421u, 0x4018100Du, 8, 0});
    TrumpPCI trump(-1, 1.0);
    bool trumpCard = true;
    EXPECT_TRUE(trump.About(&trumpCard, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(trumpCard);
}

} // namespace
