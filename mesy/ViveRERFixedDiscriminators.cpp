/*
 * Implements the discriminator windows. The constructor only reports, on stderr, a window list
 * whose length differs from the active tube count. ModifyDiscriminator replaces one tube's window
 * given by module, mpsd and channel, and write_lines prints histogram rows for the raw files of
 * subclasses.
 */
#include "mesy/ViveRERFixedDiscriminators.h"

#include <algorithm>
#include <iostream>
#include <utility>

namespace Mesy {

ViveRERFixedDiscriminators::ViveRERFixedDiscriminators(const ActiveTable& active, const SourceTable& sources,
                                                       const CellTable& cells,
                                                       const std::vector<std::array<int, 2>>& windows, std::string name)
    : ViveRER(active, sources, cells, std::move(name)), discriminators(windows)
{
    // A mismatch is reported but the list is kept as given; route then treats tubes past its end
    // as having no window.
    if (discriminators.size() != activeCount)
        std::cerr << "ERROR (ViveRERFixedDiscriminators::ViveRERFixedDiscriminators): the size of discriminator "
                     "array ("
                  << discriminators.size() << ") does not correspond to the number of active detector tubes ("
                  << activeCount << ")!" << std::endl;
}

// The default does nothing with events outside the window; subclasses that count them override it.
void ViveRERFixedDiscriminators::store_neutron_out_of_discriminator(int, int, int, unsigned long) {}

void ViveRERFixedDiscriminators::ModifyDiscriminator(int module, int mpsd, int channel, int low, int high)
{
    const char* const where = "ERROR (ViveRERFixedDiscriminators::ModifyDiscriminator): The current ";
    if (module < 0 || module > GetModuleCount() - 1) {
        std::cerr << where << "mcpd_id (" << module << ") is out from valid range (0.." << GetModuleCount() - 1 << ")!"
                  << std::endl;
        return;
    }
    if (mpsd < 0 || mpsd > 7) {
        std::cerr << where << "mpsd_no (" << mpsd << ") is out from valid range (0..7)!" << std::endl;
        return;
    }
    if (channel < 0 || channel > 7) {
        std::cerr << where << "tube_no (" << channel << ") is out from valid range (0..7)!" << std::endl;
        return;
    }
    // Each bound is checked on its own, so a reversed pair is accepted and reordered below.
    if (low < 0 || low > 1023 || high < 0 || high > 1023) {
        std::cerr << where << "low (" << low << ") or high (" << high << ") is out from valid range (0..1023)!"
                  << std::endl;
        return;
    }
    // Eight channels per mpsd fill the module's row, so mpsd 2 channel 3 gives column 19; a
    // negative entry leaves the windows unchanged.
    const int tube = tubeIndex[module][8 * mpsd + channel];
    if (tube >= 0 && static_cast<std::size_t>(tube) < discriminators.size())
        discriminators[tube] = {std::min(low, high), std::max(low, high)};
}

void ViveRERFixedDiscriminators::write_lines(std::ofstream& file, const std::uint32_t* counts, int lines)
{
    for (int line = 0; line < lines; ++line) {
        // counts keeps advancing across lines, so the rows must lie one after another in row
        // order.
        for (int c = 0; c < CHANNELS; ++c)
            file << ' ' << *counts++;
        file << std::endl;
    }
}

} // namespace Mesy
