#pragma once

#include "platform/Pause.h"
#include "scaler/MonitorCounter.h"
#include "tests/scaler/MonitorRig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

// Counting runs of the monitor counter driver against the module model, on any rig:
// INSTANTIATE_TEST_SUITE_P(SomeLink, MonitorRuns, testing::Values(RigKind{...})).
class MonitorRuns : public testing::TestWithParam<RigKind> {
protected:
    struct Point {
        bool presetSet = false, setUp = false, started = false;
        int polls = 0, failedPolls = 0;
        bool finished = false;
        unsigned long counts[2] = {0, 0};
        std::chrono::nanoseconds duration{0};
    };

    void SetUp() override { rig = GetParam().make(); }
    void TearDown() override { rig.reset(); }

    // As the scan tool counts one point: no pause between the polls.
    Point countPoint(Scaler::MonitorCounter& monitor, unsigned long preset)
    {
        Point p;
        p.presetSet = monitor.SetPreset(preset);
        p.setUp = monitor.Setup();
        const auto t0 = rig->crate.clock();
        p.started = monitor.Start();
        double remaining = 0.0;
        while (!p.finished && p.polls < 100000) {
            ++p.polls;
            if (!monitor.GetCounts(p.counts, &remaining, p.finished))
                ++p.failedPolls;
        }
        if (monitor.getState() == Scaler::COUNTING)
            monitor.Stop(p.counts);
        p.duration = rig->crate.clock() - t0;
        return p;
    }

    // As the scan tool builds it.
    Scaler::MonitorCounter scanToolMonitor(bool lamUse = true)
    {
        return Scaler::MonitorCounter("Monitor", rig->camac(), MonitorRig::STATION, false, 0, true, 5, 7, true, lamUse);
    }

    void setConstantRate(double perSecond)
    {
        rig->setRate([perSecond] { return perSecond; });
    }

    // Poisson counts of rate x time, with room for the time the commands take.
    static void expectCounts(unsigned long counts, double rate, std::chrono::nanoseconds from,
                             std::chrono::nanoseconds to)
    {
        const double low = rate * std::chrono::duration<double>(from).count();
        const double high = rate * std::chrono::duration<double>(to).count();
        EXPECT_GE(static_cast<double>(counts), low - 5 * std::sqrt(low));
        EXPECT_LE(static_cast<double>(counts), high + 5 * std::sqrt(high));
    }

    std::unique_ptr<MonitorRig> rig;
};
