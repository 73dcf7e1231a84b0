/*
 * Tests OutputRegister, which remembers a 32-bit output word for the module at station N and sends
 * it as two 16-bit halves with F16: the low half at A0, the high half at A1. In
 * command-and-execute mode the write is enough; otherwise each write is followed by F25 at the
 * same A. The tests check that only changed halves are sent, low half first. They also check that
 * a failure stops the sequence, keeping in the remembered word only the halves that went through,
 * and that construction and destruction clear both halves.
 */
#include "io/OutputRegister.h"
#include "tests/support/RecordingCamac.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using IOOperation::OutputRegister;

constexpr unsigned N = 14;

// The sentinel shows whether Read wrote anything. Read is expected to return the flag passed to
// it.
std::uint32_t outputsOf(const OutputRegister& reg)
{
    std::uint32_t value = 0xDEADBEEF;
    EXPECT_TRUE(reg.Read(&value, true));
    return value;
}

struct ChangeCase {
    std::string name;
    bool commandAndExecute;
    std::uint32_t before;
    // Set adds bits, SetExact replaces the word through Set with true, and Reset clears bits.
    enum { Set, SetExact, Reset } op;
    std::uint32_t bits;
    std::optional<CamacCall> failing; // answered with X only
    bool result;
    std::vector<CamacCall> calls;
    std::uint32_t after;
};

class OutputRegisterChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(OutputRegisterChange, WritesOnlyChangedHalves)
{
    const ChangeCase& c = GetParam();
    RecordingCamac camac;
    OutputRegister reg(camac, N, c.commandAndExecute);
    // An exact Set gives the starting word; its calls are then dropped from the log.
    ASSERT_TRUE(reg.Set(c.before, true));
    camac.clearCalls();
    // Calls with failing's n, a and f get status 1 and no data. Every other call keeps the
    // recorder's answer.
    if (c.failing)
        camac.answer(c.failing->n, c.failing->a, c.failing->f, {1, 0});

    bool result = false;
    switch (c.op) {
    case ChangeCase::Set:
        result = reg.Set(c.bits, false);
        break;
    case ChangeCase::SetExact:
        result = reg.Set(c.bits, true);
        break;
    case ChangeCase::Reset:
        result = reg.Reset(c.bits);
        break;
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(camac.calls, c.calls);
    EXPECT_EQ(outputsOf(reg), c.after);
    camac.setResponder([](const CamacCall&) { return RecordingCamac::Reply{}; }); // a quiet destructor
}

// For example, 0x30000000 plus 0x80020000 is 0xB0020000; the low half stays 0, so only A1 is
// written, with 0xB002. In separate-execute mode a half counts only after its F25 succeeds.
// ExecuteFailsWordKept writes 3 to A0, fails F25 and keeps 0x2, while HighWriteFailsLowKept keeps
// the low half it already wrote.
const ChangeCase changeCases[] = {
    {"AddToHighHalfOnly", true, 0, ChangeCase::Set, 0x80010000, {}, true, {W(N, 1, 16, 0x8001)}, 0x80010000},
    {"AddBitsAlreadySet", true, 0x80014000, ChangeCase::Set, 0x80004000, {}, true, {}, 0x80014000},
    {"AddKeepsOtherBits", true, 0x30000000, ChangeCase::Set, 0x80020000, {}, true, {W(N, 1, 16, 0xB002)}, 0xB0020000},
    {"ExactOnlyClearing", true, 0x6, ChangeCase::SetExact, 0x4, {}, true, {W(N, 0, 16, 0x4)}, 0x4},
    {"ExactZeroClearsBoth", true, 0x80010004, ChangeCase::SetExact, 0, {}, true, {W(N, 0, 16, 0), W(N, 1, 16, 0)}, 0},
    {"ResetBitsNotSet", true, 0x4000, ChangeCase::Reset, 0x30000000, {}, true, {}, 0x4000},
    {"ResetAirKeepsPower",
     true,
     0xB0014000,
     ChangeCase::Reset,
     0x30000000,
     {},
     true,
     {W(N, 1, 16, 0x8001)},
     0x80014000},
    {"SeparateExecuteEachHalf",
     false,
     0,
     ChangeCase::Set,
     0x00010001,
     {},
     true,
     {W(N, 0, 16, 1), C(N, 0, 25), W(N, 1, 16, 1), C(N, 1, 25)},
     0x00010001},
    {"SeparateExecuteReset",
     false,
     0x00010001,
     ChangeCase::Reset,
     0x1,
     {},
     true,
     {W(N, 0, 16, 0), C(N, 0, 25)},
     0x00010000},
    {"LowWriteFailsHighNotTried", true, 0, ChangeCase::Set, 0x00010001, W(N, 0, 16, 0), false, {W(N, 0, 16, 1)}, 0},
    {"HighWriteFailsLowKept",
     true,
     0,
     ChangeCase::Set,
     0x00010001,
     W(N, 1, 16, 0),
     false,
     {W(N, 0, 16, 1), W(N, 1, 16, 1)},
     0x1},
    {"ExecuteFailsWordKept",
     false,
     0x2,
     ChangeCase::Set,
     0x00010001,
     C(N, 0, 25),
     false,
     {W(N, 0, 16, 3), C(N, 0, 25)},
     0x2},
    {"ResetLowFailsHighNotTried",
     true,
     0x00010001,
     ChangeCase::Reset,
     0x00010001,
     W(N, 0, 16, 0),
     false,
     {W(N, 0, 16, 0)},
     0x00010001},
    {"ResetHighExecuteFails",
     false,
     0x00010001,
     ChangeCase::Reset,
     0x00010001,
     C(N, 1, 25),
     false,
     {W(N, 0, 16, 0), C(N, 0, 25), W(N, 1, 16, 0), C(N, 1, 25)},
     0x00010000},
};

INSTANTIATE_TEST_SUITE_P(Table, OutputRegisterChange, ::testing::ValuesIn(changeCases),
                         [](const auto& info) { return info.param.name; });

struct ClearCase {
    std::string name;
    bool commandAndExecute;
    std::optional<CamacCall> failing;
    std::vector<CamacCall> calls;
};

class OutputRegisterClear : public ::testing::TestWithParam<ClearCase> {};

TEST_P(OutputRegisterClear, ConstructorAndDestructorClearBothHalves)
{
    const ClearCase& c = GetParam();
    RecordingCamac camac;
    if (c.failing)
        camac.answer(c.failing->n, c.failing->a, c.failing->f, {1, 0});
    // The failing call stays installed for construction and destruction alike, so each prints the
    // error under its own function name.
    const std::string failure = c.failing ? "clearing the buffer was unsuccessful\n" : "";

    testing::internal::CaptureStderr();
    auto reg = std::make_unique<OutputRegister>(camac, N, c.commandAndExecute);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.failing ? "ERROR: IOOperation::IOOperation: " + failure : "");
    EXPECT_EQ(camac.calls, c.calls);
    // The remembered word is 0 even when clearing failed.
    EXPECT_EQ(outputsOf(*reg), 0u);

