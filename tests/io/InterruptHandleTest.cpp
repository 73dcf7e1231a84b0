/*
 * Tests how InterruptHandle maps keys to InterruptReceiver objects and calls their Action on
 * Notify. In mask mode a key is split into its set bits, and Notify's second argument selects the
 * bits that toggled. In numbered mode a key is a plain number that the pattern must equal. The
 * tests check the order of calls, enabledMask and keySetChanged after each Register or UnRegister,
 * the links that EnableInterrupt and DisableInterrupt make between a receiver and a handle, and
 * registration while another thread notifies.
 */
#include "io/InterruptHandle.h"
#include "io/InterruptReceiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using IOOperation::InterruptHandle;
using IOOperation::InterruptReceiver;

// One Action call as the log records it: the probe's name and the state it was given. The
// defaulted == lets EXPECT_EQ compare whole logs.
struct Call {
    std::string who;
    unsigned state;
    bool operator==(const Call&) const = default;
};

// Prints the state in hex, so a failing comparison shows the same form as the 0x constants in the
// tables.
std::ostream& operator<<(std::ostream& os, const Call& call)
{
    return os << call.who << "(0x" << std::hex << call.state << std::dec << ")";
}

// Logs its calls into a log shared with other probes, so that the order shows.
class Probe : public InterruptReceiver {
public:
    Probe(std::string name, std::vector<Call>& log) : name(std::move(name)), log(log) {}
    void Action(InterruptHandle*, unsigned int state) override
    {
        log.push_back({name, state});
        // onAction runs after the call is logged, so a hook that unregisters receivers still
        // leaves this call in the log.
        if (onAction)
            onAction();
    }
    std::string name;
    std::vector<Call>& log;
    std::function<void()> onAction;
};

struct Registration {
    char who; // 'A', 'B' or 'C'
    std::uint32_t key;
};

// One row of the Notify table: the handle's mode, the registrations made in order, the pattern
// passed to Notify, and the probe names expected in the log, in order.
struct NotifyCase {
    std::string name;
    bool numbered;
    std::vector<Registration> registrations;
    std::uint32_t pattern;
    std::vector<std::string> called;
};

class InterruptHandleNotify : public ::testing::TestWithParam<NotifyCase> {};

TEST_P(InterruptHandleNotify, CallsSelectedReceiversInTableOrder)
{
    const NotifyCase& c = GetParam();
    std::vector<Call> log;
    Probe probes[] = {{"A", log}, {"B", log}, {"C", log}};
    InterruptHandle handle(c.numbered);
    for (const Registration& r : c.registrations)
        handle.Register(&probes[r.who - 'A'], r.key);

    // 0x5A5 is only a marker: every expected call must carry it unchanged as the state.
    handle.Notify(0x5A5, c.pattern);
    std::vector<Call> expected;
    for (const std::string& who : c.called)
        expected.push_back({who, 0x5A5});
    EXPECT_EQ(log, expected);
    // Every registration is removed before the handle and probes leave scope.
    for (Probe& p : probes)
        handle.UnRegister(&p);
}

// The mask rows expect calls bit by bit from the lowest, and within a bit in registration order,
// dropping a receiver equal to the one just called. For example, A on 3 and B on 1 with pattern 3
// visit bit 0 (A, B) then bit 1 (A), giving A, B, A. With B registered first the walk is B, A, A,
// and the second A is dropped. Numbered rows call a receiver only when its key equals the pattern,
// keys above 31 included.
const NotifyCase notifyCases[] = {
    {"OncePerReceiver", false, {{'A', 3}, {'B', 16}}, 0x13, {"A", "B"}},
    {"InterleavedReceiverCalledAgain", false, {{'A', 3}, {'B', 1}}, 3, {"A", "B", "A"}},
    {"AdjacentDuplicateDropped", false, {{'B', 1}, {'A', 3}}, 3, {"B", "A"}},
    {"OnlyToggledBits", false, {{'A', 3}, {'B', 16}}, 0x10, {"B"}},
    {"HighestBit", false, {{'A', 0x80000000}}, 0x80000001, {"A"}},
    {"NothingToggled", false, {{'A', 3}}, 0, {}},
    {"UnwatchedBit", false, {{'A', 3}}, 4, {}},
    {"NumberedKeyEqualsPattern", true, {{'A', 3}, {'B', 3}, {'C', 4}}, 3, {"A", "B"}},
    {"NumberedIsNotAMask", true, {{'A', 0}, {'B', 1}}, 3, {}},
    {"NumberedKeyAbove31", true, {{'C', 40}}, 40, {"C"}},
};

