// Moves started through the interpreter and followed with further requests while the
// watcher thread drives the same crate.
#include "tests/control/CommandRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

class CommandMoves : public ::testing::Test {
protected:
    // Polls mias until the motors stand, checking every position mpp reports on the way
    // against the span of the move; false when the move did not end in time.
    bool followUntilStanding(const std::string& motor, unsigned from, unsigned to)
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        const unsigned low = std::min(from, to), high = std::max(from, to);
        for (;;) {
            const std::string standing = rig("mias");
            const std::string position = rig("mpp " + motor);
            EXPECT_EQ(position.rfind("1 1 ", 0), 0u) << position;
            const unsigned long value = std::stoul(position.substr(4));
            EXPECT_GE(value, low) << motor;
            EXPECT_LE(value, high) << motor;
            if (standing == "1 1")
                return true;
            EXPECT_EQ(standing, "1 0");
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
    }

    CommandRig rig;
};

TEST_F(CommandMoves, EveryKindMovesToItsTargetAndStands)
{
    struct Move {
        std::string motor, request;
        unsigned from, to;
        std::string angle; // the reply of mpa at the target, empty for a motor without angle
    };
    const Move moves[] = {
        {"MTilt", "mmp MTilt 2650", 2500, 2650, ""},
        {"MRotate", "mma MRotate -10", 38000, 38245, "1 1 -10"},
        {"DArmRotate", "mmp DArmRotate 3150", 3000, 3150, "1 1 39.24"},
        {"HArm", "mma HArm 1.5", CommandRig::ZERO, CommandRig::ZERO + 150, "1 1 1.5"},
    };
    for (const Move& m : moves) {
        SCOPED_TRACE(m.request);
        ASSERT_EQ(rig(m.request), "1 1 1");
        EXPECT_EQ(rig("mmp MShift 3100"), "1 1 0") << "a second motor started";
        ASSERT_TRUE(followUntilStanding(m.motor, m.from, m.to));
        EXPECT_EQ(rig("mpp " + m.motor), "1 1 " + std::to_string(m.to));
        if (!m.angle.empty()) {
            EXPECT_EQ(rig("mpa " + m.motor), m.angle);
        }
    }
    EXPECT_EQ(rig.instrument.position("MTilt"), 2650u);
    EXPECT_EQ(rig.instrument.position("MRotate"), 38245u);
    EXPECT_EQ(rig.instrument.position("DArmRotate"), 3150u);
    EXPECT_EQ(rig.harwellUnit->position(), 150);
    EXPECT_EQ(rig.instrument.outputs() & Positioner::CushionAPMotor::AIR_WORD, 0u) << "air left on";
}

TEST_F(CommandMoves, RefusedMoves)
{
    expectReplies(rig, {
                           {"mmp MTilt 5000", "1 1 0"},
                           {"mmp MTilt 2500", "1 1 0"},
                           {"mma MRotate 100", "1 1 0"},
                           {"mma MTilt 1", "1 -1"},
                           {"mmp nosuch 1", "1 0"},
                           {"mias", "1 1"},
                       });
}

TEST_F(CommandMoves, StopEndsTheMoveBeforeItsTarget)
{
    const unsigned target = CommandRig::ZERO + 2400;
    rig.holdClock = true;
    ASSERT_EQ(rig("mmp HArm " + std::to_string(target)), "1 1 1");
    EXPECT_EQ(rig("mias"), "1 0");
    // The move goes on only once the stop is asked for, so it cannot reach its target first.
    std::thread release([this] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!Positioner::Motor::stop_indicator.load() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        rig.holdClock = false;
    });
    EXPECT_EQ(rig("stop"), "1");
    release.join();
    EXPECT_EQ(rig("mias"), "1 1");
    const std::string reply = rig("mpp HArm");
    ASSERT_EQ(reply.rfind("1 1 ", 0), 0u) << reply;
    EXPECT_LT(std::stoul(reply.substr(4)), target);
    EXPECT_FALSE(rig.harwellUnit->moving());
    EXPECT_FALSE(Positioner::Motor::stop_indicator.load());
}

// Forwards to the encoder read-out and counts the commands addressed to another motor
// than the moving one (whose watcher reads its own subaddress and, to switch the display
// to it, turns the display off at A0).
class ReadoutTap : public sim::CamacModule {
public:
    ReadoutTap(sim::CamacModule& readout, int ownSubaddress) : readout(readout), own(ownSubaddress) {}
    sim::CamacAnswer command(unsigned a, unsigned f, std::uint32_t data) override
    {
        if (own < 0 || (static_cast<int>(a) != own && a != 0))
            ++foreign;
        return readout.command(a, f, data);
    }
    void advance(std::chrono::nanoseconds dt) override { readout.advance(dt); }
    void initialise() override { readout.initialise(); }
    void clear() override { readout.clear(); }
    bool lam() const override { return readout.lam(); }

