/*
 * Runs the OutputRegister and InterruptRegister drivers against simulated modules in a
 * sim::CrateModel, reached through sim::DirectCamac. The tests therefore check the state the
 * modules end in rather than the calls sent. The output tests follow the model's outputs and every
 * change it reports. The interrupt tests move the model's input lines and check what reaches the
 * receivers limits and air after reset and poll. The last test drives both registers from two
 * threads at once.
 */
#include "io/InterruptReceiver.h"
#include "io/InterruptRegister.h"
#include "io/OutputRegister.h"
#include "sim/CrateModel.h"
#include "sim/DirectCamac.h"
#include "sim/InterruptRegisterModel.h"
#include "sim/OutputRegisterModel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using IOOperation::InterruptHandle;
using IOOperation::InterruptReceiver;
using IOOperation::InterruptRegister;
using IOOperation::OutputRegister;

constexpr unsigned char IRREG = 13;
constexpr unsigned char OPREG = 14;

TEST(OutputRegisterOnModel, OutputsFollowTheDriverInBothExecuteModes)
{
    for (const bool commandAndExecute : {true, false}) {
        SCOPED_TRACE(commandAndExecute ? "command and execute" : "separate execute");
        sim::CrateModel crate;
        auto model = std::make_shared<sim::OutputRegisterModel>(commandAndExecute);
        std::vector<std::uint32_t> changes;
        model->setOnChange([&](std::uint32_t outputs) { changes.push_back(outputs); });
        crate.insert(OPREG, model);
        sim::DirectCamac camac(crate);
        // Left on by an earlier owner: the new one starts from a dark register.
        ASSERT_TRUE(camac.setData(1, 16, OPREG, 0x3000, 3));
        ASSERT_TRUE(camac.Control(1, 25, OPREG, 3));
        // Only the changes the driver causes are kept.
        changes.clear();
        {
            // The constructor clears the outputs left on, and the destructor at the end of this
            // block clears them again.
            OutputRegister reg(camac, OPREG, commandAndExecute);
            EXPECT_EQ(model->outputs(), 0u);
            EXPECT_TRUE(reg.Set(0x80010000 | OutputRegister::AIR_VALVES, false));
            EXPECT_TRUE(reg.Set(OutputRegister::HARWELL_UNIT_ENABLE, false));
            EXPECT_EQ(model->outputs(), 0xB0014000u);
            EXPECT_TRUE(reg.Reset(OutputRegister::AIR_VALVES));
            EXPECT_EQ(model->outputs(), 0x80014000u);
            EXPECT_TRUE(reg.Set(0x4, true));
            EXPECT_EQ(model->outputs(), 0x4u);
        }
        EXPECT_EQ(model->outputs(), 0u);
        // 0 comes from the constructor's clear. 0x80010004 shows the exact Set of 0x4 writing the
        // low half before clearing the high half. The last 0 comes from the destructor.
        EXPECT_EQ(changes, (std::vector<std::uint32_t>{0, 0xB0010000, 0xB0014000, 0x80014000, 0x80010004, 0x4, 0}));
    }
}

TEST(OutputRegisterOnModel, DeadCrateFailsAndDatawayZClears)
{
    sim::CrateModel crate;
    auto model = std::make_shared<sim::OutputRegisterModel>();
    crate.insert(OPREG, model);
    sim::DirectCamac camac(crate);
    OutputRegister reg(camac, OPREG, true);
    ASSERT_TRUE(reg.Set(0x80020000, false));
    camac.setDead(true);
    // The dead crate fails the Set, and the model keeps 0x80020000.
    EXPECT_FALSE(reg.Set(0x30000000, false));
    EXPECT_EQ(model->outputs(), 0x80020000u);
    camac.setDead(false);
    // This Control call, sent past the driver, clears the outputs, as the test's name says a
    // dataway Z does.
    ASSERT_TRUE(camac.Control(8, 26, 28, 3));
    EXPECT_EQ(model->outputs(), 0u);
}

class Receiver : public InterruptReceiver {
public:
    void Action(InterruptHandle*, unsigned int state) override { states.push_back(state); }
    std::vector<unsigned> states;
};

