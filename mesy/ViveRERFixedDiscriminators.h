#pragma once

#include "mesy/ViveRER.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace Mesy {

// An event store that sorts neutron events by an amplitude window per active tube:
// inside [low, high] to store_neutron, outside to store_neutron_out_of_discriminator.
class ViveRERFixedDiscriminators : public ViveRER {
public:
    static constexpr int CHANNELS = 1024;

    // One window per active tube, in tube-index order.
    ViveRERFixedDiscriminators(const ActiveTable& active, const SourceTable& sources, const CellTable& cells,
                               const std::vector<std::array<int, 2>>& discriminators, std::string name);

    void check_neutron_and_store(int tube, int amplitude, int position, unsigned long time) override
    {
        route(*this, tube, amplitude, position, time);
    }
    virtual void store_neutron(int tube, int amplitude, int position, unsigned long time) = 0;
    virtual void store_neutron_out_of_discriminator(int tube, int amplitude, int position, unsigned long time);

    void ModifyDiscriminator(int module, int mpsd, int channel, int low, int high);
    const std::vector<std::array<int, 2>>& GetDiscriminators() const { return discriminators; }

protected:
    // Amplitudes and positions outside 0..1023, and tubes that are no dense tube
    // index, are dropped: nothing may index beyond a histogram. A store whose two
    // store operations are final routes through here with them called directly.
    template <class Store> void route(Store& store, int tube, int amplitude, int position, unsigned long time)
    {
        if (tube < 0 || tube >= static_cast<int>(activeCount) || static_cast<unsigned>(amplitude) >= CHANNELS ||
            static_cast<unsigned>(position) >= CHANNELS)
            return;
        // A tube left without a window has no inside.
        if (static_cast<std::size_t>(tube) < discriminators.size() && discriminators[tube][0] <= amplitude &&
            amplitude <= discriminators[tube][1])
            store.store_neutron(tube, amplitude, position, time);
        else
            store.store_neutron_out_of_discriminator(tube, amplitude, position, time);
    }
    // The raw file lines of a histogram: lines x 1024 counts, each after one space,
    // each line ended and flushed.
    static void write_lines(std::ofstream& file, const std::uint32_t* counts, int lines);

    std::vector<std::array<int, 2>> discriminators;
};

} // namespace Mesy
