/*
 * Builds a plain-text account of a parsed raw data file for a person to read. text(file) writes a
 * header line with the path and the BULK or SINGLE mode, then body; text(runs) falls back to that
 * for one run, and otherwise writes one shared file line followed by a header and a body per run.
 * body reads the model in a fixed order: sample and set-up comments, run numbers from the file
 * name, counters with their captions, scanning and standing motors, the row count, the left-out
 * lines and the first and last times.
 */
#include "rawdata/RawDataSummary.h"

#include "rawdata/NexusExport.h"

#include <algorithm>
#include <cstdio>

namespace {

// Labels in the order of the indices of model.comments; body prints the sample on its own line and
// labels only the entries from MS_COLLIMATOR on.
const char* const SETUP_NAMES[KAVELRawData::COMMENTS] = {"sample",        "MS collimator", "MS slits",  "S holder",
                                                         "S environment", "SD slits",      "D position"};

// Long caption lists (a spectrum's channels) shortened to their ends.
std::string captionList(const std::vector<std::string>& captions, std::size_t from, std::size_t to)
{
    // Clamping to the caption count keeps a channel count larger than the caption list from
    // reading past its end; a from beyond to lists nothing.
    to = std::min(to, captions.size());
    std::string text;
    for (std::size_t i = from; i < to; ++i) {
        // Ranges of six or fewer are listed whole; longer ones give the first three, an ellipsis
        // and, after the jump and the loop's increment, the last one: for ten captions c0 to c9,
        // "c0, c1, c2, ..., c9".
        if (to - from > 6 && i == from + 3) {
            text += ", ...";
            i = to - 2;
            continue;
        }
        text += (i == from ? "" : ", ") + captions[i];
    }
    return text;
}

std::string angleText(double angle)
{
    char text[32];
    // %g gives the shortest form, so 90.0 prints as "90" and 0.5 as "0.5".
    std::snprintf(text, sizeof text, "%g", angle);
    return text;
}

} // namespace

std::string RawDataSummary::text(const RawDataFile& file)
{
    return "file: " + file.path + " (" + (file.bulk ? "BULK" : "SINGLE") + ")\n" + body(file);
}

std::string RawDataSummary::text(const std::vector<RawDataFile>& runs)
{
    // A single run reads exactly like a one-run file, without run numbering.
    if (runs.size() == 1)
        return text(runs.front());
    std::string out;
    for (const RawDataFile& run : runs) {
        // out is empty only before the first run, so the shared file line is written once.
        if (out.empty())
            out = "file: " + run.path + ", " + std::to_string(runs.size()) + " runs, each with its own head\n";
        out += "run " + std::to_string(run.runInFile) + " of " + std::to_string(run.runsInFile) + ", lines " +
               std::to_string(run.firstLine) + " to " + std::to_string(run.lastLine) + " (" +
               (run.bulk ? "BULK" : "SINGLE") + "):\n" + body(run);
    }
    return out;
}

std::string RawDataSummary::body(const RawDataFile& file)
{
    const KAVELRawData& model = file.model;
    std::string out = "sample: " + model.comments[KAVELRawData::SAMPLE] + "\n";
    for (int i = KAVELRawData::MS_COLLIMATOR; i < KAVELRawData::COMMENTS; ++i)
        out += std::string("  ") + SETUP_NAMES[i] + ": " + model.comments[static_cast<std::size_t>(i)] + "\n";

    // Filled by file.numbers from the file name; they stay 0 when it fails.
    int run = 0, item = 0, snapshot = 0;
    std::size_t rows = 0;
    // The largest row count of any counter, used both in the SINGLE run line and in the final rows
    // line.
    for (const auto& counter : model.counters)
        rows = std::max(rows, RawDataFile::rows(counter));
    if (!file.numbers(run, item, snapshot))
        out += "run: not in the file name\n";
    else if (file.bulk)
        out += "run: " + std::to_string(run) + ", item " + std::to_string(item) + ", snapshot " +
               std::to_string(snapshot) + "\n";
    else
        out += "run: " + std::to_string(run) + ", " + std::to_string(rows) + " items or snapshots, one per row\n";

    out += "counters: " + std::to_string(model.counters.size()) + "\n";
    for (const auto& counter : model.counters) {
        // A negative channel count is clamped to 0 so the cast to size_t cannot wrap to a huge
        // range.
        const auto channels = static_cast<std::size_t>(std::max(counter.number_of_channels, 0));
        out += "  " + counter.name + ": " + std::to_string(channels) + " channels (" +
               captionList(counter.captions, 0, channels) + ")";
        if (counter.number_of_additionals > 0) {
            const auto additionals = static_cast<std::size_t>(counter.number_of_additionals);
            // The additional values take the last captions: with 5 captions and 2 additionals,
            // captions 3 and 4; with fewer captions than additionals, all of them.
            const std::size_t from = counter.captions.size() >= additionals ? counter.captions.size() - additionals : 0;
            out += ", " + std::to_string(additionals) + " additional values (" +
                   captionList(counter.captions, from, counter.captions.size()) + ")";
        }
        out += ", " + std::to_string(RawDataFile::rows(counter)) + " rows\n";
    }

    std::string scanning, standing;
    for (const auto& motor : model.motors) {
        if (motor.positions.empty())
            continue;
        // Dereferencing is safe here because empty motors were skipped above.
        const auto [low, high] = std::minmax_element(motor.positions.begin(), motor.positions.end());
        std::string line = "  " + motor.name + ": ";
        // A standing motor shows only its first position and, when angles exist, its first angle.
        if (motor.standing) {
            line += std::to_string(motor.positions.front());
            if (!motor.no_angles && !motor.angles.empty())
                line += " (" + angleText(motor.angles.front()) + " degrees)";
            standing += line + "\n";
        } else {
            // Equal low and high mean a scanning motor that never moved; otherwise both the
            // row-order ends and the range are shown, since the positions need not run in order.
            line += *low == *high ? "at " + std::to_string(*low)
                                  : "from " + std::to_string(motor.positions.front()) + " to " +
                                        std::to_string(motor.positions.back()) + ", between " + std::to_string(*low) +
                                        " and " + std::to_string(*high);
            scanning += line + ", " + std::to_string(motor.positions.size()) + " positions\n";
        }
    }
    out += "scanning motors:" + std::string(scanning.empty() ? " none\n" : "\n" + scanning);
    out += "standing motors:" + std::string(standing.empty() ? " none\n" : "\n" + standing);
    out += "rows: " + std::to_string(rows) + "\n";
    // Each left-out line is listed by its line number, with "line" or "lines" chosen by the count.
    if (!file.skipped.empty()) {
        std::string lines;
        for (const auto& skipped : file.skipped)
            lines += (lines.empty() ? "" : ", ") + std::to_string(skipped.line);
        out += "left out: " + std::to_string(file.skipped.size()) +
               (file.skipped.size() == 1 ? " line (" : " lines (") + lines + ")\n";
    }
    // The reader gives -1 for a time it could not read.
    const auto time = [](long t) { return t == -1 ? std::string("not readable") : NexusExport::isoTime(t); };
    // The first start time and the last end time bound the whole file.
    if (!model.start_times.empty())
        out += "first: " + time(model.start_times.front()) + "\n";
    if (!model.end_times.empty())
        out += "last: " + time(model.end_times.back()) + "\n";
    return out;
}
