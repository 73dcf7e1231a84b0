// The Harwell counter's code word from arbitrary configuration or command text: it
// keeps to the nine control bits and reads back as the text it gives.
#include "scaler/HarwellCounter.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const unsigned short word = Scaler::HarwellCounter::str2code(text);
    if (word & ~Scaler::HarwellCounter::CONTROL_BITS)
        std::abort();
    if (Scaler::HarwellCounter::str2code(Scaler::HarwellCounter::code2str(word)) != word)
        std::abort();
    return 0;
}
