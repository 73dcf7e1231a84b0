/*
 * Serves recorded rotation spectra: spectra holds activeCount tube blocks of bins × CHANNELS
 * counts, stored tube after tube. write_rawfile and GetRecordedData find a tube's block at offset
 * tube × bins × CHANNELS. The destructor writes the raw file when a name is set.
 */
#include "mesy/RotationHistograms.h"

#include <algorithm>

namespace Mesy {

RotationHistograms::~RotationHistograms()
{
    if (!name.empty())
        write_raw();
}

void RotationHistograms::write_rawfile(int tube, std::ofstream& file)
{
    // An out-of-range tube or empty spectra writes nothing, not even the header line.
    if (tube < 0 || tube >= static_cast<int>(activeCount) || spectra.empty())
        return;
    file << "#down: rotation bin, left: position" << std::endl;
    write_lines(file, &spectra[static_cast<std::size_t>(tube) * bins * CHANNELS], bins);
}

bool RotationHistograms::GetRecordedData(unsigned int* out, int tube)
{
    if (spectra.empty())
        return false;
    // With tube -1, every tube is copied, so out must hold all of spectra.
    if (tube == -1) {
        std::copy(spectra.begin(), spectra.end(), out);
        return true;
    }
    if (tube < 0 || tube >= static_cast<int>(activeCount))
        return false;
    const auto size = static_cast<std::ptrdiff_t>(bins) * CHANNELS;
    std::copy(spectra.begin() + tube * size, spectra.begin() + (tube + 1) * size, out);
    return true;
}

std::vector<std::uint32_t> RotationHistograms::GetDatasetDimensions()
{
    // bins below 1 is reported as 0.
    return {activeCount, static_cast<std::uint32_t>(bins < 1 ? 0 : bins), CHANNELS};
}

} // namespace Mesy
