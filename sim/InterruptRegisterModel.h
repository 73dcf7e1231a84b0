#pragma once

#include "sim/CamacModule.h"

#include <cstdint>
#include <functional>
#include <mutex>

namespace sim {

// An interrupt register with 16 input lines. For each line it latches the toggles since
// the last read of A1 F0 (all lines low at power-up); A1 F0 returns the lines that
// toggled and clears the latch. A toggle of a line whose mask bit (A0 F16) is 0 raises
// the LAM request; the LAM shows while enabled (A0 F26 / A0 F24, tested by A0 F27, A0 F8
// tests it) and A0 F10 clears it. A0 F0 reads the lines; A1 F16 is accepted.
//
// A line that toggles and returns between two reads is reported by two reads in a row
// (the LAM stays up in between), so receivers see the pulse and the state built by
// XOR-ing the reports still equals the lines.
class InterruptRegisterModel : public CamacModule {
public:
    static constexpr std::uint32_t LINES = 0xFFFF;
    // Polled on every command and clock advance; must not call back into the crate.
    using LineProvider = std::function<std::uint32_t()>;

    // Both may be called from any thread. A provider, once set, decides the lines.
    void setLines(std::uint32_t lines);
    void setLineProvider(LineProvider provider);

    // As of the last command, clock advance or setLines.

    std::uint32_t lines() const;
    std::uint32_t mask() const;
    bool lamEnabled() const;

    CamacAnswer command(unsigned a, unsigned f, std::uint32_t data) override;
    void advance(std::chrono::nanoseconds dt) override;
    void initialise() override;
    void clear() override;
    bool lam() const override;

private:
    void follow();
    void follow(std::uint32_t now);
    std::uint32_t readToggles();
    std::uint32_t unmaskedPending() const;

    mutable std::mutex mutex;
    LineProvider provider;
    std::uint32_t current = 0;
    // Per line: toggles still to report, 0 to 2 (an even number of toggles is kept as 2).
    std::uint8_t pending[16] = {};
    std::uint32_t maskBits = LINES;
    bool enabled = false;
    bool request = false;
};

} // namespace sim
