#pragma once

#include "mesy/ViveRERFixedDiscriminators.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Mesy {

// A sample turning at constant speed: the in-window neutron events between two
// rotation pulses are buffered and, when the next pulse arrives, counted per tube
// into bins equal slices of that rotation by position. Events before the first pulse
// are not kept; events beyond the buffer's size are dropped and counted.
class ViveRERCWConstRotation : public ViveRERFixedDiscriminators {
public:
    // rotationCell: module and input cell of the rotation pulse.
    ViveRERCWConstRotation(const ActiveTable& active, const SourceTable& sources, const CellTable& cells,
                           const std::vector<std::array<int, 2>>& discriminators, int bins,
                           std::array<int, 2> rotationCell, std::string name, int bufferSize);

    void store_neutron(int tube, int, int position, unsigned long time) override
    {
        if (waiting)
            return;
        if (buffered >= static_cast<int>(offsets.size())) {
            ++overflow;
            return;
        }
        tubes[buffered] = tube;
        positions[buffered] = position;
        offsets[buffered] = time - referenceTime;
        ++buffered;
    }
    void check_event_and_store(int index, TRIGGER_SRC source, unsigned int data, unsigned long time) override;
    void discretize_buffer(unsigned long time);

    int GetBins() const { return bins; }
    int GetBuffered() const { return buffered; }
    // In-window events dropped: the buffer was full, or the rotation too short to bin.
    std::uint64_t GetDroppedEvents() const { return overflow; }
    std::uint32_t rotationCount(int tube, int bin, int position) const
    {
        return spectra[(static_cast<std::size_t>(tube) * bins + bin) * CHANNELS + position];
    }

protected:
    // Clears the spectra and the buffer and waits for a first pulse again.
    void clear();

    // [tube][bin][position]; empty when the set-up was refused.
    std::vector<std::uint32_t> spectra;
    std::vector<int> tubes;
    std::vector<int> positions;
    std::vector<std::uint64_t> offsets;
    int bins;
    int buffered = 0;
    int rotationIndex = -1;
    std::uint64_t referenceTime = 0;
    bool waiting = true;
    std::uint64_t overflow = 0;
};

} // namespace Mesy
