#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace sim {

// What the tubes behind one MCPD see: cells of (tube, position, amplitude), each with a
// whole-number count. Drawn at random the counts are relative weights; streamed exactly,
// each cell gives exactly its count of events. Tube = 8 × MPSD + channel.
class McpdImage {
public:
    static constexpr unsigned TUBES = 64;
    static constexpr unsigned CHANNELS = 1024; // positions and amplitudes

    struct Cell {
        std::uint16_t tube;
        std::uint16_t position;
        std::uint16_t amplitude;
        std::uint64_t count;
    };

    McpdImage() = default;
    // Cells outside the tube, position or amplitude range are left out.
    explicit McpdImage(std::vector<Cell> cells);

    // The built-in image: a few diffraction lines on the eight tubes of MPSD 0 over a
    // flat background, three amplitudes per position.
    static McpdImage standard();

    // Lines "tube position amplitude count"; '#' starts a comment. False with the reason
    // and the line number in error.
    static bool parse(std::istream& in, McpdImage& image, std::string& error);
    static bool load(const std::string& path, McpdImage& image, std::string& error);

    const std::vector<Cell>& cells() const { return content; }
    std::uint64_t total() const { return sum; }

private:
    std::vector<Cell> content;
    std::uint64_t sum = 0;
};

} // namespace sim
