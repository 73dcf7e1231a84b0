#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One function of a PCI device as the bus scan finds it.
struct PciDevice {
    std::uint16_t vendor = 0;
    std::uint16_t device = 0;
    // The first base address register with its flag bits (bit 0 set for an I/O range).
    std::uint64_t baseAddress0 = 0;
};

// PCI discovery. The real backend scans the bus with libpci; the simulated one lists
// the cards that simulators plugged in. The backend is chosen at run time and the
// drivers never know which one runs.
class PciBus {
public:
    enum class Backend { Real, Simulated };

    static void use(Backend backend);
    static Backend backend();

    // Every device in bus-scan order. When the bus cannot be scanned the list is empty
    // and error (when given) receives libpci's reason; otherwise error is cleared.
    static std::vector<PciDevice> scan(std::string* error = nullptr);

    // Simulated backend: a card appears at the end of the scan list until removed. The
    // token names it for the removal.
    static int plugIn(const PciDevice& device);
    static void unplug(int token);
};

// Selects a backend for a scope and restores the previous one.
class PciBusBackendScope {
public:
    explicit PciBusBackendScope(PciBus::Backend backend) : previous(PciBus::backend()) { PciBus::use(backend); }
    ~PciBusBackendScope() { PciBus::use(previous); }
    PciBusBackendScope(const PciBusBackendScope&) = delete;
    PciBusBackendScope& operator=(const PciBusBackendScope&) = delete;

private:
    PciBus::Backend previous;
};

} // namespace platform
