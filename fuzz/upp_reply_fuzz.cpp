// The pyrometer's reply parsers over arbitrary reply characters.
#include "thermo/UPP.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The parsers read fixed-length fields: give them at least the longest one.
    std::vector<unsigned char> reply(data, data + size);
    // Padding uses the character '0', so short inputs still reach every field.
    if (reply.size() < 16)
        reply.resize(16, '0');
    const unsigned char* r = reply.data();

    UPP::Params p{};
    if (UPP::parseParams(r, p)) {
        // Accepted parameters need character 10 to be '0', a response time of 0 to 9, an address
        // of 0 to 99 and an emissivity above 0 and at most 1.
        if (r[10] != '0' || p.responseTime < 0 || p.responseTime > 9 || p.address < 0 || p.address > 99 ||
            !(p.emissivity > 0.0 && p.emissivity <= 1.0))
            std::abort();
    }
    const double measured = UPP::parseMeasuredValue(r);
    // A measured value is -1, NO_MEASUREMENT or within 0 to 9999.9.
    if (!(measured == -1.0 || measured == UPP::NO_MEASUREMENT || (measured >= 0.0 && measured <= 9999.9)))
        std::abort();
    double a = 0, b = 0;
    // Each temperature of an accepted reply is NO_VALUE or within 0 to 9999.9.
    if (UPP::parseTemperatures(r, a, b, true) && !((a == Thermometer::NO_VALUE || (a >= 0 && a <= 9999.9)) &&
                                                   (b == Thermometer::NO_VALUE || (b >= 0 && b <= 9999.9))))
        std::abort();
    // Both modes of from return -1 or more for every count; in the true mode a value of up to 8
    // characters must be written back by to as the same characters.
    for (int count = 0; count <= 16; ++count) {
        const int d = UPP::from(r, count, true), h = UPP::from(r, count, false);
        if (d < -1 || h < -1)
            std::abort();
        if (d >= 0 && count <= 8) {
            unsigned char back[16];
            UPP::to(d, back, count, true);
            for (int i = 0; i < count; ++i)
                if (back[i] != r[i])
                    std::abort();
        }
    }
    (void)UPP::isNegative(r);
    (void)UPP::tostr(r, static_cast<int>(size < 16 ? size : 16));
    return 0;
}
