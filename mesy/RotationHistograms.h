#pragma once

#include "mesy/ViveRERCWConstRotation.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Mesy {

// The constant-rotation store as an acquisition uses it: its spectra read back by
// tube and, with a name, written on destruction as one raw file per tube, one line
// per rotation bin.
class RotationHistograms : public ViveRERCWConstRotation {
public:
    using ViveRERCWConstRotation::ViveRERCWConstRotation;
    ~RotationHistograms() override;

    void write_rawfile(int tube, std::ofstream& file) override;
    void reset() override { clear(); }
    // tube -1: the spectra of all tubes; else bins x 1024 counts of that tube.
    bool GetRecordedData(unsigned int* out, int tube) override;
    std::vector<std::uint32_t> GetDatasetDimensions() override;
};

} // namespace Mesy
