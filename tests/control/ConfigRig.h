#pragma once

#include "control/KAVELControl.h"
#include "platform/Pause.h"
#include "platform/PciBus.h"
#include "platform/PortIO.h"
#include "sim/ParallelCardModel.h"
#include "sim/TrumpPCIModel.h"
#include "sim/VirtualCrate.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

// The scan tool's crate (crate 1) behind a parallel card at port 0x300 and the analyser
// card at 0xE000, both in-process on virtual time, and a controller to read files into.
class ConfigRig {
public:
    static constexpr std::uint32_t CARD_PORT = 0x300;
    static constexpr std::uint32_t ANALYSER_PORT = 0xE000;
    // Lines that give the motors of the scan tool's crate their crate and modules.
    static constexpr const char* MODULES = "PCAM c 300 1\nIRREG i c 13\nOPREG o c 14 1\nSMTRCTRL s c 4\n";

    ConfigRig()
    {
        platform::PortIO::resetGrants();
        EXPECT_TRUE(platform::PortIO::attach(CARD_PORT, sim::ParallelCardModel::PORTS, card));
        analyser.setReplyLatency(std::chrono::microseconds(100));
        EXPECT_TRUE(analyser.plugIn(ANALYSER_PORT));
    }
    ~ConfigRig()
    {
        control.reset();
        analyser.unplug();
        platform::PortIO::detach(card);
        platform::PortIO::resetGrants();
    }

    // Reads text as a configuration file into the controller, with the error stream in errors.
    bool read(const std::string& text)
    {
        const std::string path = dir.file("read.cfg");
        writeFile(path, text);
        std::ifstream in(path);
        testing::internal::CaptureStderr();
        const bool ok = control->readCfgFile(in);
        errors = testing::internal::GetCapturedStderr();
        return ok;
    }
    // What writeCfgFile writes, and its result through ok.
    std::string written(bool& ok)
    {
        const std::string path = dir.file("written.cfg");
        {
            std::ofstream out(path);
            ok = control->writeCfgFile(out);
        }
        return readFile(path);
    }
    std::string written()
    {
        bool ok = false;
        std::string text = written(ok);
        EXPECT_TRUE(ok);
        return text;
    }

    platform::PortIOBackendScope ports{platform::PortIO::Backend::Simulated};
    platform::PciBusBackendScope pci{platform::PciBus::Backend::Simulated};
    sim::VirtualCrate instrument;
    platform::VirtualTimeScope time{[this](std::chrono::nanoseconds d) { instrument.advance(d); }};
    sim::ParallelCardModel card{instrument.crate()};
    sim::TrumpPCIModel analyser;
    TempDir dir;
    std::string errors;
    std::unique_ptr<KAVELControl> control = std::make_unique<KAVELControl>();
};
