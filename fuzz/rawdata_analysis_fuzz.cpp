// Raw data files of any content through the analysis: the runs and the lines left out,
// the summary, the choice of a scan series and the peak must neither crash nor hang on
// whatever the reader makes.
#include "rawdata/RawDataFile.h"
#include "rawdata/RawDataSummary.h"
#include "rawdata/ScanPeak.h"
#include "rawdata/ScanSeries.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char SINGLE_OPENING[] =
    "# KAVEL RAW datafile version 1 SINGLE\n# Sample: s\n"
    "# Setup information (M-monochromator, S-sample, D-detector): \n"
    "# \tMS collimator: \n# \tMS slits: \n# \tS environment: \n# \tS holder: \n# \tSD slits: \n# \tD position: \n"
    "# Number of stationary motors: 0\n"
    "Monitor [Counts,Time-sec] MTilt [pulse] MRotate [pulse]  start_date(LOCAL) end_date(LOCAL)\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input = size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), size);
    for (const std::string& text : {input, SINGLE_OPENING + input, SINGLE_OPENING + input + SINGLE_OPENING + input}) {
        std::istringstream in(text);
        const std::vector<RawDataFile> runs = RawDataFile::readRuns(in, "fuzz.dat");
        RawDataSummary::text(runs);
        for (const RawDataFile& file : runs) {
            ScanSeries series;
            std::string cause;
            if (series.select(file.model, "", "", cause)) {
                ScanPeak peak;
                peak.analyse(series.positions, series.counts, cause);
            }
        }
    }
    return 0;
}