// The crate 1 set-up: a limit-switch receiver on lines 0 and 1, an air receiver on line 4.
class InterruptRegisterOnModel : public ::testing::Test {
protected:
    InterruptRegisterOnModel()
    {
        crate.insert(IRREG, model);
        reg.Register(&limits, 0x3);
        reg.Register(&air, 0x10);
    }
    ~InterruptRegisterOnModel() override
    {
        reg.UnRegister(&limits);
        reg.UnRegister(&air);
    }

    // Polls until the module has nothing more to report.
    void drain()
    {
        // At most four polls, so a module that keeps its LAM up fails the expectation below
        // instead of looping.
        for (int i = 0; i < 4 && model->lam(); ++i)
            reg.poll();
        EXPECT_FALSE(model->lam());
    }

    sim::CrateModel crate;
    std::shared_ptr<sim::InterruptRegisterModel> model = std::make_shared<sim::InterruptRegisterModel>();
    sim::DirectCamac camac{crate};
    InterruptRegister reg{camac, IRREG};
    Receiver limits, air;
};

TEST_F(InterruptRegisterOnModel, ArmingPicksUpLinesAlreadyHigh)
{
    model->setLines(0x3);
    ASSERT_TRUE(reg.reset(reg.enabledMask()));
    EXPECT_TRUE(model->lamEnabled());
    // 0xFFEC is 0xFFFF with the enabled bits 0x13 cleared.
    EXPECT_EQ(model->mask(), 0xFFECu);
    // Arming reads the lines already high, so no LAM is left pending.
    EXPECT_FALSE(model->lam());
    EXPECT_EQ(reg.getState(), 0x3u);
    EXPECT_EQ(limits.states, std::vector<unsigned>{0x3});
    EXPECT_TRUE(air.states.empty());
}

TEST_F(InterruptRegisterOnModel, LineChangesReachTheirReceivers)
{
    ASSERT_TRUE(reg.reset(reg.enabledMask()));
    model->setLines(0x10);
    reg.poll();
    EXPECT_EQ(air.states, std::vector<unsigned>{0x10});
    EXPECT_TRUE(limits.states.empty());

    model->setLines(0x11);
    reg.poll();
    // Going from 0x10 to 0x11 toggles only bit 0, so limits gets the full state and air gets
    // nothing.
    EXPECT_EQ(limits.states, std::vector<unsigned>{0x11});
    EXPECT_EQ(reg.getState(), 0x11u);
    reg.poll(); // nothing new: no read, no call
    EXPECT_EQ(limits.states.size() + air.states.size(), 2u);
}

TEST_F(InterruptRegisterOnModel, PulseBetweenPollsIsSeenAndStateEndsRight)
{
    model->setLines(0x3);
    ASSERT_TRUE(reg.reset(reg.enabledMask()));
    limits.states.clear();
    // The high limit switch is hit and released again before anyone polls.
    model->setLines(0x2);
    model->setLines(0x3);
    // drain delivers 0x2 and then 0x3, so the short pulse on bit 0 is not lost between polls.
    drain();
    EXPECT_EQ(limits.states, (std::vector<unsigned>{0x2, 0x3}));
    EXPECT_EQ(reg.getState(), 0x3u);
}

TEST_F(InterruptRegisterOnModel, UnwatchedLinesRaiseNoLamButStayInStep)
{
    ASSERT_TRUE(reg.reset(reg.enabledMask()));
    model->setLines(0x20);
    EXPECT_FALSE(model->lam());
    model->setLines(0x21);
    drain();
    EXPECT_EQ(reg.getState(), 0x21u);
    EXPECT_EQ(limits.states, std::vector<unsigned>{0x21});
}

TEST_F(InterruptRegisterOnModel, StateFollowsRandomLineActivity)
{
    ASSERT_TRUE(reg.reset(reg.enabledMask()));
    // Seed 7 makes every run repeat the same line changes.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        const int changes = static_cast<int>(random() % 4);
        for (int i = 0; i < changes; ++i)
            model->setLines(model->lines() ^ (1u << (random() % 6)));
        drain();
        // Only watched bits must agree, because an unwatched line raises no LAM and its state can
        // lag until a later read picks it up.
        ASSERT_EQ((reg.getState() ^ model->lines()) & reg.enabledMask(), 0u) << "round " << round;
    }
}

