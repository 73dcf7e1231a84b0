// The drivers of the scan tool's crate over the real serial path: SerialCamac on a
// pty, the virtual instrument's serial crate controller on its master side.
#include "camac/SerialCamac.h"
#include "io/InterruptRegister.h"
#include "io/OutputRegister.h"
#include "platform/Pause.h"
#include "positioner/AngleParallelMotor.h"
#include "positioner/CushionAPMotor.h"
#include "positioner/ParallelMotor.h"
#include "positioner/StepMotorController.h"
#include "scaler/MonitorCounter.h"
#include "sim/SerialCrateServer.h"
#include "sim/VirtualCrate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using namespace std::chrono_literals;
using Positioner::Motor;

// Runs the drivers through SerialCamac on the pty against the virtual crate's serial controller.
// start chooses whether the server keeps real or virtual time.
class CrateOverSerial : public ::testing::Test {
protected:
    void start(bool realTime)
    {
        sim::SerialCrateServer::Options options;
        options.realTime = realTime;
        server = std::make_unique<sim::SerialCrateServer>(instrument.crate(), options);
        ASSERT_TRUE(server->open());
        ASSERT_TRUE(server->start());
        camac = std::make_unique<SerialCamac>(server->slaveName(), 1, "", 0.5, 9600, 7, 'O', 2);
        // The first command over the line must succeed, so a broken link fails here before any
        // driver is built.
        ASSERT_TRUE(camac->SetResetInhibit(true));
    }
    void TearDown() override
    {
        // The client on the pty is closed before the server that serves it is stopped.
        camac.reset();
        if (server)
            server->stop();
    }

    sim::VirtualCrate instrument;
    std::unique_ptr<sim::SerialCrateServer> server;
    std::unique_ptr<SerialCamac> camac;
};

TEST_F(CrateOverSerial, ScanToolMotorsMoveThereAndBack)
{
    // Pauses advance the crate's virtual time, so the motors' one-second waits below cost no wall
    // time. The server is started without real time to match.
    platform::VirtualTimeScope time([this](std::chrono::nanoseconds d) { instrument.advance(d); });
    start(false);
    // All four motors share this output register, interrupt register and step motor controller, at
    // stations 14, 13 and 4.
    IOOperation::OutputRegister output(*camac, 14, true);
    IOOperation::InterruptRegister interrupts(*camac, 13);
    Positioner::StepMotorController controller(*camac, 4);
    std::vector<std::unique_ptr<Motor>> motors;
    motors.emplace_back(std::make_unique<Positioner::ParallelMotor>(*camac, "MTilt", 1, 1, 1000, 4150, output,
                                                                    interrupts, controller, 1.0, 144, 2445, 2, 0, 13));
    motors.emplace_back(std::make_unique<Positioner::ParallelMotor>(*camac, "MShift", 2, 3, 200, 7000, output,
                                                                    interrupts, controller, 1.0, 144, 2445, 2, 0, 13));
    motors.emplace_back(std::make_unique<Positioner::AngleParallelMotor>(*camac, "MRotate", 3, 5, 23568, 39051, output,
                                                                         interrupts, controller, 2.0, 228, 1590,
                                                                         36445.0, -1.0 / 180, 2, 0, 16));
    motors.emplace_back(std::make_unique<Positioner::CushionAPMotor>(
        *camac, "DArmRotate", 4, 6, 0, 4289, output, interrupts, controller, 2.0, 228, 1590, 7074.0, -0.01, 2, 0, 16));
    // Each motor starts where the crate model holds it, moves 150 up and back, and must land on
    // the target in both its own reading and the model's.
    for (auto& motor : motors) {
        const unsigned home = motor->getposition();
        ASSERT_EQ(home, instrument.position(motor->getName()));
        for (unsigned target : {home + 150, home}) {
            ASSERT_TRUE(motor->moveTo(target)) << motor->getName();
            // MOVING_motor is a flag shared by all motors; the test pauses until it clears.
            while (Motor::MOVING_motor.load())
                platform::Pause::seconds(1);
            EXPECT_EQ(motor->getposition(), target) << motor->getName();
            EXPECT_EQ(instrument.position(motor->getName()), target) << motor->getName();
        }
    }
    EXPECT_EQ(instrument.outputs() & 0x30000000u, 0u) << "air left on";
    // The fourth motor is read as an AngleMotor: (3000 − 7074) × −0.01 gives an angle of 40.74.
    auto* cushion = dynamic_cast<Positioner::AngleMotor*>(motors[3].get());
    ASSERT_NE(cushion, nullptr);
    EXPECT_NEAR(cushion->getAPosition(), (3000 - 7074.0) * -0.01, 1e-9);
    // Waits until no motor is busy before the fixture tears down the line.
    Motor::waitForIdle();
}

TEST_F(CrateOverSerial, MonitorCountsForItsTimePresetInRealTime)
{
    // In real time the crate counts on the wall clock, so the 2 s preset takes about 2 s.
    start(true);
    Scaler::MonitorCounter monitor("Monitor", *camac, 8, false, 1, true, 5, 7, true, true);
    ASSERT_TRUE(monitor.SetPreset(2));
    ASSERT_TRUE(monitor.Setup());
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(monitor.Start());
    unsigned long counts[2] = {0, 0};
    double remaining = 0;
    bool finished = false;
    // Polls on the wall clock for at most 10 s; a poll that fails is simply repeated.
    while (!finished && std::chrono::steady_clock::now() - begin < 10s)
        monitor.GetCounts(counts, &remaining, finished);
    ASSERT_TRUE(finished);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 1900ms);
    EXPECT_EQ(counts[1], 2u);
    const double expected = 2 * sim::VirtualCrate::beamRateAt(38000, 2500);
    // The count must lie within six square roots of twice the modelled beam rate, the spread of a
    // Poisson count. An expected 10000 allows ±600.
    EXPECT_NEAR(static_cast<double>(counts[0]), expected, 6 * std::sqrt(expected));
}

} // namespace
