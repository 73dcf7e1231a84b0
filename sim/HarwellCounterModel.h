#pragma once

#include "sim/CamacModule.h"
#include "sim/CommandFaults.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>

namespace sim {

// The Harwell preset counter module: a 24-bit counter that counts its input pulses
// down from the loaded preset and goes on through zero; the pulse that takes it to zero
// is the carry, which latches the LAM request. One output line, low (A0) or high (A1),
// is set by the control word: "now" bits when the word is written, "next" bits at the
// next start, "carry" bits at the carry (A1 before A0). The status test answers Q while
// the output is high. Pulses arrive Poisson distributed around rate x time.
//   A0 F0   read the counter             A0 F8   LAM test (Q when latched and enabled)
//   A0 F16  load the counter and start   A0 F17  write the control word, clear the counter, start
//   A0 F24  disable the LAM              A0 F26  enable the LAM
//   A0 F27  status test                  A2 F10  stop counting
//   A2 F17  write the control word
// Control word: 1 A0 now, 2 A1 now, 4 B pulse, 8 A0 next, 16 A1 next, 32 LAM next,
// 64 A0 at carry, 128 A1 at carry, 256 LAM enable (writing it enables the LAM like F26).
// B pulse and LAM next drive front-panel signals only.
class HarwellCounterModel : public CamacModule {
public:
    using RateProvider = std::function<double()>;
    static constexpr std::uint32_t COUNTER_MASK = 0xFFFFFF;

    explicit HarwellCounterModel(std::uint64_t seed = 1, double pulsesPerSecond = 1000.0);

    // Called under the crate's lock.
    void setRateProvider(RateProvider provider);
    void setRate(double pulsesPerSecond);

    CamacAnswer command(unsigned a, unsigned f, std::uint32_t data) override;
    void advance(std::chrono::nanoseconds dt) override;
    void initialise() override;
    void clear() override;
    bool lam() const override { return lamLatched && lamEnabled; }

    CommandFaults& faults() { return commandFaults; }

    // For tests, under the crate's lock when the crate may be in use.
    bool counting() const { return isCounting; }
    std::uint32_t counter() const { return value; }
    std::uint32_t controlWord() const { return control; }
    bool outputHigh() const { return output; }
    bool carried() const { return lamLatched; }
    // Pulses counted since the last start.
    std::uint64_t pulses() const { return counted; }
    // Sets the counter as a test's starting point.
    void setCounter(std::uint32_t v) { value = v & COUNTER_MASK; }

private:
    void writeControl(std::uint32_t word);
    void start();
    void count(std::uint64_t arrived);

    std::mt19937_64 random;
    RateProvider rate;
    CommandFaults commandFaults;

    std::uint32_t value = 0;
    std::uint32_t control = 0;
    bool output = false;
    bool isCounting = false;
    bool lamLatched = false;
    bool lamEnabled = false;
    std::uint64_t counted = 0;
};

} // namespace sim
