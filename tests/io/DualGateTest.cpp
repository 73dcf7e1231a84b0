/*
 * Tests the DualGate driver in three ways: turning its 16-bit control register into text and back,
 * reading the register once at construction, and writing it only when a configuration changes it,
 * including on unanswered and failed transfers. The text cases are tables of inputs with their
 * expected values. The driver cases run against RecordingCamac, which records the commands issued
 * and serves preset answers. One case runs against a DualGateModel in a CrateModel, reached
 * through DirectCamac.
 */
#include "io/DualGate.h"
#include "sim/CrateModel.h"
#include "sim/DirectCamac.h"
#include "sim/DualGateModel.h"
#include "tests/support/RecordingCamac.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Logic::DualGate;

constexpr unsigned N = 13;

// A digit 1 to 8 selects an input in the low byte. An N, in either case, directly before a digit
// also sets the bit eight places up, so "N13" gives 0x0105 but "Nx3" only 0x0004. Other characters
// are skipped, and repeats add nothing.
TEST(DualGateText, ConfigurationTextsGiveTheirRegisterValues)
{
    struct Case {
        std::string text;
        std::uint16_t value;
    };
    const Case cases[] = {
        {"N13", 0x0105},  {"n2x3", 0x0206},     {"", 0},          {"9", 0x0100},
        {"N9", 0x0100},   {"13", 0x0005},       {"N1N2", 0x0303}, {"NN1", 0x0101},
        {"N 1", 0x0001},  {"N0 1", 0x0001},     {"1N", 0x0001},   {"11", 0x0001},
        {"N8", 0x8080},   {"12345678", 0x00FF}, {"0", 0},         {"N1N2N3N4N5N6N7N8", 0xFFFF},
        {"N1 1", 0x0101}, {"xN3", 0x0404},      {"Nx3", 0x0004},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DualGate::str2bit(c.text), c.value) << '"' << c.text << '"';
}

TEST(DualGateText, RegisterValuesGiveTheirTexts)
{
    struct Case {
        std::uint16_t value;
        std::string text;
    };
    // A text shows the inversion of an input only when that input is selected, and an empty
    // selection prints "0", so 0xFF00 also gives "0".
    const Case cases[] = {{0x0105, "N13"}, {0x0100, "0"},        {0, "0"},       {0xFF00, "0"},
                          {0x0206, "N23"}, {0x00FF, "12345678"}, {0x8080, "N8"}, {0xFFFF, "N1N2N3N4N5N6N7N8"}};
    for (const Case& c : cases)
        EXPECT_EQ(DualGate::bit2str(c.value), c.text) << std::hex << c.value;
}

// The round trip keeps the low byte and just those inversion bits whose input is selected: 0x0301
// comes back as 0x0101.
TEST(DualGateText, EveryRegisterValueSurvivesItsTextButForInversionsOfUnselectedInputs)
{
    for (std::uint32_t v = 0; v <= 0xFFFF; ++v) {
        const std::uint32_t selected = v & 0xFF;
        ASSERT_EQ(DualGate::str2bit(DualGate::bit2str(static_cast<std::uint16_t>(v))), v & (selected | selected << 8))
            << std::hex << v;
    }
}

TEST(DualGate, ReadsItsRegisterAtConstructionAndWritesOnlyOnChange)
{
    RecordingCamac camac;
    // The constructor's read is the only command it issues, and the data of that read becomes the
    // cached register.
    camac.answer(N, 0, 0, {3, 0x0105});
    DualGate gate(camac, N);
    EXPECT_EQ(camac.calls, (std::vector<CamacCall>{R(N, 0, 0)}));
    EXPECT_EQ(gate.getControlRegister(), 0x0105);
    EXPECT_EQ(gate.GetConfiguration(false), "N13");
    camac.clearCalls();

    // "13N1" names the same bits as the cached 0x0105, so neither text writes.
    EXPECT_TRUE(gate.SetConfiguration("N13"));
    EXPECT_TRUE(gate.SetConfiguration("13N1"));
    EXPECT_TRUE(camac.calls.empty()) << "the module already holds the value";
    // Two texts with the value 0x0206 lead to one write, because the second finds the cached value
    // equal.
    EXPECT_TRUE(gate.SetConfiguration("n2x3"));
    EXPECT_TRUE(gate.SetConfiguration("N23"));
    EXPECT_EQ(camac.calls, (std::vector<CamacCall>{W(N, 15, 16, 0x0206)}));
    camac.clearCalls();

    EXPECT_EQ(gate.GetConfiguration(true), "N13") << "read from the module again";
    EXPECT_EQ(camac.calls, (std::vector<CamacCall>{R(N, 0, 0)}));
    camac.clearCalls();
    EXPECT_TRUE(gate.set_control_register(0x0105));
    EXPECT_EQ(camac.calls, (std::vector<CamacCall>{W(N, 15, 16, 0x0105)})) << "a direct write always writes";
}

