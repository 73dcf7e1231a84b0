#include "rawdata/RawDataFile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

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
    std::string base = name.filename().string();
    const std::string suffix = ".dat";
    if (base.size() <= suffix.size() || base.compare(base.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    base.resize(base.size() - suffix.size());
    // The numbers close the name, each after an underscore: run, or run, item and snapshot.
    int found[3] = {0, 0, 0};
    const int wanted = bulk ? 3 : 1;
    for (int i = wanted - 1; i >= 0; --i) {
        const auto underscore = base.rfind('_');
        if (underscore == std::string::npos)
            return false;
        const std::string digits = base.substr(underscore + 1);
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
