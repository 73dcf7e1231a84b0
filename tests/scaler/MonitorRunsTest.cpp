/*
 * Runs the MonitorRuns suite on an in-process crate whose clock moves only through virtual time.
 * LineTimeCamac wraps the simulated crate access and pauses before each read or write, so the
 * pause-free poll loop in countPoint still advances the crate clock and a run reaches its preset
 * instead of spinning to the poll cap. DirectRig owns the virtual time scope, the direct crate and
 * the wrapper, and hands out the wrapper. The tests then check counts, elapsed virtual time,
 * driver state and whether the module model is still counting.
 */
#include "tests/scaler/MonitorRuns.h"
#include "platform/Pause.h"
#include "scaler/MonitorCounter.h"
#include "sim/DirectCamac.h"

using namespace std::chrono_literals;
using platform::Pause;
using Scaler::MonitorCounter;

namespace {

// Lets each command take about the time of a serial crate transaction, so that a
// poll loop without pauses still moves virtual time.
class LineTimeCamac : public Camac {
public:
    // inner is held by reference, so the wrapped crate must outlive this object; DirectRig
    // declares direct before line, which makes that hold. Passing inner.getCrate() makes the
    // wrapper report the same crate number.
    LineTimeCamac(Camac& inner, Pause::Duration perCommand)
        : Camac("line", inner.getCrate()), inner(inner), perCommand(perCommand)
    {
    }
    // Reset and the inhibit calls pass straight through with no pause; only getdata and setdata
    // cost line time.
    bool Reset() override { return inner.Reset(); }
    bool SetResetInhibit(bool release) override { return inner.SetResetInhibit(release); }
    bool GetInhibit(bool which) override { return inner.GetInhibit(which); }
    unsigned int getdata(unsigned char A, unsigned char F, unsigned char N, unsigned char* status,
                         bool control) override
    {
        // Pausing before forwarding moves virtual time once per command, 20 ms in DirectRig, so
        // each poll of a run costs at least that much crate time.
        Pause::sleep(perCommand);
        return inner.getdata(A, F, N, status, control);
    }
    unsigned char setdata(unsigned char A, unsigned char F, unsigned char N, unsigned int data) override
    {
        Pause::sleep(perCommand);
        return inner.setdata(A, F, N, data);
    }

private:
    Camac& inner;
    Pause::Duration perCommand;
};

// In-process crate on virtual time: every pause advances the crate.
class DirectRig : public MonitorRig {
public:
    // Handing out the wrapper rather than direct is what makes every command cost line time.
    Camac& camac() override { return line; }
    // Death acts on the inner crate; the wrapper still pauses, then forwards a command that fails.
    void setDead(bool dead) override { direct.setDead(dead); }

private:
    // Declared first, so the scope exists before the crate access is built and is destroyed after
    // it; every Pause::sleep then advances the crate.
    platform::VirtualTimeScope scope{[this](Pause::Duration d) { crate.advance(d); }};
    sim::DirectCamac direct{crate};
    LineTimeCamac line{direct, 20ms};
};

} // namespace

// The same monitor counts a 2 s and then a 1 s point, which also checks that a finished point
// leaves the driver reusable.
TEST_P(MonitorRuns, TimePresetPointsEndOnTheirOwn)
{
    setConstantRate(1000.0);
    auto monitor = scanToolMonitor();
    for (unsigned long seconds : {2ul, 1ul}) {
        SCOPED_TRACE(seconds);
        const Point p = countPoint(monitor, seconds);
        EXPECT_TRUE(p.presetSet && p.setUp && p.started);
        EXPECT_TRUE(p.finished);
        EXPECT_EQ(p.failedPolls, 0);
        EXPECT_EQ(p.counts[1], seconds) << "elapsed time";
        const Pause::Duration preset = std::chrono::seconds(seconds);
        EXPECT_GE(p.duration, preset);
        // The 500 ms margin covers the 20 ms commands issued around the preset.
        EXPECT_LT(p.duration, preset + 500ms);
        // At 1000 per second a 2 s point expects 2000 counts, give or take 5·√2000 ≈ 224.
        expectCounts(p.counts[0], 1000.0, preset, preset);
        EXPECT_EQ(monitor.getState(), Scaler::IDLE);
        EXPECT_FALSE(rig->modelCounting());
    }
}

