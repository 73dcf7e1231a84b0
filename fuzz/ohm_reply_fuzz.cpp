// The logger's reply parsers over arbitrary reply texts.
#include "thermo/OHM.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

// A text taken as an acknowledgement must begin with '&' followed by a carriage return.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    const int count = static_cast<int>(size);
    const std::string text(reinterpret_cast<const char*>(data), size);

    if (OHM::isAcknowledgement(bytes, count) && (size < 2 || data[0] != '&' || data[1] != '\r'))
        std::abort();
    // For each prefix length, a non-empty stripped text must be the input after the prefix without
    // its last byte: prefix 2 on 10 bytes must give the 7 bytes from offset 2.
    for (int prefix : {0, 2, 6, 11, 16}) {
        const std::string s = OHM::strip(bytes, count, prefix);
        if (!s.empty() && (static_cast<int>(s.size()) != count - prefix - 1 || text.compare(prefix, s.size(), s) != 0))
            std::abort();
    }
    bool v0 = false, v1 = false;
    double t0 = 0, t1 = 0;
    const bool ok = OHM::parseTemperatures(text, v0, v1, t0, t1);
    // A value flagged valid must be finite, and a failed parse of fewer than 24 bytes must flag
    // neither value.
    if ((v0 && !std::isfinite(t0)) || (v1 && !std::isfinite(t1)) || (!ok && size < 24 && (v0 || v1)))
        std::abort();
    int value = 0;
    // An accepted number must lie in 0 to 9999.
    if (OHM::parseNumber(text, 1, 4, value) && (value < 0 || value > 9999))
        std::abort();
    return 0;
}
