/*
 * Tests the driver's conversions from ramp time and speeds to module codes, and the CAMAC traffic
 * of each operation, on a recording fake that logs every call and replies as programmed. Fixture
 * builds a controller, checks its constructor reads against constructorReads and then clears them,
 * so each test sees only its own calls. Virtual time makes the driver's pauses measurable without
 * waiting. In these tests, replies other than {3, value} count as failed commands.
 */
#include "positioner/StepMotorController.h"

#include "platform/Pause.h"
#include "tests/support/RecordingCamac.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using Positioner::StepMotorController;
using namespace std::chrono_literals;

// Station of the module in every call the tests expect.
constexpr unsigned N = 4;

// For each channel index c from 0 to 5 in turn, the constructor reads the channel's status at
// subaddress c with F1 and then its pair word at 6 + c / 2. Each pair word is therefore read
// twice: indices 0 and 1 both read subaddress 6.
std::vector<CamacCall> constructorReads()
{
    std::vector<CamacCall> reads;
    for (unsigned c = 0; c < 6; ++c) {
        reads.push_back(R(N, c, 1));
        reads.push_back(R(N, 6 + c / 2, 1));
    }
    return reads;
}

// A controller built on a fake, with the constructor's traffic already checked and cleared.
struct Fixture {
    platform::VirtualTimeScope time;
    RecordingCamac camac;
    StepMotorController smc;

    // The two words the constructor reads at subaddresses 0 and 6 seed the cached control word of
    // channel 1: for example, 0xE0 and 0x8000 give 0x8000E0.
    explicit Fixture(unsigned int channel1Low = 0, unsigned int pair0 = 0) : smc(prepared(camac, channel1Low, pair0))
    {
        EXPECT_EQ(camac.calls, constructorReads());
        camac.clearCalls();
    }
    // The replies are programmed before the controller is built, because the constructor issues
    // its reads at once.
    static StepMotorController prepared(RecordingCamac& camac, unsigned int low, unsigned int pair)
    {
        camac.answer(N, 0, 1, {3, low});
        camac.answer(N, 6, 1, {3, pair});
        return StepMotorController(camac, N);
    }
    double millis() const { return std::chrono::duration<double, std::milli>(platform::Pause::now()).count(); }
};

TEST(StepMotorControllerCodes, Ramp)
{
    // The cases pin where each ramp code begins. Negative, zero and sub-millisecond times give 0,
    // and a time a fraction of a millisecond past a step, such as 2.0005 or 2.8005, keeps the
    // lower code. Anything beyond the last step stays at 7.
    const struct {
        double seconds;
        unsigned code;
    } cases[] = {{-1.0, 0}, {0.0, 0}, {0.0009, 0}, {0.001, 1}, {0.2, 1},    {0.5, 2},
                 {0.7, 3},  {1.0, 3}, {1.4, 4},    {2.0, 5},   {2.0005, 5}, {2.0015, 6},
                 {2.1, 6},  {2.8, 6}, {2.8005, 6}, {2.81, 7},  {4.0, 7},    {10.0, 7}};
    for (const auto& c : cases)
        EXPECT_EQ(StepMotorController::ramp2code(c.seconds), c.code) << c.seconds;
}

