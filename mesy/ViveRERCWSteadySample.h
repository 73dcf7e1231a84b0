#pragma once

#include "mesy/TubeHistograms.h"
#include "mesy/ViveRERFixedDiscriminators.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Mesy {

// A steady sample: per active tube a position x amplitude matrix and an amplitude
// spectrum of every neutron event, and a position spectrum of the events inside the
// tube's window. With a name, destruction writes one raw file per tube.
class ViveRERCWSteadySample : public ViveRERFixedDiscriminators {
public:
    ViveRERCWSteadySample(const ActiveTable& active, const SourceTable& sources, const CellTable& cells,
                          const std::vector<std::array<int, 2>>& discriminators, std::string name);
    ~ViveRERCWSteadySample() override;

    // The fixed-discriminator routing, with the stores below called directly.
    void check_neutron_and_store(int tube, int amplitude, int position, unsigned long time) final
    {
        route(*this, tube, amplitude, position, time);
    }
    void store_neutron(int tube, int amplitude, int position, unsigned long) final
    {
        count(tube, amplitude, position);
        spectra.countPosition(tube, position);
    }
    void store_neutron_out_of_discriminator(int tube, int amplitude, int position, unsigned long) final
    {
        count(tube, amplitude, position);
    }

    // The matrix of tube: line r holds the counts of position r by amplitude.
    void write_rawfile(int tube, std::ofstream& file) override;
    void reset() override;
    // tube -1: all position spectra, then all amplitude spectra; else the tube's
    // position spectrum and amplitude spectrum (2 x 1024 counts).
    bool GetRecordedData(unsigned int* out, int tube) override { return spectra.copy(out, tube); }
    std::vector<std::uint32_t> GetDatasetDimensions() override { return spectra.dimensions(); }

    std::uint32_t matrixCount(int tube, int position, int amplitude) const
    {
        return matrix[(static_cast<std::size_t>(tube) * CHANNELS + position) * CHANNELS + amplitude];
    }

private:
    void count(int tube, int amplitude, int position)
    {
        ++matrix[(static_cast<std::size_t>(tube) * CHANNELS + position) * CHANNELS + amplitude];
        spectra.countAmplitude(tube, amplitude);
    }

    std::vector<std::uint32_t> matrix;
    TubeHistograms spectra;
};

} // namespace Mesy