    camac.clearCalls();
    testing::internal::CaptureStderr();
    reg.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.failing ? "ERROR: IOOperation::~IOOperation: " + failure : "");
    EXPECT_EQ(camac.calls, c.calls);
}

// Command-and-execute clears by writing 0 to each half; separate execute sends F9 to each half
// instead. A failure on the first half leaves the second untried.
const ClearCase clearCases[] = {
    {"CommandAndExecute", true, {}, {W(N, 0, 16, 0), W(N, 1, 16, 0)}},
    {"SeparateExecute", false, {}, {C(N, 0, 9), C(N, 1, 9)}},
    {"FirstHalfFails", true, W(N, 0, 16, 0), {W(N, 0, 16, 0)}},
    {"SecondHalfFails", false, C(N, 1, 9), {C(N, 0, 9), C(N, 1, 9)}},
};

INSTANTIATE_TEST_SUITE_P(Table, OutputRegisterClear, ::testing::ValuesIn(clearCases),
                         [](const auto& info) { return info.param.name; });

TEST(OutputRegister, ReadTouchesNoModuleAndReturnsTheFlag)
{
    RecordingCamac camac;
    OutputRegister reg(camac, N, true);
    ASSERT_TRUE(reg.Set(0x80204000, false));
    camac.clearCalls();
    std::uint32_t value = 0;
    // Read only copies the remembered word and returns its second argument. Given null it writes
    // nothing, and no call reaches the module.
    EXPECT_FALSE(reg.Read(&value, false));
    EXPECT_EQ(value, 0x80204000u);
    EXPECT_TRUE(reg.Read(nullptr, true));
    EXPECT_TRUE(camac.calls.empty());
}

TEST(OutputRegister, LostLineFailsAndKeepsRememberedOutputs)
{
    RecordingCamac camac;
    OutputRegister reg(camac, N, true);
    ASSERT_TRUE(reg.Set(0x4000, false));
    // While every call gets the default reply {3, 0, true}, both Set and Reset fail and the
    // remembered word stays 0x4000.
    camac.setDefault({3, 0, true});
    EXPECT_FALSE(reg.Set(0x80010000, false));
    EXPECT_FALSE(reg.Reset(0x4000));
    EXPECT_EQ(outputsOf(reg), 0x4000u);
    camac.setDefault({3, 0});
    // Once the default is back to {3, 0}, the same Set goes through and adds to the 0x4000 kept
    // before.
    EXPECT_TRUE(reg.Set(0x80010000, false));
    EXPECT_EQ(outputsOf(reg), 0x80014000u);
}

} // namespace
