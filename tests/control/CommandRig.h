#pragma once

#include "camac/ParallelCamac.h"
#include "camac/SerialCamac.h"
#include "control/KAVELControl.h"
#include "io/InterruptRegister.h"
#include "io/OutputRegister.h"
#include "platform/Pause.h"
#include "platform/PciBus.h"
#include "platform/PortIO.h"
#include "positioner/AngleParallelMotor.h"
#include "positioner/CushionAPMotor.h"
#include "positioner/HarwellMotor.h"
#include "positioner/Motor.h"
#include "positioner/ParallelMotor.h"
#include "positioner/StepMotorController.h"
#include "scaler/HarwellCounter.h"
#include "scaler/MonitorCounter.h"
#include "scaler/PSDCounter.h"
#include "scaler/RTCCounter.h"
#include "sim/CrateModel.h"
#include "sim/HarwellMotorModel.h"
#include "sim/ParallelCardModel.h"
#include "sim/SerialCrateServer.h"
#include "sim/TrumpPCIModel.h"
#include "sim/VirtualCrate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The virtual instrument as the controller sees it, on virtual time: the scan tool's crate
// behind the serial crate controller on a pty (named "crate1"), with a Harwell motor unit
// added at station 20 (a slow one, so that a long move outlasts a few requests); an empty second crate behind a
// parallel interface card ("pcam"); the analyser card in a PCI slot. The controller holds, in its lists: the registers
// and the step motor controller of crate 1; the motors MTilt, MShift (parallel), MRotate (angle), DArmRotate (cushion),
// HArm (Harwell); the counters psd, mon, hwc, rtc.
struct CommandRig {
    static constexpr unsigned HARWELL_MOTOR_STATION = 20;
    static constexpr std::uint32_t PARALLEL_PORT = 0x300;
    static constexpr std::uint32_t CARD_BASE = 0xE000;
    static constexpr unsigned ZERO = 32768; // the Harwell motor's uniform position of step 0

    CommandRig()
    {
        Positioner::ParallelMotor::HILIM_off = false;
        Positioner::ParallelMotor::LOLIM_off = false;
        Positioner::CushionAPMotor::COM_air = false;
        instrument.crate().insert(HARWELL_MOTOR_STATION, harwellUnit);
        instrument.setOutputObserver([u = harwellUnit](std::uint32_t outputs) { u->setEnabled(outputs & 0x4000); });
        platform::PortIO::attach(PARALLEL_PORT, sim::ParallelCardModel::PORTS, parallelCard);
        card.plugIn(CARD_BASE);

        sim::SerialCrateServer::Options options;
        options.commandTime = std::chrono::milliseconds(2);
        server = std::make_unique<sim::SerialCrateServer>(instrument.crate(), options);
        if (!server->open() || !server->start()) {
            ADD_FAILURE() << "no pty for the serial crate controller";
            return;
        }
        build();
    }

    ~CommandRig()
    {
        EXPECT_TRUE(waitIdle()) << "a move did not end";
        control.reset();
        server->stop();
        card.unplug();
        platform::PortIO::detach(parallelCard);
        platform::PortIO::resetGrants();
    }

    std::string operator()(const std::string& request) { return control->CommandIP(request); }

