#pragma once

#include "sim/CamacModule.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace sim {

// A CAMAC crate: stations 1 to 27 hold module models; station 30 is the crate
// controller itself (status register with the Inhibit bit, control register, P-data),
// station 28 carries the crate-wide initialise (A8 F26) and clear (A9 F26).
// Thread-safe: one lock serialises commands and clock advances.
class CrateModel {
public:
    static constexpr std::uint32_t INHIBIT_BIT = 0x4;

    explicit CrateModel(unsigned crate = 1);

    unsigned crate() const { return crateNumber; }
    // The crate keeps the module alive; a station holds at most one module.
    void insert(unsigned station, std::shared_ptr<CamacModule> module);
    CamacModule* module(unsigned station) const;

    CamacAnswer execute(unsigned n, unsigned a, unsigned f, std::uint32_t data);
    void advance(std::chrono::nanoseconds dt);
    std::chrono::nanoseconds clock() const;

    bool inhibit() const;
    std::uint32_t statusRegister() const;
    std::uint32_t controlRegister() const;
    void setPData(std::uint32_t value);
    // The writes to the controller's control register, oldest first (the last 64).
    std::vector<std::uint32_t> controlWrites() const;

    // For compound inspections by tests and peers.
    std::mutex& lock() const { return mutex; }

private:
    CamacAnswer controller(unsigned a, unsigned f, std::uint32_t data);
    CamacAnswer dataway(unsigned a, unsigned f);

    unsigned crateNumber;
    mutable std::mutex mutex;
    std::array<std::shared_ptr<CamacModule>, 32> stations;
    std::chrono::nanoseconds now{0};
    std::uint32_t status = INHIBIT_BIT; // Inhibit is set at power-up
    std::uint32_t control = 0;
    std::uint32_t pdata = 0;
    std::vector<std::uint32_t> writes;
};

} // namespace sim
