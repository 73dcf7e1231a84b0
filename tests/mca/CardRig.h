#pragma once

#include "platform/Pause.h"
#include "platform/PciBus.h"
#include "platform/PortIO.h"
#include "sim/TrumpPCIModel.h"

#include <chrono>
#include <cstdint>

// A simulated analyser card in a PCI slot, reached through the simulated port I/O and
// PCI bus, on virtual time.
struct CardRig {
    static constexpr std::uint32_t BASE = 0xE000;

    explicit CardRig(sim::TrumpPCIModel::Options options = {}) : card(options) { card.plugIn(BASE); }
    ~CardRig() { platform::PortIO::failIoperm(0); }

    platform::PortIOBackendScope ports{platform::PortIO::Backend::Simulated};
    platform::PciBusBackendScope pci{platform::PciBus::Backend::Simulated};
    platform::VirtualTimeScope time;
    sim::TrumpPCIModel card;
};
