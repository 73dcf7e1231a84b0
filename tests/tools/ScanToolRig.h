#pragma once

#include "platform/Pause.h"
#include "sim/VirtualCrate.h"
#include "tests/support/TempDir.h"
#include "tests/tools/ToolPacing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

// The scan tool in-process on the virtual instrument, in a working directory of its
// own, on virtual time: the crate's clock moves with the tool's pauses, paced against
// the motors' watchers. A fixture's run() keeps what the tool wrote in output and errors.
class ScanToolRig : public ::testing::Test {
protected:
    TempDir dir{true};
    sim::VirtualCrate instrument;
    ToolPacing pacing{instrument};
    // Runs on every pause, after the crate has moved on: a test's look at the instrument.
    std::function<void()> watch;
    platform::VirtualTimeScope time{[this](std::chrono::nanoseconds d) {
        pacing.paused(d);
        if (watch)
            watch();
    }};
    std::string output, errors;
};
