// The Camac abstraction: the registers, the step motor controller and the parallel
// motors of the scan tool's crate run unchanged over the serial crate controller and over
// the parallel interface card, in front of the same crate, and leave it in the same state.
#include "camac/ParallelCamac.h"
#include "camac/SerialCamac.h"
#include "io/InterruptRegister.h"
#include "io/OutputRegister.h"
#include "platform/Pause.h"
#include "platform/PortIO.h"
#include "positioner/CushionAPMotor.h"
#include "positioner/ParallelMotor.h"
#include "positioner/StepMotorController.h"
#include "sim/ParallelCardModel.h"
#include "sim/SerialCrateServer.h"
#include "sim/VirtualCrate.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <ostream>
#include <vector>

namespace {

using Positioner::Motor;

constexpr std::uint32_t CARD_PORT = 0x2A0;
constexpr unsigned char SPARE_CHANNEL = 3;
constexpr std::uint32_t SPARE_OUTPUT = 0x0001;

struct EndState {
    std::array<std::uint32_t, 4> encoders{}; // MTilt, MShift, MRotate, DArmRotate
    std::array<unsigned int, 2> reported{};  // the moved motors' own positions
    std::uint32_t outputs = 0;               // before the register's owner ends
    std::uint32_t lines = 0, knownLines = 0; // the interrupt lines, and as the software knows them
    std::array<unsigned int, 6> controlWords{};
    unsigned int spareStatus = 0;
    bool inhibit = true;
    std::uint32_t outputsAfter = 0; // after it ended
    bool operator==(const EndState&) const = default;
};

void PrintTo(const EndState& s, std::ostream* os)
{
    *os << std::hex << "encoders " << s.encoders[0] << ' ' << s.encoders[1] << ' ' << s.encoders[2] << ' '
        << s.encoders[3] << ", reported " << s.reported[0] << ' ' << s.reported[1] << ", outputs " << s.outputs
        << ", lines " << s.lines << '/' << s.knownLines << ", control words";
    for (unsigned w : s.controlWords)
        *os << ' ' << w;
    *os << ", spare status " << s.spareStatus << ", inhibit " << s.inhibit << ", outputs after " << s.outputsAfter;
}

// The same driver code whatever the controller: moves two motors there and back, sets a
// spare output and the running parameters of a spare channel.
EndState runScenario(Camac& camac, sim::VirtualCrate& instrument)
{
    EndState end;
    {
        IOOperation::OutputRegister output(camac, 14, true);
        IOOperation::InterruptRegister interrupts(camac, 13);
        Positioner::StepMotorController controller(camac, 4);
        Positioner::ParallelMotor tilt(camac, "MTilt", 1, 1, 1000, 4150, output, interrupts, controller, 1.0, 144, 2445,
                                       2, 0, 13);
        Positioner::CushionAPMotor arm(camac, "DArmRotate", 4, 6, 0, 4289, output, interrupts, controller, 2.0, 228,
                                       1590, 7074.0, -0.01, 2, 0, 16);
        EXPECT_TRUE(output.Set(SPARE_OUTPUT, false));
        EXPECT_TRUE(controller.SetRunningParameters(SPARE_CHANNEL, 1.0, 96, 930, false, false));
        std::array<Motor*, 2> moved{&tilt, &arm};
        for (std::size_t i = 0; i < moved.size(); ++i) {
            Motor& motor = *moved[i];
            const unsigned home = motor.getposition();
            for (unsigned target : {home + 150, home - 100}) {
                EXPECT_TRUE(motor.moveTo(target)) << motor.getName();
                while (Motor::MOVING_motor.load())
                    platform::Pause::seconds(1);
                EXPECT_EQ(motor.getposition(), target) << motor.getName();
            }
            end.reported[i] = motor.getposition();
        }
        Motor::waitForIdle();
        interrupts.poll();
        const char* names[] = {"MTilt", "MShift", "MRotate", "DArmRotate"};
        for (std::size_t i = 0; i < end.encoders.size(); ++i)
            end.encoders[i] = instrument.position(names[i]);
        end.outputs = instrument.outputs();
        end.lines = instrument.interrupts().lines();
        end.knownLines = interrupts.getState();
        for (unsigned char m = 1; m <= 6; ++m)
            end.controlWords[m - 1] = controller.controlWord(m);
        end.spareStatus = controller.ReadStatusRegister(SPARE_CHANNEL);
        end.inhibit = instrument.crate().inhibit();
    }
    end.outputsAfter = instrument.outputs();
    return end;
}

EndState overSerial()
{
    sim::VirtualCrate instrument;
    platform::VirtualTimeScope time([&](std::chrono::nanoseconds d) { instrument.advance(d); });
    sim::SerialCrateServer server(instrument.crate());
    EXPECT_TRUE(server.open());
    EXPECT_TRUE(server.start());
    EndState end;
    {
        SerialCamac camac(server.slaveName(), 1, "serial", 0.5, 9600, 7, 'O', 2);
        EXPECT_TRUE(camac.SetResetInhibit(true));
        end = runScenario(camac, instrument);
    }
    server.stop();
    return end;
}

EndState overParallelCard()
{
    sim::VirtualCrate instrument;
    platform::VirtualTimeScope time([&](std::chrono::nanoseconds d) { instrument.advance(d); });
    platform::PortIOBackendScope backend(platform::PortIO::Backend::Simulated);
    platform::PortIO::resetGrants();
    sim::ParallelCardModel card(instrument.crate());
    card.setBusyReads(2); // a card that takes its time, as a real one does
    EXPECT_TRUE(platform::PortIO::attach(CARD_PORT, sim::ParallelCardModel::PORTS, card));
    EndState end;
    {
        ParallelCamac camac("parallel", 1, CARD_PORT);
        EXPECT_TRUE(camac.Reset());
        EXPECT_TRUE(camac.SetResetInhibit(true));
        end = runScenario(camac, instrument);
    }
    EXPECT_GT(card.cycles(), 50u);
    EXPECT_EQ(platform::PortIO::ungrantedAccesses(), 0u);
    platform::PortIO::detach(card);
    platform::PortIO::resetGrants();
    return end;
}

TEST(CamacAbstraction, DriversRunUnchangedOverTheSerialAndTheParallelControllerToTheSameEndState)
{
    Positioner::ParallelMotor::HILIM_off = false;
    Positioner::ParallelMotor::LOLIM_off = false;
    const EndState serial = overSerial();
    const EndState parallel = overParallelCard();
    EXPECT_EQ(parallel, serial);
    // And the state is the one the moves asked for.
    EXPECT_EQ(serial.encoders, (std::array<std::uint32_t, 4>{2400, 3000, 38000, 2900}));
    EXPECT_EQ(serial.reported, (std::array<unsigned int, 2>{2400, 2900}));
    EXPECT_EQ(serial.outputs, SPARE_OUTPUT) << "motor power and air off, the spare output on";
    EXPECT_EQ(serial.knownLines, serial.lines);
    EXPECT_FALSE(serial.inhibit);
    EXPECT_EQ(serial.outputsAfter, 0u);
}

} // namespace