INSTANTIATE_TEST_SUITE_P(Table, InterruptHandleNotify, ::testing::ValuesIn(notifyCases),
                         [](const auto& info) { return info.param.name; });

class InterruptHandleRegistry : public ::testing::Test {
protected:
    std::vector<Call> log;
    Probe a{"A", log};
    Probe b{"B", log};
};

// keySetChanged tells whether the last Register or UnRegister changed the set of keys in use.
// Adding key 1 while A already holds bits 0 and 1 leaves it false; adding 0x10 sets it.
TEST_F(InterruptHandleRegistry, MaskModeSplitsKeysAndTracksKeySetChanges)
{
    InterruptHandle handle(false);
    EXPECT_EQ(handle.enabledMask(), 0u);
    EXPECT_FALSE(handle.keySetChanged());

    handle.Register(&a, 3);
    EXPECT_EQ(handle.enabledMask(), 3u);
    EXPECT_TRUE(handle.keySetChanged());
    handle.Register(&a, 1);
    EXPECT_FALSE(handle.keySetChanged());
    handle.Register(&b, 1);
    EXPECT_FALSE(handle.keySetChanged());
    handle.Register(&b, 0x10);
    EXPECT_TRUE(handle.keySetChanged());
    EXPECT_EQ(handle.enabledMask(), 0x13u);

    // B still owns key 1, A still owns key 2.
    EXPECT_FALSE(handle.UnRegister(&a, 1));
    EXPECT_FALSE(handle.keySetChanged());
    EXPECT_EQ(handle.enabledMask(), 0x13u);
    // Bit 0 now reaches only B, so A was taken off bit 0 alone.
    handle.Notify(7, 1);
    EXPECT_EQ(log, (std::vector<Call>{{"B", 7}}));

    // With key 2 gone, A holds nothing, so UnRegister returns true, and bit 1 leaves the mask:
    // 0x13 becomes 0x11.
    EXPECT_TRUE(handle.UnRegister(&a, 2));
    EXPECT_TRUE(handle.keySetChanged());
    EXPECT_EQ(handle.enabledMask(), 0x11u);

    // Absent pairs change nothing.
    EXPECT_TRUE(handle.UnRegister(&a, 3));
    EXPECT_FALSE(handle.keySetChanged());

    // UnRegister without a key removes every key of the receiver. Repeating it changes nothing,
    // yet still returns true.
    EXPECT_TRUE(handle.UnRegister(&b));
    EXPECT_TRUE(handle.keySetChanged());
    EXPECT_EQ(handle.enabledMask(), 0u);
    EXPECT_TRUE(handle.UnRegister(&b));
    EXPECT_FALSE(handle.keySetChanged());
}

TEST_F(InterruptHandleRegistry, NumberedModeMasksOnlyKeysBelow32)
{
    InterruptHandle handle(true);
    // Numbered key 4 sets bit 4, giving 0x10. Key 40 has no bit, so it changes the key set but not
    // the mask.
    handle.Register(&a, 4);
    EXPECT_EQ(handle.enabledMask(), 0x10u);
    handle.Register(&a, 40);
    EXPECT_TRUE(handle.keySetChanged());
    EXPECT_EQ(handle.enabledMask(), 0x10u);
    handle.Register(&b, 4);
    EXPECT_FALSE(handle.keySetChanged());

    // A keeps key 40, so the call returns false. B still holds key 4, so the mask stays 0x10.
    EXPECT_FALSE(handle.UnRegister(&a, 4));
    EXPECT_EQ(handle.enabledMask(), 0x10u);
    EXPECT_TRUE(handle.UnRegister(&a, 40));
    EXPECT_TRUE(handle.keySetChanged());
    EXPECT_TRUE(handle.UnRegister(&b, 4));
    EXPECT_EQ(handle.enabledMask(), 0u);
}

