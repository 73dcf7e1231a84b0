#pragma once

#include "sim/CamacModule.h"

#include <atomic>
#include <cstdint>

namespace sim {

// A dual gate (logic) module with one 16-bit control register: bits 0 to 7 select
// inputs 1 to 8, bits 8 to 15 invert them. A0 F0 reads the register, A15 F16 writes it;
// Z clears it. Every other command gets no X.
class DualGateModel : public CamacModule {
public:
    CamacAnswer command(unsigned a, unsigned f, std::uint32_t data) override;
    void initialise() override { reg = 0; }

    // Safe from any thread.
    std::uint16_t controlRegister() const { return reg; }
    void setControlRegister(std::uint16_t value) { reg = value; }
    unsigned writes() const { return writeCount; }
    // The next command (A, F) gets neither X nor Q and changes nothing.
    void refuseNext(unsigned a, unsigned f)
    {
        refusedA = a;
        refusedF = f;
        refusing = true;
    }

private:
    std::atomic<std::uint16_t> reg{0};
    std::atomic<unsigned> writeCount{0};
    std::atomic<bool> refusing{false};
    std::atomic<unsigned> refusedA{0}, refusedF{0};
};

} // namespace sim
