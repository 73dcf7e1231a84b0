#pragma once

#include "camac/Camac.h"
#include "control/KAVELControl.h"
#include "platform/Pause.h"
#include "platform/PciBus.h"
#include "platform/PortIO.h"
#include "positioner/CushionAPMotor.h"
#include "positioner/Motor.h"
#include "positioner/ParallelMotor.h"
#include "scaler/HarwellCounter.h"
#include "scaler/MonitorCounter.h"
#include "sim/CrateModel.h"
#include "sim/HarwellMotorModel.h"
#include "sim/ParallelCardModel.h"
#include "sim/SerialCrateServer.h"
#include "sim/TrumpPCIModel.h"
#include "sim/VirtualCrate.h"
#include "tests/support/MotorsIdle.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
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
        holdClock = false;
        EXPECT_TRUE(waitIdle()) << "a move did not end";
        control.reset();
        server->stop();
        card.unplug();
        platform::PortIO::detach(parallelCard);
        platform::PortIO::resetGrants();
    }

    std::string operator()(const std::string& request) { return control->CommandIP(request); }

    static bool waitIdle(std::chrono::seconds limit = std::chrono::seconds(60)) { return waitForMotorsIdle(limit); }

    sim::VirtualCrate instrument;
    std::shared_ptr<sim::HarwellMotorModel> harwellUnit =
        std::make_shared<sim::HarwellMotorModel>(sim::HarwellMotorModel::Config{0, -3000, 3000, 50.0});
    sim::CrateModel emptyCrate{2};
    sim::ParallelCardModel parallelCard{emptyCrate};
    platform::PortIOBackendScope ports{platform::PortIO::Backend::Simulated};
    platform::PciBusBackendScope pci{platform::PciBus::Backend::Simulated};
    // While set, a move waits at its watcher's passes (pauses of a second) however long
    // the test's own thread waits for the processor; the crate's short command times go on,
    // so that the line still answers.
    std::atomic<bool> holdClock{false};
    const std::thread::id testThread = std::this_thread::get_id();
    platform::VirtualTimeScope time{[this](platform::Pause::Duration d) {
        while (holdClock && d >= std::chrono::milliseconds(100) && std::this_thread::get_id() != testThread)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        instrument.advance(d);
    }};
    sim::TrumpPCIModel card;
    std::unique_ptr<sim::SerialCrateServer> server;
    std::unique_ptr<KAVELControl> control = std::make_unique<KAVELControl>();

private:
    // The controller as its configuration file builds it.
    void build()
    {
        const std::string text = "SCAM crate1 " + server->slaveName() +
                                 " 1 1.0 9600 7 O 2\n"
                                 "PCAM pcam 0x300 2\n"
                                 "Section IODEV\n"
                                 "\tIRREG ir crate1 13\n"
                                 "\tOPREG or crate1 14 1\n"
                                 "\tSMTRCTRL smc crate1 4\n"
                                 "EndSection IODEV\n"
                                 "PMOTOR MTilt crate1 2 1 1 1000 4150 13 or ir smc 1 144 2445 0\n"
                                 "PMOTOR MShift crate1 2 2 3 7000 200 13 or ir smc 1 144 2445 0\n"
                                 "APMOTOR MRotate crate1 2 3 5 23568 39051 16 or ir smc 2 228 1590 0 36445 "
                                 "-0.005555555555555556\n"
                                 "CAPMOTOR DArmRotate crate1 2 4 6 0 4289 16 or ir smc 2 228 1590 0 7074 -0.01\n"
                                 "HWMOTOR HArm crate1 20 30268 35268 or 0\n"
                                 "PSDCOUNTER psd 1024 10 1000 O 1.6 -1 2048 0.1\n"
                                 "MONCOUNTER mon crate1 8 5 7\n"
                                 "HWCOUNTER hwc crate1 18 A0N|LAE\n"
                                 "RTCCOUNTER rtc crate1 19 100\n";
        const std::string path = dir.file("kavel.cfg");
        writeFile(path, text);
        std::ifstream in(path);
        ASSERT_TRUE(control->readCfgFile(in));
        ASSERT_EQ(control->camacs.size(), 2u);
        ASSERT_EQ(control->motors.size(), 5u);
        control->camacs[0]->SetResetInhibit(true);
    }

    TempDir dir;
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