TEST_F(InterruptRegisterOnModel, ProviderIsPolledOnClockAndCommands)
{
    std::uint32_t pressure = 0;
    // The test expects the model to ask the provider for its lines as the crate clock advances and
    // when it gets a command.
    model->setLineProvider([&] { return pressure; });
    ASSERT_TRUE(reg.reset(reg.enabledMask()));
    // The pressure comes and goes between two polls.
    pressure = 0x10;
    crate.advance(std::chrono::milliseconds(100));
    pressure = 0;
    crate.advance(std::chrono::milliseconds(100));
    drain();
    // Both the rise at the first advance and the fall at the second reached air.
    EXPECT_EQ(air.states, (std::vector<unsigned>{0x10, 0}));
    pressure = 0x10;
    reg.poll(); // its own LAM test sees the change
    EXPECT_EQ(air.states, (std::vector<unsigned>{0x10, 0, 0x10}));
    EXPECT_EQ(reg.getState(), 0x10u);
}

TEST_F(InterruptRegisterOnModel, NarrowerMaskStopsWatchingALine)
{
    ASSERT_TRUE(reg.reset(reg.enabledMask()));
    reg.UnRegister(&air);
    ASSERT_TRUE(reg.keySetChanged());
    ASSERT_TRUE(reg.reset(reg.enabledMask()));
    EXPECT_EQ(model->mask(), 0xFFFCu);
    model->setLines(0x10);
    EXPECT_FALSE(model->lam());
    ASSERT_TRUE(reg.reset(0));
    EXPECT_FALSE(model->lamEnabled());
    model->setLines(0x11);
    EXPECT_FALSE(model->lam());
}

TEST_F(InterruptRegisterOnModel, DeadCrateChangesNothing)
{
    ASSERT_TRUE(reg.reset(reg.enabledMask()));
    model->setLines(0x1);
    camac.setDead(true);
    reg.poll();
    // The reset fails while disarming, so the register stays armed as before.
    EXPECT_FALSE(reg.reset(reg.enabledMask()));
    EXPECT_TRUE(reg.isArmed());
    EXPECT_TRUE(limits.states.empty());
    camac.setDead(false);
    drain();
    EXPECT_EQ(limits.states, std::vector<unsigned>{0x1});
}

} // namespace

namespace {

// A motor's watcher thread switches power and polls while the main thread reads the
// registers and the world moves the lines.
TEST(RegistersAcrossThreads, WatcherAndMainThreadShareTheRegisters)
{
    sim::CrateModel crate;
    auto outputs = std::make_shared<sim::OutputRegisterModel>();
    auto lines = std::make_shared<sim::InterruptRegisterModel>();
    crate.insert(OPREG, outputs);
    crate.insert(IRREG, lines);
    sim::DirectCamac camac(crate);
    OutputRegister out(camac, OPREG, true);
    InterruptRegister in(camac, IRREG);
    Receiver limits;
    in.Register(&limits, 0x3);
    ASSERT_TRUE(in.reset(in.enabledMask()));

    std::atomic<bool> done{false};
    std::thread watcher([&] {
        for (int i = 0; i < 200; ++i) {
            // Each round switches the outputs on, polls, and switches them off, so the word ends
            // at 0.
            out.Set(0x80010000, false);
            in.poll();
            out.Reset(0x80010000);
        }
        done = true;
    });
    std::uint32_t seen = 0;
    for (std::uint32_t level = 0; !done; level ^= 1) {
        lines->setLines(level);
        out.Read(&seen, true);
        (void)in.getState();
        (void)in.isArmed();
    }
    watcher.join();
    lines->setLines(1);
    for (int i = 0; i < 3; ++i)
        in.poll();
    EXPECT_EQ(in.getState(), 1u);
    EXPECT_EQ(outputs->outputs(), 0u);
    // limits is destroyed before in, so it is taken off first.
    in.UnRegister(&limits);
}

} // namespace
