/*
 * Tests InterruptRegister, which arms a module at station N, reads which lines toggled when the
 * module raises a LAM, keeps the line state and notifies its receivers. A RecordingCamac responder
 * plays the module, and each test compares the exact calls sent with disarmCalls and armCalls.
 * reset disarms first when armed, then arms when its mask is nonzero. poll tests for a LAM and
 * reads the toggles only when there is one.
 */
#include "io/InterruptRegister.h"
#include "io/InterruptReceiver.h"
#include "tests/support/RecordingCamac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using IOOperation::InterruptHandle;
using IOOperation::InterruptReceiver;
using IOOperation::InterruptRegister;

constexpr unsigned N = 13;
constexpr std::uint32_t WATCHED = 0x13;

class Probe : public InterruptReceiver {
public:
    void Action(InterruptHandle*, unsigned int state) override { states.push_back(state); }
    std::vector<unsigned> states;
};

// A well-behaved module on the recording fake: F8 reports lamPresent, F27 follows
// F24/F26, A0 F0 reads 0x55, A1 F0 reads toggles. The call with index badCall in the log
// gets the wrong answer instead: a LAM or an enable where none may be, no Q elsewhere.
struct FakeModule {
    FakeModule()
    {
        camac.setResponder([this](const CamacCall& call) {
            // Every call is answered with status 3 and data 0 unless a case below changes it.
            // Status 1 is the answer with no Q.
            RecordingCamac::Reply reply{3, 0};
            if (call.a == 0 && (call.f == 24 || call.f == 26))
                enabled = call.f == 26;
            if (call.a == 0 && call.f == 8)
                reply.status = lamPresent ? 3 : 1;
            else if (call.a == 0 && call.f == 27)
                reply.status = enabled ? 3 : 1;
            else if (call.a == 0 && call.f == 0)
                reply.data = 0x55;
            else if (call.a == 1 && call.f == 0)
                reply.data = toggles;
            // The bad call gets the opposite answer: F8 claims a LAM, F27 inverts the enable, and
            // any other call loses its Q.
            if (camac.calls.size() == badCall + 1)
                reply.status = call.f == 8 || (call.f == 27 && !enabled) ? 3 : 1;
            return reply;
        });
    }
    RecordingCamac camac;
    bool lamPresent = false;
    bool enabled = false;
    unsigned toggles = 0;
    // The default, the largest size_t, leaves every answer right.
    std::size_t badCall = ~std::size_t{0};
};

// Disarming sends F10, tests the LAM with F8, disables with F24 and checks with F27, all at A0.
const std::vector<CamacCall> disarmCalls = {C(N, 0, 10), C(N, 0, 8), C(N, 0, 24), C(N, 0, 27)};
// Arming copies the value read at A0 to A1 and writes 0xFFEC, which is 0xFFFF with the watched
// bits 0x13 cleared. It then reads the toggles at A1 and sends F10, F8, F26 and F27, enabling
// where disarming disables.
const std::vector<CamacCall> armCalls = {R(N, 0, 0),  W(N, 1, 16, 0x55), W(N, 0, 16, 0xFFEC), R(N, 1, 0),
                                         C(N, 0, 10), C(N, 0, 8),        C(N, 0, 26),         C(N, 0, 27)};