    // Waits in real time for the watcher to finish, so that virtual time moves with the
    // motor code only.
    static bool waitIdle(std::chrono::seconds limit = std::chrono::seconds(60))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (Positioner::Motor::MOVING_motor.load() || Positioner::Motor::runningWatchers() > 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    sim::VirtualCrate instrument;
    std::shared_ptr<sim::HarwellMotorModel> harwellUnit =
        std::make_shared<sim::HarwellMotorModel>(sim::HarwellMotorModel::Config{0, -3000, 3000, 50.0});
    sim::CrateModel emptyCrate{2};
    sim::ParallelCardModel parallelCard{emptyCrate};
    platform::PortIOBackendScope ports{platform::PortIO::Backend::Simulated};
    platform::PciBusBackendScope pci{platform::PciBus::Backend::Simulated};
    platform::VirtualTimeScope time{[this](platform::Pause::Duration d) { instrument.advance(d); }};
    sim::TrumpPCIModel card;
    std::unique_ptr<sim::SerialCrateServer> server;
    std::unique_ptr<KAVELControl> control = std::make_unique<KAVELControl>();

private:
    void build()
    {
        KAVELControl& c = *control;
        auto* serial = new SerialCamac(server->slaveName(), 1, "crate1", 0.2, 9600, 7, 'O', 2);
        c.camacs.push_back(serial);
        auto* parallel = new ParallelCamac("pcam", 2, PARALLEL_PORT);
        parallel->Reset();
        c.camacs.push_back(parallel);
        serial->SetResetInhibit(true);

        auto* output = new IOOperation::OutputRegister(*serial, sim::VirtualCrate::OUTPUT_STATION, true);
        auto* interrupts = new IOOperation::InterruptRegister(*serial, sim::VirtualCrate::INTERRUPT_STATION);
        auto* controller = new Positioner::StepMotorController(*serial, sim::VirtualCrate::CONTROLLER_STATION);
        c.outputRegisters.push_back(output);
        c.interruptRegisters.push_back(interrupts);
        c.stepMotorControllers.push_back(controller);
        constexpr unsigned char READOUT = sim::VirtualCrate::READOUT_STATION;
        c.motors.push_back(new Positioner::ParallelMotor(*serial, "MTilt", 1, 1, 4150, 1000, *output, *interrupts,
                                                         *controller, 1.0, 144, 2445, READOUT, 0, 13));
        c.motors.push_back(new Positioner::ParallelMotor(*serial, "MShift", 2, 3, 7000, 200, *output, *interrupts,
                                                         *controller, 1.0, 144, 2445, READOUT, 0, 13));
        c.motors.push_back(new Positioner::AngleParallelMotor(*serial, "MRotate", 3, 5, 39051, 23568, *output,
                                                              *interrupts, *controller, 2.0, 228, 1590, 36445.0,
                                                              -1.0 / 180, READOUT, 0, 16));
        c.motors.push_back(new Positioner::CushionAPMotor(*serial, "DArmRotate", 4, 6, 4289, 0, *output, *interrupts,
                                                          *controller, 2.0, 228, 1590, 7074.0, -0.01, READOUT, 0, 16));
        c.motors.push_back(
            new Positioner::HarwellMotor(*serial, "HArm", HARWELL_MOTOR_STATION, ZERO - 2500, ZERO + 2500, *output, 0));

        c.psdCounters.push_back(new Scaler::PSDCounter("psd", 0.0, 0.0, 1024, 10, 1000, GATE_OFF, 1.6, -1, 0.1, 2048));
        c.monitorCounters.push_back(new Scaler::MonitorCounter("mon", *serial, sim::VirtualCrate::MONITOR_STATION,
                                                               false, 0, true, 5, 7, true, true));
        c.harwellCounters.push_back(new Scaler::HarwellCounter("hwc", *serial,
                                                               sim::VirtualCrate::HARWELL_COUNTER_STATION, 0,
                                                               Scaler::HarwellCounter::str2code("A0N|LAE"), true));
        c.rtcCounters.push_back(new Scaler::RTCCounter("rtc", *serial, sim::VirtualCrate::RTC_STATION, 0,
                                                       Scaler::RTCCounter::num2div(100), true));
    }
};

// One request and the reply it must get.
struct Exchange {
    std::string request;
    std::string reply;
};

// Runs the exchanges in order on the rig; the state each leaves is the next one's.
inline void expectReplies(CommandRig& rig, const std::vector<Exchange>& exchanges)
{
    for (const Exchange& e : exchanges)
        EXPECT_EQ(rig(e.request), e.reply) << "request \"" << e.request << '"';
}
