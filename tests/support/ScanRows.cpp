/*
 * Parses scan data files with plain stream reads. dataLines() keeps only the lines worth reading,
 * scanRows() takes the first six numbers from each of them, and scanDates() turns the last four
 * words of each into two local times.
 */
#include "tests/support/ScanRows.h"

#include <ctime>
#include <fstream>
#include <sstream>

namespace {

// The lines that are neither blank, comments nor headings.
std::vector<std::string> dataLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream file(path);
    std::string line;
    // Skips a line that is empty, starts with '#' or contains '[' anywhere. A file that cannot be
    // opened yields no lines.
    while (std::getline(file, line))
        if (!line.empty() && line[0] != '#' && line.find('[') == std::string::npos)
            lines.push_back(line);
    return lines;
}

long localDate(const std::string& date, const std::string& time)
{
    std::tm parts{};
    // Returns -1 when the text does not match the pattern, for example a date written with
    // slashes.
    if (!strptime((date + " " + time).c_str(), "%Y-%m-%d %H:%M:%S", &parts))
        return -1;
    // tm_isdst -1 lets mktime decide whether daylight saving applies on that date.
    parts.tm_isdst = -1;
    return static_cast<long>(std::mktime(&parts));
}

} // namespace

std::vector<std::vector<long>> scanRows(const std::string& path)
{
    std::vector<std::vector<long>> rows;
    for (const auto& line : dataLines(path)) {
        std::istringstream fields(line);
        // Each row always has six values, and fields that are missing or not numbers come out as
        // 0.
        std::vector<long> row(6);
        for (long& v : row)
            fields >> v;
        rows.push_back(row);
    }
    return rows;
}

std::vector<RowDates> scanDates(const std::string& path)
{
    std::vector<RowDates> dates;
    for (const auto& line : dataLines(path)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;)
            words.push_back(word);
        // A line with fewer than four words gets {-1, -1}, the same value an unparsable date
        // gives.
        if (words.size() < 4) {
            dates.push_back({-1, -1});
            continue;
        }
        const auto n = words.size();
        // Counts from the end, so any number of leading columns works: words n-4 and n-3 are the
        // start date and time, n-2 and n-1 the end.
        dates.push_back({localDate(words[n - 4], words[n - 3]), localDate(words[n - 2], words[n - 1])});
    }
    return dates;
}