// A count preset of 3000 at 1000 per second should end after about 3 s; with these constructor
// arguments both channels are expected to read the preset.
TEST_P(MonitorRuns, CountPresetRunEndsOnTheCount)
{
    setConstantRate(1000.0);
    MonitorCounter monitor("Monitor", rig->camac(), MonitorRig::STATION, true, 0, false, 0, 0, false, true);
    const Point p = countPoint(monitor, 3000);
    EXPECT_TRUE(p.finished);
    EXPECT_EQ(p.failedPolls, 0);
    EXPECT_EQ(p.counts[0], 3000u);
    EXPECT_EQ(p.counts[1], 3000u);
    EXPECT_GT(p.duration, 2500ms);
    EXPECT_LT(p.duration, 3500ms);
}

// A 10 s preset is stopped by hand after 3.2 s, so three whole seconds were counted and 10 − 3 = 7
// remain.
TEST_P(MonitorRuns, RunStoppedEarlyReportsTheTimeItCounted)
{
    setConstantRate(1000.0);
    auto monitor = scanToolMonitor();
    ASSERT_TRUE(monitor.SetPreset(10));
    ASSERT_TRUE(monitor.Setup());
    const auto t0 = rig->crate.clock();
    ASSERT_TRUE(monitor.Start());
    unsigned long counts[2] = {};
    double remaining = 0.0;
    bool finished = false;
    // The loop ends on the crate clock because each GetCounts moves it by its commands.
    while (rig->crate.clock() - t0 < 3200ms) {
        ASSERT_TRUE(monitor.GetCounts(counts, &remaining, finished));
        ASSERT_FALSE(finished);
    }
    EXPECT_EQ(remaining, 7.0);
    ASSERT_TRUE(monitor.Stop(counts));
    EXPECT_EQ(counts[1], 3u) << "not the whole preset";
    // The window runs to 3.4 s to allow for the commands of the Stop.
    expectCounts(counts[0], 1000.0, 3200ms, 3400ms);
    EXPECT_FALSE(rig->modelCounting());

    unsigned long again[2] = {};
    // After the stop the driver serves the stored values again, reports finished, and accepts a
    // null remaining pointer.
    ASSERT_TRUE(monitor.GetCounts(again, nullptr, finished));
    EXPECT_TRUE(finished);
    EXPECT_EQ(again[0], counts[0]);
    EXPECT_EQ(again[1], counts[1]);
}

// The rate is read against Pause::now, which is virtual time, so the beam is on for the first 3 s
// of each run, with LAM polling and with flag polling.
TEST_P(MonitorRuns, BeamLossEndsTheRunOnLowIntensity)
{
    for (bool lamUse : {true, false}) {
        SCOPED_TRACE(lamUse ? "LAM" : "flags");
        const auto start = Pause::now();
        rig->setRate([start] { return Pause::now() - start < 3s ? 1000.0 : 0.0; });
        auto monitor = scanToolMonitor(lamUse);
        const Point p = countPoint(monitor, 60);
        EXPECT_TRUE(p.finished);
        EXPECT_EQ(p.failedPolls, 0);
        // Seven seconds below five counts after the beam went off.
        EXPECT_EQ(p.counts[1], 10u);
        EXPECT_GE(p.duration, 10s);
        EXPECT_LT(p.duration, 11s);
        // About 3000 counts arrive before the beam goes off; none come after.
        expectCounts(p.counts[0], 1000.0, 2900ms, 3100ms);
        EXPECT_FALSE(rig->modelCounting());
    }
}

// A dead crate makes each step fail. A failed Stop leaves the state COUNTING, so the same Stop can
// be retried once the crate answers again.
TEST_P(MonitorRuns, DeadCrateFailsEachStep)
{
    setConstantRate(1000.0);
    auto monitor = scanToolMonitor();
    rig->setDead(true);
    EXPECT_FALSE(monitor.Setup());
    EXPECT_FALSE(monitor.Start());
    rig->setDead(false);
    ASSERT_TRUE(monitor.Setup());
    ASSERT_TRUE(monitor.Start());
    rig->setDead(true);
    unsigned long counts[2] = {};
    // finished starts true so the test can see that a failed poll clears it.
    bool finished = true;
    EXPECT_FALSE(monitor.GetCounts(counts, nullptr, finished));
    EXPECT_FALSE(finished);
    EXPECT_EQ(counts[0], MonitorCounter::READ_FAILED);
    EXPECT_FALSE(monitor.Stop(counts));
    EXPECT_EQ(monitor.getState(), Scaler::COUNTING);
    rig->setDead(false);
    EXPECT_TRUE(monitor.Stop(counts));
    EXPECT_NE(counts[0], MonitorCounter::READ_FAILED);
}

INSTANTIATE_TEST_SUITE_P(Direct, MonitorRuns,
                         testing::Values(RigKind{"VirtualTime", [] { return std::make_unique<DirectRig>(); }}),
                         [](const testing::TestParamInfo<RigKind>& info) { return info.param.name; });
