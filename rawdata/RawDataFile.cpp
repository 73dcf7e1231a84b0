#include "rawdata/RawDataFile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

namespace {

const char FIRST_LINE[] = "# KAVEL RAW datafile version ";

} // namespace

bool RawDataFile::load(const std::string& file, std::string& cause)
{
    path = file;
    model = KAVELRawData();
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
    bulk = first.find(" BULK") != std::string::npos;
    in.seekg(0);
    if (!model.read(in)) {
        cause = "holds samples whose columns differ; the rows before the first other head were read";
        return false;
    }
    if (in.bad()) {
        cause = std::strerror(errno);
        return false;
    }
    for (const auto& counter : model.counters)
        if (rows(counter) > 0)
            return true;
    cause = "holds no data";
    return false;
}

std::size_t RawDataFile::rows(const KAVELRawData::counter_data& counter)
{
    if (counter.number_of_channels <= 0)
        return 0;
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
    if (std::filesystem::is_symlink(name, error))
        name = std::filesystem::read_symlink(name, error);
    const std::string base = name.filename().string();
    std::smatch match;
    static const std::regex BULK_NAME(R"(.*_(\d{1,9})_(\d{1,9})_(\d{1,9})\.dat)");
    static const std::regex SINGLE_NAME(R"(.*_(\d{1,9})\.dat)");
    if (bulk ? !std::regex_match(base, match, BULK_NAME) : !std::regex_match(base, match, SINGLE_NAME))
        return false;
    run = std::stoi(match[1]);
    item = bulk ? std::stoi(match[2]) : 0;
    snapshot = bulk ? std::stoi(match[3]) : 0;
    return true;
}
