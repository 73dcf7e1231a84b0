// Raw data files of any content: the reader must neither crash, hang nor read past the
// input, and whatever model it makes must not trip the writers.
#include "rawdata/KAVELRawData.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

#define HEAD(kind)                                                                                                     \
    "# KAVEL RAW datafile version 1 " kind "\n# Sample: s\n"                                                           \
    "# Setup information (M-monochromator, S-sample, D-detector): \n"                                                  \
    "# \tMS collimator: \n# \tMS slits: \n# \tS environment: \n# \tS holder: \n# \tSD slits: \n# \tD position: \n"     \
    "# Number of stationary motors: 1\n#\tname position_in_pulses position_in_angles\n#\tT 1 2.5\n"

// Openings that lead the input deep into each kind's sections.
const char* const OPENINGS[] = {
    "",
    HEAD("SINGLE") "Mon [Counts,Time-sec;Rate] M [pulse,degrees] N [pulse]  start_date(LOCAL) end_date(LOCAL)\n",
    HEAD("BULK") "# Number of scanning motors: 1\n#\tname position_in_pulse position_in_degrees\n#\tM 5\n"
                 "# Measurement started(LOCAL): 2025-12-15 13:00:00 snapshot taken(LOCAL): 2025-12-15 13:10:00\n"
                 "# Number of counters: ",
    HEAD("BULK") "# Number of scanning motors: 0\n#\tname position_in_pulse position_in_degrees\n"
                 "# Measurement started(LOCAL): 2025-12-15 13:00:00 snapshot taken(LOCAL): 2025-12-15 13:10:00\n"
                 "# Number of counters: 3\n#\t counter_name\n#\t Mon 2 1 5 6 0.5 a b c \n#\t A 16 1 * 1 t \n"
                 "#\t B 12 0 * \n# caption_of_maximum [counts]\n",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input = size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), size);
    for (const char* opening : OPENINGS) {
        KAVELRawData model;
        std::istringstream in(opening + input);
        model.read(in);
        for (bool bulk : {false, true}) {
            std::ostringstream out;
            model.write(out, bulk, true);
        }
        // The strict reading of one run, with its list of the lines left out.
        KAVELRawData run;
        std::istringstream again(opening + input);
        bool bulk = false;
        std::vector<KAVELRawData::skipped_line> skipped;
        run.readRun(again, 1, bulk, skipped);
        const std::string text = opening + input;
        const long lines = std::count(text.begin(), text.end(), '\n') + 1;
        for (const auto& line : skipped)
            if (line.line < 1 || line.line > lines || line.reason.empty())
                std::abort();
        // Rows are whole: as many of each counter and motor as there are times.
        const std::size_t rows = run.start_times.size();
        if (!bulk) {
            for (const auto& counter : run.counters)
                if (counter.number_of_channels > 0 &&
                    counter.channel_counts.size() != rows * static_cast<std::size_t>(counter.number_of_channels))
                    std::abort();
            for (const auto& motor : run.motors)
                if (!motor.standing && motor.positions.size() != rows)
                    std::abort();
            if (run.end_times.size() != rows)
                std::abort();
        }
        std::ostringstream out;
        run.write(out, bulk, true);
    }
    return 0;
}