std::vector<CamacCall> operator+(std::vector<CamacCall> a, const std::vector<CamacCall>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class InterruptRegisterTest : public ::testing::Test {
protected:
    // The probe stays registered for the whole test, so enabledMask is WATCHED.
    InterruptRegisterTest() { reg.Register(&probe, WATCHED); }
    ~InterruptRegisterTest() override { reg.UnRegister(&probe); }

    // arm leaves the register armed with state equal to toggles, then empties the call log and the
    // probe's record, so each test sees only its own steps.
    void arm(unsigned toggles)
    {
        module.toggles = toggles;
        ASSERT_TRUE(reg.reset(reg.enabledMask()));
        module.camac.clearCalls();
        probe.states.clear();
    }

    FakeModule module;
    InterruptRegister reg{module.camac, N};
    Probe probe;
};

TEST_F(InterruptRegisterTest, ResetZeroWhenDisarmedSendsNothing)
{
    EXPECT_TRUE(reg.reset(0));
    EXPECT_TRUE(module.camac.calls.empty());
    EXPECT_FALSE(reg.isArmed());
}

TEST_F(InterruptRegisterTest, ArmingReadsInitialTogglesAndNotifies)
{
    module.toggles = 0x3;
    EXPECT_TRUE(reg.reset(WATCHED));
    EXPECT_EQ(module.camac.calls, armCalls);
    EXPECT_TRUE(reg.isArmed());
    EXPECT_EQ(reg.getState(), 0x3u);
    EXPECT_EQ(probe.states, std::vector<unsigned>{0x3});
}

TEST_F(InterruptRegisterTest, RearmingDisarmsFirstAndKeepsLineState)
{
    arm(0x3);
    module.toggles = 0x11;
    EXPECT_TRUE(reg.reset(WATCHED));
    EXPECT_EQ(module.camac.calls, disarmCalls + armCalls);
    // The state is the old state XOR the toggles read on arming: 0x3 ^ 0x11 = 0x12.
    EXPECT_EQ(reg.getState(), 0x12u);
    EXPECT_EQ(probe.states, std::vector<unsigned>{0x12});

    module.camac.clearCalls();
    EXPECT_TRUE(reg.reset(0));
    EXPECT_EQ(module.camac.calls, disarmCalls);
    EXPECT_FALSE(reg.isArmed());
}

TEST(InterruptRegister, ResetStopsAtTheFirstWrongAnswer)
{
    // Each position in the expected calls gets the wrong answer in turn. reset must return false,
    // stop right after that call and notify nobody. It must also keep the old state even when the
    // toggles were already read.
    for (const bool startArmed : {false, true}) {
        const std::vector<CamacCall> full = startArmed ? disarmCalls + armCalls : armCalls;
        for (std::size_t bad = 0; bad < full.size(); ++bad) {
            SCOPED_TRACE(testing::Message() << (startArmed ? "armed" : "disarmed") << ", bad answer to " << full[bad]);
            FakeModule module;
            InterruptRegister reg(module.camac, N);
            Probe probe;
            reg.Register(&probe, WATCHED);
            module.toggles = 0x1;
            if (startArmed) {
                ASSERT_TRUE(reg.reset(WATCHED));
            }
            module.camac.clearCalls();
            probe.states.clear();

            module.badCall = bad;
            EXPECT_FALSE(reg.reset(WATCHED));
            EXPECT_EQ(module.camac.calls, std::vector<CamacCall>(full.begin(), full.begin() + bad + 1));
            // Starting armed, a failure at index 0 to 3 leaves the old arming in place. From index
            // 4 on, the disarm has gone through.
            EXPECT_EQ(reg.isArmed(), startArmed && bad < disarmCalls.size());
            EXPECT_EQ(reg.getState(), startArmed ? 0x1u : 0u);
            EXPECT_TRUE(probe.states.empty());
            reg.UnRegister(&probe);
        }
    }
}

// One poll: whether a LAM is present, whether the toggle read fails, the toggles, and the expected
// calls, notifications and final state.
struct PollCase {
    std::string name;
    bool lam;
    bool readFails;
    unsigned toggles;
    std::vector<CamacCall> calls;
    std::vector<unsigned> notified;
    unsigned state;
};

class InterruptRegisterPoll : public InterruptRegisterTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(InterruptRegisterPoll, NotifiesNewStateOfToggledLines)
{
    const PollCase& c = GetParam();
    arm(0x3);
    module.lamPresent = c.lam;
    module.toggles = c.toggles;
    // Call 1 of the poll is the toggle read at A1, so it loses its Q.
    if (c.readFails)
        module.badCall = 1;
    reg.poll();
    EXPECT_EQ(module.camac.calls, c.calls);
    EXPECT_EQ(probe.states, c.notified);
    EXPECT_EQ(reg.getState(), c.state);
}

// Each row starts from state 0x3 with 0x13 watched. Toggles 0x1 give 0x2, 0x10 give 0x13, and 0x4
// gives 0x7 with no call because bit 2 is unwatched. Without a LAM, or with a failed read, the
// state stays 0x3.
const PollCase pollCases[] = {
    {"NoLam", false, false, 0x1, {C(N, 0, 8)}, {}, 0x3},
    {"LineDropped", true, false, 0x1, {C(N, 0, 8), R(N, 1, 0)}, {0x2}, 0x2},
    {"LineRaised", true, false, 0x10, {C(N, 0, 8), R(N, 1, 0)}, {0x13}, 0x13},
    {"UnwatchedLineOnlyTracked", true, false, 0x4, {C(N, 0, 8), R(N, 1, 0)}, {}, 0x7},
    {"ReadFails", true, true, 0x1, {C(N, 0, 8), R(N, 1, 0)}, {}, 0x3},
};

INSTANTIATE_TEST_SUITE_P(Table, InterruptRegisterPoll, ::testing::ValuesIn(pollCases),
                         [](const auto& info) { return info.param.name; });

} // namespace
