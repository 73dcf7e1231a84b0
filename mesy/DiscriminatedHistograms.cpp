/*
 * Keeps a position and an amplitude spectrum for each active tube on top of
 * ViveRERFixedDiscriminators, and writes them out on destruction when the instance has a name.
 */
#include "mesy/DiscriminatedHistograms.h"

#include <utility>

namespace Mesy {

DiscriminatedHistograms::DiscriminatedHistograms(const ActiveTable& active, const SourceTable& sources,
                                                 const CellTable& cells,
                                                 const std::vector<std::array<int, 2>>& discriminators,
                                                 std::string name)
    : ViveRERFixedDiscriminators(active, sources, cells, discriminators, std::move(name)), spectra(activeCount)
{
}

DiscriminatedHistograms::~DiscriminatedHistograms()
{
    // An empty name means nothing is written.
    if (!name.empty())
        write_raw();
}

void DiscriminatedHistograms::write_rawfile(int tube, std::ofstream& file)
{
    // Tube numbers outside 0 to activeCount - 1 write nothing to the file.
    if (tube < 0 || tube >= static_cast<int>(activeCount))
        return;
    // The two write_lines calls below follow the order this heading gives: position, then
    // amplitude.
    file << "#down: position spectrum, amplitude spectrum" << std::endl;
    write_lines(file, spectra.position(tube), 1);
    write_lines(file, spectra.amplitude(tube), 1);
}

} // namespace Mesy
