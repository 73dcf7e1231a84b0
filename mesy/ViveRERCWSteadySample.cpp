#include "mesy/ViveRERCWSteadySample.h"

#include <algorithm>
#include <utility>

namespace Mesy {

ViveRERCWSteadySample::ViveRERCWSteadySample(const ActiveTable& active, const SourceTable& sources,
                                             const CellTable& cells,
                                             const std::vector<std::array<int, 2>>& discriminators, std::string name)
    : ViveRERFixedDiscriminators(active, sources, cells, discriminators, std::move(name)),
      matrix(static_cast<std::size_t>(activeCount) * CHANNELS * CHANNELS),
      amplitudes(static_cast<std::size_t>(activeCount) * CHANNELS),
      positions(static_cast<std::size_t>(activeCount) * CHANNELS)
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
    write_lines(file, &matrix[static_cast<std::size_t>(tube) * CHANNELS * CHANNELS], CHANNELS);
}

void ViveRERCWSteadySample::reset()
{
    std::fill(matrix.begin(), matrix.end(), 0);
    std::fill(amplitudes.begin(), amplitudes.end(), 0);
    std::fill(positions.begin(), positions.end(), 0);
}

bool ViveRERCWSteadySample::GetRecordedData(unsigned int* out, int tube)
{
    if (tube == -1) {
        out = std::copy(positions.begin(), positions.end(), out);
        std::copy(amplitudes.begin(), amplitudes.end(), out);
        return true;
    }
    if (tube < 0 || tube >= static_cast<int>(activeCount))
        return false;
    const auto first = static_cast<std::ptrdiff_t>(tube) * CHANNELS;
    out = std::copy(positions.begin() + first, positions.begin() + first + CHANNELS, out);
    std::copy(amplitudes.begin() + first, amplitudes.begin() + first + CHANNELS, out);
    return true;
}

std::vector<std::uint32_t> ViveRERCWSteadySample::GetDatasetDimensions()
{
    return {activeCount, 2, CHANNELS};
}

} // namespace Mesy
