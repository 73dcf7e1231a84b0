/*
 * Holds a detector image as a list of cells plus a running total. The image can be built directly,
 * from a built-in pattern of Gaussian peaks, or from text read line by line. Every route ends in
 * the constructor, which skips out-of-range cells and sums the rest, so cells() and total() agree.
 */
#include "sim/McpdImage.h"

#include <cmath>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

// A count above this is surely a typing error, and the sum stays far from overflow.
constexpr std::uint64_t LARGEST_COUNT = 1'000'000'000'000;

} // namespace

McpdImage::McpdImage(std::vector<Cell> cells)
{
    for (const Cell& cell : cells) {
        if (cell.tube >= TUBES || cell.position >= CHANNELS || cell.amplitude >= CHANNELS || cell.count > LARGEST_COUNT)
            continue;
        content.push_back(cell);
        // Duplicate cells stay as separate entries, and each adds to the sum.
        sum += cell.count;
    }
}

McpdImage McpdImage::standard()
{
    std::vector<Cell> cells;
    // Peak centres in position channels; each shifts by 6 per tube, so tube 3's first peak sits at
    // 198.
    const double lines[] = {180, 420, 610, 850};
    for (std::uint16_t tube = 0; tube < 8; ++tube) {
        // Only every eighth position is filled, which gives 128 positions per tube.
        for (std::uint16_t position = 0; position < CHANNELS; position += 8) {
            double weight = 2;
            for (double line : lines) {
                const double d = position - (line + 6 * tube);
                // Gaussian of height 60 and sigma 15 over a background of 2. For example, position
                // 184 on tube 0 is 4 from 180, giving 2 + 60·exp(-16/450) ≈ 59.9, which truncates
                // to 59.
                weight += 60 * std::exp(-d * d / (2 * 15 * 15));
            }
            const auto count = static_cast<std::uint64_t>(weight);
            cells.push_back({tube, position, 384, count});
            // The middle amplitude gets three times the side ones, so each position adds 5 × count
            // to the total.
            cells.push_back({tube, position, 512, 3 * count});
            cells.push_back({tube, position, 640, count});
        }
    }
    return McpdImage(std::move(cells));
}

bool McpdImage::parse(std::istream& in, McpdImage& image, std::string& error)
{
    std::vector<Cell> cells;
    std::string line;
    // number counts every physical line, blank and comment lines included, so a reported line
    // matches the file.
    for (int number = 1; std::getline(in, line); ++number) {
        // Drops everything from '#' on; with no '#', npos keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        // Read as signed long long, so negative input is caught by the range check instead of
        // wrapping.
        long long tube = 0, position = 0, amplitude = 0, count = 0;
        std::string rest;
        if (!(fields >> tube)) {
            // A line without a leading number is accepted only if nothing but whitespace remains
            // after the comment is removed.
            if (line.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            error = "line " + std::to_string(number) + ": expects tube position amplitude count";
            return false;
        }
        // If reading a fifth token succeeds, the line has too many fields and is rejected.
        if (!(fields >> position >> amplitude >> count) || (fields >> rest)) {
            error = "line " + std::to_string(number) + ": expects tube position amplitude count";
            return false;
        }
        if (tube < 0 || tube >= TUBES || position < 0 || position >= CHANNELS || amplitude < 0 ||
            amplitude >= CHANNELS || count < 0 || static_cast<std::uint64_t>(count) > LARGEST_COUNT) {
            error = "line " + std::to_string(number) +
                    ": tube 0..63, position and amplitude 0..1023, count 0..1000000000000";
            return false;
        }
        cells.push_back({static_cast<std::uint16_t>(tube), static_cast<std::uint16_t>(position),
                         static_cast<std::uint16_t>(amplitude), static_cast<std::uint64_t>(count)});
    }
    // image is replaced only after all input has parsed, so on failure the caller's image keeps
    // its old content.
    image = McpdImage(std::move(cells));
    return true;
}

bool McpdImage::load(const std::string& path, McpdImage& image, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    if (!parse(in, image, error)) {
        // parse's message already holds the line number; the path is put in front of it.
        error = path + ": " + error;
        return false;
    }
    return true;
}

} // namespace sim