TEST(DualGate, SelectiveConfigurationAddsOrRemovesInputsWithTheirInversions)
{
    struct Case {
        std::string text;
        bool set;
        std::uint16_t after;
    };
    // Every case starts from 0x0105. Set ORs in the text's bits, and clear removes the named
    // inputs together with their inversion bits. Clearing "3" leaves 0x0101, and setting "N3"
    // gives 0x0505.
    const Case cases[] = {
        {"1", false, 0x0004}, {"N1", false, 0x0004}, {"3", false, 0x0101}, {"13", false, 0x0000},
        {"2", true, 0x0107},  {"N3", true, 0x0505},  {"1", true, 0x0105},  {"2", false, 0x0105},
        {"", true, 0x0105},   {"9", false, 0x0005},  {"N8", true, 0x8185},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + (c.set ? " set" : " clear"));
        RecordingCamac camac;
        camac.answer(N, 0, 0, {3, 0x0105});
        DualGate gate(camac, N);
        camac.clearCalls();
        EXPECT_TRUE(gate.SelectiveConfiguration(c.text, c.set));
        EXPECT_EQ(gate.getControlRegister(), c.after);
        // A write is expected only when the register changed.
        const std::vector<CamacCall> expected =
            c.after == 0x0105 ? std::vector<CamacCall>{} : std::vector<CamacCall>{W(N, 15, 16, c.after)};
        EXPECT_EQ(camac.calls, expected);
    }
}

TEST(DualGate, TheModulesAnswerIsNotRequired)
{
    RecordingCamac camac;
    camac.setDefault({0, 0x0042}); // neither X nor Q
    DualGate gate(camac, N);
    // With neither flag, the data is still taken as the register, and every call reports success.
    EXPECT_EQ(gate.getControlRegister(), 0x0042);
    EXPECT_TRUE(gate.read_control_register());
    EXPECT_TRUE(gate.SetConfiguration("1"));
    EXPECT_TRUE(gate.set_control_register(7));
    EXPECT_EQ(gate.getControlRegister(), 7);
}

// Any answer will do, but a read whose transfer failed brought no register value.
TEST(DualGate, AReadThatFailedOnTheLineKeepsTheRegister)
{
    RecordingCamac camac;
    // The third field marks the transfer as failed. The constructor then prints the error and
    // keeps the register at 0.
    camac.answer(N, 0, 0, {0, 0, true});
    testing::internal::CaptureStderr();
    DualGate gate(camac, N);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: logic::DualGate reading the control register has not been succeeded!\n");
    EXPECT_EQ(gate.getControlRegister(), 0);
    // The write still goes out and sets the cache to 0x0105, which a later failed read leaves
    // alone.
    ASSERT_TRUE(gate.SetConfiguration("N13"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(gate.read_control_register());
    // A forced read that fails yields "ERROR" instead of a configuration.
    EXPECT_EQ(gate.GetConfiguration(true), "ERROR");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(gate.getControlRegister(), 0x0105);
    EXPECT_EQ(gate.GetConfiguration(false), DualGate::bit2str(0x0105));
    camac.answer(N, 0, 0, {0, 0x0042});
    EXPECT_EQ(gate.GetConfiguration(true), DualGate::bit2str(0x0042));
}

TEST(DualGate, DrivesTheModuleModel)
{
    sim::CrateModel crate;
    auto module = std::make_shared<sim::DualGateModel>();
    module->setControlRegister(0x0206);
    crate.insert(N, module);
    sim::DirectCamac camac(crate);
    DualGate gate(camac, N);
    EXPECT_EQ(gate.GetConfiguration(false), "N23");
    EXPECT_TRUE(gate.SetConfiguration("N13"));
    // The repeated text finds the cache equal, so the model sees a single write.
    EXPECT_TRUE(gate.SetConfiguration("N13"));
    EXPECT_EQ(module->controlRegister(), 0x0105);
    EXPECT_EQ(module->writes(), 1u);
    EXPECT_TRUE(gate.SelectiveConfiguration("1", false));
    EXPECT_EQ(module->controlRegister(), 0x0004);
    module->setControlRegister(0x8080);
    EXPECT_EQ(gate.GetConfiguration(true), "N8");
    // A command executed on the crate directly, bypassing the driver.
    crate.execute(28, 8, 26, 0);
    EXPECT_EQ(gate.GetConfiguration(true), "0") << "Z clears the register";
    // The model refuses the next write, yet the driver reports success and the model's register
    // stays 0.
    module->refuseNext(15, 16);
    EXPECT_TRUE(gate.SetConfiguration("2")) << "a refused write still counts";
    EXPECT_EQ(module->controlRegister(), 0);
    EXPECT_EQ(camac.getdata(1, 0, N, nullptr, true), 0u) << "no other command";
}

} // namespace
