#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Mesy {

// Per tube a position spectrum and an amplitude spectrum of 1024 counts each, read
// back position spectra first.
class TubeHistograms {
public:
    static constexpr int CHANNELS = 1024;

    explicit TubeHistograms(std::uint32_t tubes);

    void countPosition(int tube, int position) { ++positions[static_cast<std::size_t>(tube) * CHANNELS + position]; }
    void countAmplitude(int tube, int amplitude)
    {
        ++amplitudes[static_cast<std::size_t>(tube) * CHANNELS + amplitude];
    }

    void clear();
    // tube -1: all position spectra, then all amplitude spectra; else the tube's
    // position spectrum and amplitude spectrum (2 x 1024 counts). Any other tube: false,
    // out untouched.
    bool copy(unsigned int* out, int tube) const;
    // Tubes, 2, 1024.
    std::vector<std::uint32_t> dimensions() const { return {tubes, 2, CHANNELS}; }

    const std::uint32_t* position(int tube) const { return &positions[static_cast<std::size_t>(tube) * CHANNELS]; }
    const std::uint32_t* amplitude(int tube) const { return &amplitudes[static_cast<std::size_t>(tube) * CHANNELS]; }

private:
    std::uint32_t tubes;
    std::vector<std::uint32_t> positions;
    std::vector<std::uint32_t> amplitudes;
};

} // namespace Mesy
