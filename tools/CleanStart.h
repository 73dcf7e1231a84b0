#pragma once

#include "camac/Camac.h"

#include <chrono>
#include <cstdint>

// A tool killed during a move leaves a motor's driver powered and line changes latched in
// the interrupt register that nobody read; a register object starts by taking the lines
// as all low and adds the latched changes to that, so it would read them upside down.
// With the drivers off (the output register cleared) the lines fall low: once they have,
// the changes latched meanwhile are read and dropped, and all low is the truth.
class CleanStart {
public:
    // Waits, bounded, until the watched lines read low, then empties the latch. False
    // when the lines stayed up or the module did not answer.
    static bool settleLines(Camac& crate, unsigned char station, std::uint32_t watched,
                            std::chrono::milliseconds bound);
};
