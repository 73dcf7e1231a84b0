#pragma once

#include <chrono>
#include <cstdint>

namespace sim {

// What a module puts on the dataway for one command.
struct CamacAnswer {
    bool x = false;
    bool q = false;
    std::uint32_t data = 0;
};

// A module model in a station of a CrateModel. Calls arrive under the crate's lock,
// so a module never sees two at once and must not call back into the crate.
class CamacModule {
public:
    virtual ~CamacModule() = default;
    // data is the 24-bit write word (0 for reads and controls); a read answers in data.
    virtual CamacAnswer command(unsigned a, unsigned f, std::uint32_t data) = 0;
    // The crate clock moved on by dt; the module advances its physics.
    virtual void advance(std::chrono::nanoseconds dt) { (void)dt; }
    // Dataway initialise (Z) and clear (C).
    virtual void initialise() {}
    virtual void clear() {}
    virtual bool lam() const { return false; }
};

} // namespace sim