    std::atomic<int> foreign{0};

private:
    sim::CamacModule& readout;
    int own;
};

// Holds the crate's lock from another thread until destroyed or for five seconds at most.
class CrateHeld {
public:
    explicit CrateHeld(sim::CrateModel& crate)
        : holder([this, &crate] {
              std::unique_lock<std::mutex> held(crate.lock());
              std::unique_lock<std::mutex> lock(mutex);
              holding = true;
              changed.notify_all();
              changed.wait_for(lock, 5s, [this] { return done; });
          })
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return holding; });
    }
    ~CrateHeld()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        changed.notify_all();
        holder.join();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, done = false;
    std::thread holder;
};

// While one motor moves, a position request for any other is answered at once from the
// position stored at its last read: the read-out belongs to the watcher.
TEST_F(CommandMoves, PositionsOfOtherMotorsDuringAMoveComeFromTheStoredOnes)
{
    const std::vector<std::string> motors{"MTilt", "MShift", "MRotate", "DArmRotate", "HArm"};
    struct Move {
        std::string motor, request;
        int ownSubaddress; // -1: the motor has its own read-out
    };
    const Move moves[] = {
        {"MTilt", "mmp MTilt 4000", 1},
        {"HArm", "mmp HArm " + std::to_string(CommandRig::ZERO + 2400), -1},
    };
    for (const Move& move : moves) {
        SCOPED_TRACE(move.request);
        std::vector<std::pair<std::string, std::string>> standing;
        for (const std::string& m : motors)
            for (const char* request : {"mpp ", "mpa "})
                standing.emplace_back(request + m, rig(request + m));
        for (const auto& [request, reply] : standing) {
            ASSERT_EQ(reply.find("4294967295"), std::string::npos) << request << " read while all stand";
        }
        auto tap = std::make_shared<ReadoutTap>(rig.instrument.readout(), move.ownSubaddress);
        rig.instrument.crate().insert(sim::VirtualCrate::READOUT_STATION, tap);
        // Nor can the move end before the crate is held, however slow this thread.
        rig.holdClock = true;
        ASSERT_EQ(rig(move.request), "1 1 1");
        {
            // The crate stands still while the requests are answered, so the move outlasts
            // them however loaded the machine. A request that went to the crate, or paused,
            // waits until the crate is let go, at the latest after a few seconds.
            CrateHeld still(rig.instrument.crate());
            for (const auto& [request, reply] : standing) {
                if (request.find(move.motor) == std::string::npos) {
                    EXPECT_EQ(rig(request), reply) << request;
                }
            }
            ASSERT_EQ(rig("mias"), "1 0");
        }
        rig.holdClock = false;
        EXPECT_EQ(tap->foreign, 0) << "a request read the read-out during the move";
        EXPECT_EQ(rig("stop"), "1");
        ASSERT_TRUE(CommandRig::waitIdle());
        rig.instrument.crate().insert(sim::VirtualCrate::READOUT_STATION,
                                      std::shared_ptr<sim::CamacModule>(&rig.instrument.readout(), [](auto*) {}));
    }
}

// The counter's preset goes to the armed module over the line the watcher uses at the
// same time: each command must reach the module whole.
TEST_F(CommandMoves, CounterCommandsDuringAMoveAreAnsweredAndTheMoveCompletes)
{
    auto* monitor = rig.control->monitorCounters[0];
    ASSERT_TRUE(monitor->Setup());
    // The first requests certainly come while the motor moves, however slow this thread.
    rig.holdClock = true;
    ASSERT_EQ(rig("mma MRotate 0"), "1 1 1");
    int whileMoving = 0;
    for (unsigned preset = 1; rig("mias") == "1 0" && preset < 100000; ++preset) {
        if (++whileMoving == 3)
            rig.holdClock = false;
        const std::string value = std::to_string(preset);
        ASSERT_EQ(rig("csp mon " + value), "1 1");
        ASSERT_EQ(rig("cgp mon"), "1 1 " + value);
        ASSERT_EQ(rig("cgsp mon"), "1 1 T 5 7");
        ASSERT_EQ(rig("cgsp psd"), "1 1 O 1024 10 1000");
        std::lock_guard<std::mutex> lock(rig.instrument.crate().lock());
        ASSERT_EQ(rig.instrument.monitor().timePresetRegister(), preset);
    }
    EXPECT_GT(whileMoving, 0);
    ASSERT_TRUE(CommandRig::waitIdle());
    EXPECT_EQ(rig("mpp MRotate"), "1 1 36445");
    EXPECT_EQ(rig.instrument.position("MRotate"), 36445u);
    unsigned long counts[2] = {0, 0};
    EXPECT_TRUE(monitor->Start());
    EXPECT_TRUE(monitor->Stop(counts));
}

} // namespace
