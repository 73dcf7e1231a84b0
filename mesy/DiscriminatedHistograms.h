#pragma once

#include "mesy/TubeHistograms.h"
#include "mesy/ViveRERFixedDiscriminators.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Mesy {

// The light-weight fixed-discriminator store: per active tube the position spectrum
// of the events inside the window and the amplitude spectrum of all events, without
// the steady sample's matrix. With a name, destruction writes one raw file per tube:
// its two spectra as two lines.
class DiscriminatedHistograms : public ViveRERFixedDiscriminators {
public:
    DiscriminatedHistograms(const ActiveTable& active, const SourceTable& sources, const CellTable& cells,
                            const std::vector<std::array<int, 2>>& discriminators, std::string name);
    ~DiscriminatedHistograms() override;

    void store_neutron(int tube, int amplitude, int position, unsigned long) override
    {
        spectra.countAmplitude(tube, amplitude);
        spectra.countPosition(tube, position);
    }
    void store_neutron_out_of_discriminator(int tube, int amplitude, int, unsigned long) override
    {
        spectra.countAmplitude(tube, amplitude);
    }

    void write_rawfile(int tube, std::ofstream& file) override;
    void reset() override { spectra.clear(); }
    // As the steady sample: position spectra, then amplitude spectra.
    bool GetRecordedData(unsigned int* out, int tube) override { return spectra.copy(out, tube); }
    std::vector<std::uint32_t> GetDatasetDimensions() override { return spectra.dimensions(); }

private:
    TubeHistograms spectra;
};

} // namespace Mesy
