// Dual gate configuration texts of any content: the value's text is well formed and
// reads back to the same inputs and inversions (inversions of unselected inputs, which
// "9" makes, have no text).
#include "io/DualGate.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::uint16_t value = Logic::DualGate::str2bit(text);
    const std::string back = Logic::DualGate::bit2str(value);
    const unsigned selected = value & 0xFFu;
    if (Logic::DualGate::str2bit(back) != (value & (selected | selected << 8)))
        std::abort();
    if (back.empty() || back.size() > 16 || back.find_first_not_of("N12345678") != std::string::npos)
        if (back != "0")
            std::abort();
    return 0;
}
