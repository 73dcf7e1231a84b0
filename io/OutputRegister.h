#pragma once

#include "camac/Camac.h"

#include <atomic>
#include <cstdint>

namespace IOOperation {

// A 32-bit CAMAC output register, written as two 16-bit halves (A0: bits 0-15, A1: bits
// 16-31). The module cannot be read back, so the object remembers what it last wrote and
// changes only the bits a caller names: several motors share one register.
class OutputRegister {
public:
    // Output lines the instrument wires to the register.
    static constexpr std::uint32_t COMMON_MOTOR_POWER = 0x80000000; // switched with a unit power bit
    static constexpr std::uint32_t AIR_VALVES = 0x30000000;
    static constexpr std::uint32_t HARWELL_UNIT_ENABLE = 0x4000;

    // commandAndExecute true: a write (F16) takes effect at once; false: each write is
    // followed by an execute (F25). Both halves are cleared in the module.
    OutputRegister(Camac& crate, unsigned char station, bool commandAndExecute);
    // Clears both halves, so that motor power and air are off when the owner ends.
    ~OutputRegister();
    OutputRegister(const OutputRegister&) = delete;
    OutputRegister& operator=(const OutputRegister&) = delete;

    // exact false adds the bits to the outputs; exact true makes the outputs equal bits.
    // True when every write attempted succeeded (also when nothing needed writing).
    bool Set(std::uint32_t bits, bool exact);
    // Switches the given bits off; same result rule as Set.
    bool Reset(std::uint32_t bits);
    // Stores the remembered outputs through value (when not null) and returns flag.
    bool Read(std::uint32_t* value, bool flag) const;

    Camac& getCamac() const { return crate; }
    unsigned char getStation() const { return station; }
    bool isCommandAndExecute() const { return commandAndExecute; }

private:
    bool clearModule();
    bool writeHalf(unsigned half, std::uint16_t word);
    static std::uint16_t halfOf(std::uint32_t bits, unsigned half);

    Camac& crate;
    unsigned char station;
    bool commandAndExecute;
    // The motor watcher switches power while the main thread switches air or reads.
    std::atomic<std::uint16_t> words[2] = {0, 0};
};

} // namespace IOOperation