TEST(StepMotorControllerCodes, StartSpeedRoundsDownToATableEntry)
{
    // Speeds round down to the nearest table entry, so 23 still gives 0 and 143 gives 4; the last
    // case expects 65536 + 24 to code like 24.
    const struct {
        int speed;
        int code;
    } cases[] = {{0, 0},   {5, 0},   {12, 0},   {13, 0},   {23, 0},    {24, 1},        {143, 4},
                 {144, 5}, {150, 5}, {791, 14}, {792, 15}, {1000, 15}, {65536 + 24, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(StepMotorController::speed2code(c.speed, false), c.code) << c.speed;
}

TEST(StepMotorControllerCodes, TopSpeedInterpolatesInsideItsSegment)
{
    // Codes grow with the speed up to 255 for 2999, 0 gives 0, and 3000 and above are refused with
    // -1.
    const struct {
        int speed;
        int code;
    } cases[] = {{0, 0},      {1, 0},      {11, 0},     {12, 1},     {180, 15},   {181, 16},  {365, 31}, {366, 32},
                 {1490, 127}, {1590, 136}, {1680, 143}, {2445, 208}, {2999, 255}, {3000, -1}, {5000, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(StepMotorController::speed2code(c.speed, true), c.code) << c.speed;
}

// The module runs at the speed its code stands for: never below the request and less
// than one sixteenth of the segment above it.
TEST(StepMotorControllerCodes, TopSpeedCodeDecodesToTheRequestRoundedUp)
{
    // Covers every request speed2code accepts for the top speed.
    for (int v = 1; v < 3000; ++v) {
        const int code = StepMotorController::speed2code(v, true);
        ASSERT_GE(code, 0) << v;
        // The high four bits pick the maxspeed segment and the low four a sixteenth step inside
        // it, so the segment's width bounds the overshoot; segment 0 starts from zero.
        const unsigned segment = static_cast<unsigned>(code) >> 4;
        const double width =
            StepMotorController::maxspeed[segment] - (segment == 0 ? 0.0 : StepMotorController::maxspeed[segment - 1]);
        const double decoded = StepMotorController::code2topspeed(static_cast<unsigned>(code));
        ASSERT_GE(decoded, v) << v;
        ASSERT_LT(decoded - v, width / 16) << v;
    }
    // The top code decodes to 3000, the very speed that speed2code refuses as a request.
    EXPECT_EQ(StepMotorController::code2topspeed(255), 3000.0);
}

TEST(StepMotorController, ConstructorRetriesAFailedStatusReadFiveTimes)
{
    platform::VirtualTimeScope time;
    RecordingCamac camac;
    // Channel 1 fails twice, the second time with a reply that carries a value which must not be
    // used, and succeeds on the third read with 0x34; channel 2 fails on every read.
    camac.answerSequence(N, 0, 1, {{0, 0, true}, {1, 0x12}, {3, 0x34}});
    camac.answerSequence(N, 1, 1, {{0, 0, true}});
    camac.answer(N, 6, 1, {3, 0x0500});
    StepMotorController smc(camac, N);

    // After five failed reads of channel 2 the constructor gives up on it and skips its pair read,
    // then goes on with channel 3 as usual.
    std::vector<CamacCall> expected = {R(N, 0, 1), R(N, 0, 1), R(N, 0, 1), R(N, 6, 1)};
    for (int i = 0; i < 5; ++i)
        expected.push_back(R(N, 1, 1));
    const auto rest = constructorReads();
    expected.insert(expected.end(), rest.begin() + 4, rest.end());
    EXPECT_EQ(camac.calls, expected);
    // Channel 1's word joins pair 0x0500 and low 0x34. Channel 2 stays unknown, and motor 0 lies
    // outside the channels.
    EXPECT_EQ(smc.controlWord(1), 0x050034u);
    EXPECT_EQ(smc.controlWord(2), StepMotorController::CONTROL_UNKNOWN);
    EXPECT_EQ(smc.controlWord(0), StepMotorController::CONTROL_UNKNOWN);
}

TEST(StepMotorController, ReadStatusRegisterCombinesTheChannelAndPairWords)
{
    const struct {
        unsigned char motor;
        unsigned low, pairAddress, pairWord;
        unsigned int expected;
    } cases[] = {
        {1, 0x0001, 6, 0x0302, 0x030001}, {2, 0x8001, 6, 0x0302, 0x028001}, {3, 0x0010, 7, 0xA5FF, 0xA50010},
        {4, 0x0000, 7, 0xA5FF, 0xFF0000}, {6, 0x1234, 8, 0x0001, 0x011234},
    };
    // Each motor's pair word sits at 6 + (motor - 1) / 2. Odd motors take its high byte and even
    // motors its low byte, placed above the 16 status bits: motor 3 with 0x0010 and pair 0xA5FF
    // gives 0xA50010, and motor 4 with pair 0xA5FF gives 0xFF0000.
    for (const auto& c : cases) {
        Fixture f;
        f.camac.answer(N, c.motor - 1u, 1, {3, c.low});
        f.camac.answer(N, c.pairAddress, 1, {3, c.pairWord});
        EXPECT_EQ(f.smc.ReadStatusRegister(c.motor), c.expected) << int(c.motor);
        EXPECT_EQ(f.camac.calls, (std::vector{R(N, c.motor - 1u, 1), R(N, c.pairAddress, 1)}));
    }
}

TEST(StepMotorController, ReadStatusRegisterMarkers)
{
    // Motor numbers outside 1 to 6 are refused before any command is sent.
    for (unsigned char motor : {0, 7, 255}) {
        Fixture f;
        EXPECT_EQ(f.smc.ReadStatusRegister(motor), StepMotorController::STATUS_BAD_MOTOR);
        EXPECT_TRUE(f.camac.calls.empty());
    }
    const struct {
        RecordingCamac::Reply low, pair;
        std::size_t commands;
    } failures[] = {{{0, 0, true}, {3, 0}, 1}, {{1, 0}, {3, 0}, 1}, {{3, 0}, {2, 0}, 2}};
    // A failed channel read stops before the pair read, so it costs one command, while a failed
    // pair read costs two.
    for (const auto& c : failures) {
        Fixture f;
        f.camac.answer(N, 2, 1, c.low);
        f.camac.answer(N, 7, 1, c.pair);
        EXPECT_EQ(f.smc.ReadStatusRegister(3), StepMotorController::STATUS_READ_FAILED);
        EXPECT_EQ(f.camac.calls.size(), c.commands);
    }
}

TEST(StepMotorController, SetRunningParametersWritesThePairRegisterOnlyWhenItChanges)
{
    struct Call {
        unsigned char motor;
        double ramp;
        int start, top;
        bool pair, wordFlag;
        bool result;
        std::vector<CamacCall> commands;
    };
    // Each script runs on a fresh fixture. Parameters go to subaddress motor + 5 and the pair word
    // to 12 + (motor - 1) / 2, both with F16. A repeat call for a channel skips the pair write
    // when nothing changed, yet each channel's first call writes it even when the value matches
    // the last one written, as motor 5 after motor 6 shows. Each channel's flag changes only its
    // own part of the shared word, so motor 1's call in the second script keeps motor 2's part.
    const std::vector<std::vector<Call>> scripts = {
        {{1, 2.0, 228, 1590, true, false, true, {W(N, 6, 16, 0x5788), W(N, 12, 16, 0x0000)}},
         {1, 2.0, 228, 1590, true, false, true, {W(N, 6, 16, 0x5788)}},
         {1, 1.0, 144, 2445, false, true, true, {W(N, 6, 16, 0xB5D0), W(N, 12, 16, 0x1000)}}},
        {{2, 0.0, 0, 3000, false, false, true, {W(N, 7, 16, 0x00FF), W(N, 12, 16, 0x0010)}},
         {1, 4.0, 792, 180, false, false, true, {W(N, 6, 16, 0x7F0F), W(N, 12, 16, 0x1010)}},
         {2, 0.0, 0, 3000, true, false, true, {W(N, 7, 16, 0x00FF), W(N, 12, 16, 0x1000)}}},
        {{6, 0.2, 12, 1, false, false, true, {W(N, 11, 16, 0x1000), W(N, 14, 16, 0x0010)}},
         {5, 0.2, 12, 1, true, false, true, {W(N, 10, 16, 0x1000), W(N, 14, 16, 0x0010)}}},
        {{0, 1.0, 144, 1000, true, false, false, {}}, {7, 1.0, 144, 1000, true, false, false, {}}},
    };
    for (const auto& script : scripts) {
        Fixture f;
        for (const auto& call : script) {
            f.camac.clearCalls();
            const double before = f.millis();
            EXPECT_EQ(f.smc.SetRunningParameters(call.motor, call.ramp, call.start, call.top, call.pair, call.wordFlag),
                      call.result);
            EXPECT_EQ(f.camac.calls, call.commands) << int(call.motor);
            EXPECT_DOUBLE_EQ(f.millis() - before, double(call.commands.size())) << "1 ms after every write";
        }
    }
}

TEST(StepMotorController, FailedRunningParameterWritesLeaveThePairCacheAlone)
{
    Fixture f;
    // The parameter write fails once, so the pair write is never tried and nothing is cached for
    // it.
    f.camac.answerSequence(N, 6, 16, {{1, 0}, {3, 0}});
    EXPECT_FALSE(f.smc.SetRunningParameters(1, 2.0, 228, 1590, false, false));
    EXPECT_EQ(f.camac.calls, (std::vector{W(N, 6, 16, 0x5788)}));

    f.camac.clearCalls();
    // The pair write fails, so the next call writes it again because the failure cached nothing,
    // and only the third call finds it current and skips it.
    f.camac.answerSequence(N, 12, 16, {{0, 0, true}, {3, 0}});
    EXPECT_FALSE(f.smc.SetRunningParameters(1, 2.0, 228, 1590, false, false));
    EXPECT_TRUE(f.smc.SetRunningParameters(1, 2.0, 228, 1590, false, false));
    EXPECT_TRUE(f.smc.SetRunningParameters(1, 2.0, 228, 1590, false, false));
    EXPECT_EQ(f.camac.calls, (std::vector{W(N, 6, 16, 0x5788), W(N, 12, 16, 0x1000), W(N, 6, 16, 0x5788),
                                          W(N, 12, 16, 0x1000), W(N, 6, 16, 0x5788)}));
}

TEST(StepMotorController, EnableDisableLAMWritesOnlyChangedControlWords)
{
    struct Step {
        unsigned char motor;
        unsigned int bits;
        bool disable;
        RecordingCamac::Reply reply;
        bool result;
        std::vector<CamacCall> commands;
        unsigned int cached;
    };
    // Each step starts from the cache the step before left. A write goes out only when the new
    // word differs from the cache, and the cache takes the new word only when the write succeeds,
    // as the failed disable shows.
    const Step steps[] = {
        {1, 0xC0010, false, {3, 0}, true, {W(N, 0, 17, 0xCC00F0)}, 0xCC00F0},
        {1, 0xC0010, false, {3, 0}, true, {}, 0xCC00F0},
        {1, 0xC0010, true, {1, 0}, false, {W(N, 0, 17, 0x8000E0)}, 0xCC00F0},
        {1, 0xC0010, true, {3, 0}, true, {W(N, 0, 17, 0x8000E0)}, 0x8000E0},
        {1, 0xC0010, true, {3, 0}, true, {}, 0x8000E0},
        {1, 0x10, false, {3, 0}, true, {W(N, 0, 17, 0x8000F0)}, 0x8000F0},
        {1, 0x1000000, false, {3, 0}, true, {W(N, 0, 17, 0x18000F0)}, 0x18000F0},
        {1, 0x0, true, {3, 0}, true, {W(N, 0, 17, 0x8000F0)}, 0x8000F0},
        {0, 0xC0010, false, {3, 0}, false, {}, StepMotorController::CONTROL_UNKNOWN},
        {7, 0xC0010, true, {3, 0}, false, {}, StepMotorController::CONTROL_UNKNOWN},
    };
    Fixture f(0xE0, 0x8000);
    ASSERT_EQ(f.smc.controlWord(1), 0x8000E0u);
    for (const auto& step : steps) {
        f.camac.clearCalls();
        f.camac.answer(N, 0, 17, step.reply);
        EXPECT_EQ(f.smc.EnableDisableLAM(step.motor, step.bits, step.disable), step.result);
        EXPECT_EQ(f.camac.calls, step.commands);
        EXPECT_EQ(f.smc.controlWord(step.motor), step.cached);
    }
}

// A target goes to the motor's own subaddress, motor - 1, with F16, while TestLAM uses F8 and Stop
// uses F24, both at subaddress 0.
TEST(StepMotorController, MoveCommands)
{
    Fixture f;
    EXPECT_TRUE(f.smc.WriteTarget(1, 0x123456));
    EXPECT_FALSE(f.smc.WriteTarget(7, 1));
    EXPECT_TRUE(f.smc.TestLAM());
    EXPECT_TRUE(f.smc.Stop());
    EXPECT_TRUE(f.smc.ClearFlags(0x30001));
    EXPECT_TRUE(f.smc.ClearFlags(0x1));
    EXPECT_TRUE(f.smc.ClearFlags(0x0));
    EXPECT_EQ(f.camac.calls, (std::vector{W(N, 0, 16, 0x123456), C(N, 0, 8), C(N, 0, 24), C(N, 6, 10), C(N, 1, 10),
                                          C(N, 5, 10), C(N, 1, 10)}));

    f.camac.clearCalls();
    // With F10 at subaddress 1 failing, ClearFlags(0x30001) still sends its command at subaddress
    // 6 before it fails on 1, and a failed F8 makes TestLAM false.
    f.camac.answer(N, 1, 10, {1, 0});
    f.camac.answer(N, 0, 8, {1, 0});
    EXPECT_FALSE(f.smc.TestLAM());
    EXPECT_FALSE(f.smc.ClearFlags(0x30001));
    EXPECT_EQ(f.camac.calls, (std::vector{C(N, 0, 8), C(N, 6, 10), C(N, 1, 10)}));
}

} // namespace
