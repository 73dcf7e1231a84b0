/*
 * Asks the encoder callback about the addressed subaddress on every command, so the display can
 * connect only to a wired one and reads stay live.
 */
#include "sim/EncoderReadoutModel.h"

namespace sim {

EncoderReadoutModel::EncoderReadoutModel(Encoders encoders) : encoders(std::move(encoders)) {}

CamacAnswer EncoderReadoutModel::command(unsigned a, unsigned f, std::uint32_t)
{
    const auto wired = encoders ? encoders(a) : std::nullopt;
    switch (f) {
    case 0:
        // F0 always gives X, but data and Q come only from the connected, wired subaddress.
        if (wired && display == int(a))
            return {true, true, *wired & 0xFFFFFF};
        return {true, false, 0};
    case 24:
        if (a != 0)
            break;
        display = NONE;
        return {true, true, 0};
    case 26:
        if (!wired)
            break;
        display = int(a);
        return {true, true, 0};
    default:
        break;
    }
    return {}; // no such command in this module: no X
}

void EncoderReadoutModel::initialise()
{
    display = NONE;
}

std::optional<unsigned> EncoderReadoutModel::connected() const
{
    const int shown = display;
    if (shown == NONE)
        return std::nullopt;
    return unsigned(shown);
}

} // namespace sim
