/*
 * Implements the constant-rotation store: each rotation pulse ends the rotation begun by the
 * previous pulse and bins the events buffered during it. The three event buffers are sized once
 * from bufferSize; spectra is allocated only when the bin count and rotation cell are accepted,
 * and otherwise rotationIndex stays -1 so no pulse is acted upon and store_neutron keeps waiting.
 * clear returns to waiting, where the next pulse only starts timing.
 */
#include "mesy/ViveRERCWConstRotation.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <utility>

namespace Mesy {

ViveRERCWConstRotation::ViveRERCWConstRotation(const ActiveTable& active, const SourceTable& sources,
                                               const CellTable& cells,
                                               const std::vector<std::array<int, 2>>& discriminators, int binCount,
                                               std::array<int, 2> rotationCell, std::string name, int bufferSize)
    : ViveRERFixedDiscriminators(active, sources, cells, discriminators, std::move(name)),
      tubes(static_cast<std::size_t>(std::max(bufferSize, 0))),
      positions(static_cast<std::size_t>(std::max(bufferSize, 0))),
      offsets(static_cast<std::size_t>(std::max(bufferSize, 0))), bins(binCount)
{
    if (bins < 1) {
        std::cerr << "ERROR (ViveRERCWConstRotation::ViveRERCWConstRotation): the number of bins (" << bins
                  << ") should be at least 1!" << std::endl;
        return;
    }
    // -1 for an unknown module, a cell outside 0..7, or a cell without a trigger source.
    const int index = GetTriggerIndex(rotationCell[0], rotationCell[1]);
    if (index < 0) {
        std::cerr << "ERROR (ViveRERCWConstRotation::ViveRERCWConstRotation): the cell in mcpd no. " << rotationCell[0]
                  << " and cell no. " << rotationCell[1] << " does not have got a registered event!" << std::endl;
        return;
    }
    rotationIndex = index;
    // Example: 2 active tubes and 10 bins give 2*10*1024 = 20480 counts.
    spectra.assign(static_cast<std::size_t>(activeCount) * bins * CHANNELS, 0);
}

void ViveRERCWConstRotation::check_event_and_store(int index, TRIGGER_SRC, unsigned int, unsigned long time)
{
    if (rotationIndex < 0 || index != rotationIndex)
        return;
    // The first pulse only sets the reference time; nothing was buffered before it.
    if (waiting)
        waiting = false;
    else
        discretize_buffer(time);
    // Each pulse starts the next rotation, against which store_neutron measures offsets.
    referenceTime = time;
}

void ViveRERCWConstRotation::discretize_buffer(unsigned long time)
{
    // The rotation length split into bins: pulses 1000 ticks apart with 10 bins give 100 ticks per
    // bin.
    const double slice = static_cast<double>(time - referenceTime) / bins;
    // Two pulses at one time leave nothing to bin by.
    if (spectra.empty() || !(slice > 0)) {
        // Without spectra the discarded events are not counted as dropped.
        overflow += static_cast<std::uint64_t>(spectra.empty() ? 0 : buffered);
        buffered = 0;
        return;
    }
    for (int i = 0; i < buffered; ++i) {
        // Truncated and taken modulo 2^32 before the bins; a late event (offset
        // wrapped round) must not overflow the conversion.
        const double q = std::fmod(std::trunc(static_cast<double>(offsets[i]) / slice), 4294967296.0);
        const auto bin = static_cast<std::uint32_t>(q) % static_cast<std::uint32_t>(bins);
        ++spectra[(static_cast<std::size_t>(tubes[i]) * bins + bin) * CHANNELS + positions[i]];
    }
    buffered = 0;
}

void ViveRERCWConstRotation::clear()
{
    // Every count, the buffer, the dropped count and the reference time restart, and waiting makes
    // the next pulse only set the reference again.
    std::fill(spectra.begin(), spectra.end(), 0);
    buffered = 0;
    waiting = true;
    referenceTime = 0;
    overflow = 0;
}

} // namespace Mesy
