/*
 * Counts and reads back per-tube position and amplitude spectra, kept in two flat arrays where
 * tube t's 1024 channels start at t*1024 in each.
 */
#include "mesy/TubeHistograms.h"

#include <algorithm>

namespace Mesy {

TubeHistograms::TubeHistograms(std::uint32_t tubeCount)
    : tubes(tubeCount), positions(static_cast<std::size_t>(tubeCount) * CHANNELS),
      amplitudes(static_cast<std::size_t>(tubeCount) * CHANNELS)
{
}

void TubeHistograms::clear()
{
    std::fill(positions.begin(), positions.end(), 0);
    std::fill(amplitudes.begin(), amplitudes.end(), 0);
}

bool TubeHistograms::copy(unsigned int* out, int tube) const
{
    if (tube == -1) {
        // std::copy returns the end of what it wrote, so the amplitude spectra follow all position
        // spectra: with 3 tubes they start at out+3072.
        out = std::copy(positions.begin(), positions.end(), out);
        std::copy(amplitudes.begin(), amplitudes.end(), out);
        return true;
    }
    if (tube < 0 || tube >= static_cast<int>(tubes))
        return false;
    out = std::copy_n(position(tube), CHANNELS, out);
    std::copy_n(amplitude(tube), CHANNELS, out);
    return true;
}

} // namespace Mesy
