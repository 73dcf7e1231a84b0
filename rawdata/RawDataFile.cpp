/*
 * Splits a raw data file into runs at each line that starts with the head text, passes each run's
 * text to the model's reader and records where the run sits in the file. load picks one run and
 * refuses it when no counter has a complete row. loadRuns checks that the path opens, is a regular
 * file and starts with the head before reading it whole. numbers reads the run, item and snapshot
 * back from the end of the file name.
 */
#include "rawdata/RawDataFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

const char FIRST_LINE[] = "# KAVEL RAW datafile version ";

} // namespace

bool RawDataFile::load(const std::string& file, std::string& cause, int run)
{
    std::vector<RawDataFile> runs;
    std::size_t index = 0;
    // The run is picked before any run is checked for data, so asking for an empty run reports
    // that run's cause and never falls back to another.
    if (!loadRuns(file, runs, cause) || !pick(runs, run, index, cause))
        return false;
    if (!runs[index].holdsData()) {
        cause = runs[index].noDataCause();
        return false;
    }
    *this = std::move(runs[index]);
    return true;
}

bool RawDataFile::loadRuns(const std::string& file, std::vector<RawDataFile>& runs, std::string& cause)
{
    runs.clear();
    std::ifstream in(file);
    if (!in.is_open()) {
        cause = std::strerror(errno);
        return false;
    }
    // A device or a pipe could be read without end.
    std::error_code error;
    const auto status = std::filesystem::status(file, error);
    if (std::filesystem::is_directory(status)) {
        cause = "is a directory";
        return false;
    }
    if (!std::filesystem::is_regular_file(status)) {
        cause = "is not a regular file";
        return false;
    }
    std::string first;
    std::getline(in, first);
    if (first.rfind(FIRST_LINE, 0) != 0) {
        cause = "is not a KAVEL raw data file";
        return false;
    }
    // Back to the start, since the head line just read belongs to the first run.
    in.seekg(0);
    runs = readRuns(in, file);
    if (in.bad()) {
        cause = std::strerror(errno);
        runs.clear();
        return false;
    }
    return true;
}

std::vector<RawDataFile> RawDataFile::readRuns(std::istream& in, const std::string& path)
{
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Each head opens a run; what stands before the first is read as a run too.
    std::vector<std::size_t> starts{0};
    // The search starts at offset 1 so the head at offset 0 is not counted twice, and a match
    // opens a run only at the start of a line.
    for (auto at = text.find(FIRST_LINE, 1); at != std::string::npos; at = text.find(FIRST_LINE, at + 1))
        if (text[at - 1] == '\n')
            starts.push_back(at);
    std::vector<RawDataFile> runs(starts.size());
    long line = 1;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
        const std::string part = text.substr(starts[i], end - starts[i]);
        RawDataFile& run = runs[i];
        run.path = path;
        run.runInFile = static_cast<int>(i + 1);
        run.runsInFile = static_cast<int>(starts.size());
        run.firstLine = line;
        std::istringstream partIn(part);
        run.model.readRun(partIn, line, run.bulk, run.skipped);
        const long ends = std::count(part.begin(), part.end(), '\n');
        run.lastLine = line + ends - (!part.empty() && part.back() == '\n' ? 1 : 0);
        line += ends;
    }
    return runs;
}

bool RawDataFile::pick(const std::vector<RawDataFile>& runs, int run, std::size_t& index, std::string& cause)
{
    // A run equal to the count is accepted and is the last run; an empty list fails for every run,
    // 0 included, e.g. "has 0 runs: no run 0".
    if (run < 0 || static_cast<std::size_t>(run) > runs.size() || runs.empty()) {
        cause = std::string("has ") + (runs.size() == 1 ? "1 run" : std::to_string(runs.size()) + " runs") +
                ": no run " + std::to_string(run);
        return false;
    }
    index = run == 0 ? runs.size() - 1 : static_cast<std::size_t>(run - 1);
    return true;
}

bool RawDataFile::holdsData() const
{
    for (const auto& counter : model.counters)
        if (rows(counter) > 0)
            return true;
    return false;
}

std::string RawDataFile::noDataCause() const
{
    if (runsInFile == 1)
        return "holds no data";
    return "run " + std::to_string(runInFile) + " of " + std::to_string(runsInFile) + " (lines " +
           std::to_string(firstLine) + " to " + std::to_string(lastLine) + ") holds no data";
}

std::size_t RawDataFile::rows(const KAVELRawData::counter_data& counter)
{
    if (counter.number_of_channels <= 0)
        return 0;
    // Integer division drops an incomplete last row: 10 counts over 4 channels give 2 rows.
    return counter.channel_counts.size() / static_cast<std::size_t>(counter.number_of_channels);
}

bool RawDataFile::isMonitor(const std::string& counter)
{
    return counter == "Monitor" || counter == "Mon";
}

bool RawDataFile::numbers(int& run, int& item, int& snapshot) const
{
    std::filesystem::path name = path;
    std::error_code error;
    // Only a link at the path itself is resolved, and only the file name of its target is used.
    if (std::filesystem::is_symlink(name, error))
        name = std::filesystem::read_symlink(name, error);
    std::string base = name.filename().string();
    const std::string suffix = ".dat";
    if (base.size() <= suffix.size() || base.compare(base.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    base.resize(base.size() - suffix.size());
    // The numbers close the name, each after an underscore: run, or run, item and snapshot.
    int found[3] = {0, 0, 0};
    const int wanted = bulk ? 3 : 1;
    // Numbers are taken from the right: for a BULK name ending "_12_3_7" the loop fills snapshot
    // 7, then item 3, then run 12.
    for (int i = wanted - 1; i >= 0; --i) {
        const auto underscore = base.rfind('_');
        if (underscore == std::string::npos)
            return false;
        const std::string digits = base.substr(underscore + 1);
        // At most nine digits keeps std::stoi within the range of int.
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        found[i] = std::stoi(digits);
        base.resize(underscore);
    }
    run = found[0];
    item = bulk ? found[1] : 0;
    snapshot = bulk ? found[2] : 0;
    return true;
}