TEST_F(InterruptHandleRegistry, ReceiverThatUnregistersDuringNotifyIsSafe)
{
    InterruptHandle handle(false);
    handle.Register(&a, 1);
    handle.Register(&b, 3);
    a.onAction = [&] {
        handle.UnRegister(&a);
        handle.UnRegister(&b);
    };
    // Pattern 3 selects A on bit 0 and B on bits 0 and 1. A's hook removes both, yet the expected
    // log still holds B's call, once.
    handle.Notify(1, 3);
    EXPECT_EQ(log, (std::vector<Call>{{"A", 1}, {"B", 1}}));
    EXPECT_EQ(handle.enabledMask(), 0u);
}

TEST_F(InterruptHandleRegistry, EnabledReceiverUnregistersWhenDestroyed)
{
    InterruptHandle first(false), second(false);
    {
        Probe c{"C", log};
        // C holds bits 0, 1 and 4 on first and bit 2 on second. B shares bit 0 on first.
        c.EnableInterrupt(&first, 0x3);
        c.EnableInterrupt(&first, 0x10);
        c.EnableInterrupt(&second, 0x4);
        b.EnableInterrupt(&first, 0x1);
        // Still registered for key 2 on first: the handle stays on C's list.
        c.DisableInterrupt(&first, 0x11, false);
        EXPECT_EQ(first.enabledMask(), 0x3u);
    }
    // C's destructor took its remaining key 2 off first and its key off second, leaving only B's
    // bit 0.
    EXPECT_EQ(first.enabledMask(), 0x1u);
    EXPECT_EQ(second.enabledMask(), 0u);
    first.Notify(0, 3);
    EXPECT_EQ(log, (std::vector<Call>{{"B", 0}}));
}

TEST_F(InterruptHandleRegistry, DisableAllForgetsTheHandle)
{
    auto handle = std::make_unique<InterruptHandle>(false);
    a.EnableInterrupt(handle.get(), 0x13);
    // Key 0 with the last argument true removes all of a's keys on the handle.
    a.DisableInterrupt(handle.get(), 0, true);
    EXPECT_EQ(handle->enabledMask(), 0u);
    handle.reset();
    // a's destructor must not reach the freed handle (the sanitizers watch).
}

TEST(InterruptHandle, DestroyedHandleLeavesReceiversUsable)
{
    std::vector<Call> log;
    auto receiver = std::make_unique<Probe>("A", log);
    InterruptHandle other(false);
    {
        InterruptHandle handle(false);
        receiver->EnableInterrupt(&handle, 3);
        receiver->EnableInterrupt(&other, 8);
    }
    // The receiver still answers on other after the first handle is gone.
    other.Notify(1, 8);
    EXPECT_EQ(log, (std::vector<Call>{{"A", 1}}));
    receiver.reset();
    EXPECT_EQ(other.enabledMask(), 0u);
}

// A watcher thread notifies while the request thread registers: the table stays whole and
// the receiver that stays registered hears every notification.
TEST(InterruptHandle, RegistrationWhileAnotherThreadNotifies)
{
    InterruptHandle handle(false);
    std::atomic<int> heard{0};
    struct Counter : InterruptReceiver {
        explicit Counter(std::atomic<int>& heard) : heard(heard) {}
        void Action(InterruptHandle*, unsigned int) override { ++heard; }
        std::atomic<int>& heard;
    } steady(heard);
    handle.Register(&steady, 0x1);
    constexpr int NOTIFICATIONS = 20000;
    // The watcher notifies only bit 0 with state 1, so each of its NOTIFICATIONS calls must reach
    // steady exactly once.
    std::thread watcher([&] {
        for (int i = 0; i < NOTIFICATIONS; ++i)
            handle.Notify(0x1, 0x1);
    });
    // On lines the watcher does not notify, so that none is called once gone.
    std::vector<Call> log;
    for (int i = 0; i < 2000; ++i) {
        Probe passing("p", log);
        handle.Register(&passing, 0x6);
        handle.UnRegister(&passing);
    }
    EXPECT_TRUE(log.empty());
    watcher.join();
    // A call to steady lost or doubled during the concurrent Register and UnRegister would make
    // this count differ.
    EXPECT_EQ(heard.load(), NOTIFICATIONS);
    EXPECT_EQ(handle.enabledMask(), 0x1u);
    // The receiver goes before the handle.
    handle.UnRegister(&steady);
}

} // namespace
