#pragma once

#include "sim/CamacModule.h"
#include "sim/CommandFaults.h"

#include <chrono>
#include <cstdint>

namespace sim {

// The SEN RTC timer module: a 16-bit down-counter on a 1 MHz clock divided by 8 to the
// power k for division bit k (a one-hot word of bits 0 to 6; 0 stops the clock). The
// read-out gives the complement of the counter. A run ends at the borrow after zero (a
// preset P runs P + 1 ticks): the counter stops there with the read-out at 0, the status
// test no longer answers Q and the LAM request is latched.
//   A0 F0   read-out                    A0 F8   LAM test (Q when latched and enabled)
//   A0 F10  clear the LAM               A0 F16  load the preset and start
//   A0 F24  disable the LAM             A0 F26  enable the LAM
//   A0 F27  status test (Q while a run goes on)
//   A0 F28  start over the whole range (read-out from 0)
//   A1 F16  write the division word (no Q for a word that is not one-hot)
class RTCTimerModel : public CamacModule {
public:
    static constexpr std::chrono::nanoseconds BASE_TICK{1000};
    static constexpr std::uint32_t STOPPED = 0;

    CamacAnswer command(unsigned a, unsigned f, std::uint32_t data) override;
    void advance(std::chrono::nanoseconds dt) override;
    void initialise() override;
    void clear() override;
    bool lam() const override { return lamLatched && lamEnabled; }

    CommandFaults& faults() { return commandFaults; }

    // For tests, under the crate's lock when the crate may be in use.
    bool running() const { return isRunning; }
    std::uint32_t readout() const { return ~down & 0xFFFFu; }
    std::uint32_t division() const { return divisionWord; }
    // The time of one tick at the present division; 0 while the clock is stopped.
    std::chrono::nanoseconds tick() const;
    // Ticks since the last start.
    std::uint64_t ticks() const { return elapsed; }

private:
    void start(std::uint32_t counter);

    CommandFaults commandFaults;
    std::uint32_t down = 0xFFFF;
    std::uint32_t divisionWord = STOPPED;
    bool isRunning = false;
    bool lamLatched = false;
    bool lamEnabled = false;
    std::chrono::nanoseconds phase{0};
    std::uint64_t elapsed = 0;
};

} // namespace sim
