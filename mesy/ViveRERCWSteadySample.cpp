/*
 * Implements the steady-sample store. The constructor sizes one flat 1024 x 1024 count matrix per
 * active tube. Destruction writes the raw files when the store has a name, and reset zeroes the
 * matrix and clears the spectra for a new acquisition.
 */
#include "mesy/ViveRERCWSteadySample.h"

#include <algorithm>
#include <utility>

namespace Mesy {

ViveRERCWSteadySample::ViveRERCWSteadySample(const ActiveTable& active, const SourceTable& sources,
                                             const CellTable& cells,
                                             const std::vector<std::array<int, 2>>& discriminators, std::string name)
    : ViveRERFixedDiscriminators(active, sources, cells, discriminators, std::move(name)),
      matrix(static_cast<std::size_t>(activeCount) * CHANNELS * CHANNELS), spectra(activeCount)
{
}

ViveRERCWSteadySample::~ViveRERCWSteadySample()
{
    if (!name.empty())
        write_raw();
}

void ViveRERCWSteadySample::write_rawfile(int tube, std::ofstream& file)
{
    if (tube < 0 || tube >= static_cast<int>(activeCount))
        return;
    file << "#down: position, left: amplitudes" << std::endl;
    // Tube t's matrix starts at t * 1024 * 1024, so tube 2 starts at 2097152. It is written as
    // 1024 lines of 1024 counts, one line per position.
    write_lines(file, &matrix[static_cast<std::size_t>(tube) * CHANNELS * CHANNELS], CHANNELS);
}

void ViveRERCWSteadySample::reset()
{
    std::fill(matrix.begin(), matrix.end(), 0);
    spectra.clear();
}

} // namespace Mesy
