#pragma once

#include "rawdata/GridSeries.h"
#include "rawdata/KAVELRawData.h"
#include "rawdata/ScanPeak.h"
#include "rawdata/ScanSeries.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// PNG plots through gnuplot: a scan's counts against its motor with the fitted curve and
// its centre and width drawn and written on it, or a snapshot's spectra against channel.
class RawDataPlot {
public:
    int width = 800;
    int height = 500;
    std::string title;

    // peak null: the scan has no peak to show, and note says why.
    bool scan(const ScanSeries& series, const ScanPeak* peak, const std::string& note, const std::string& out,
              std::string& cause) const;
    bool spectra(const KAVELRawData& model, const std::string& out, std::string& cause) const;
    // A grid as a heat map: x and y the two motors, colour the counts.
    bool grid(const GridSeries& series, const std::string& out, std::string& cause) const;
    // An image of counts, one row per label (bottom up) over 1024 positions; log: a
    // logarithmic colour scale, on which empty cells stay blank.
    bool image(const std::vector<std::pair<std::string, std::array<std::uint64_t, 1024>>>& rows, bool log,
               const std::string& out, std::string& cause) const;

    // Text as a gnuplot string literal.
    static std::string quoted(const std::string& text);

private:
    std::string preamble(const std::string& out) const;
    static bool run(const std::string& script, const std::string& out, std::string& cause);
    static std::string partial(const std::string& out);
};
