#include "tests/support/ScanRows.h"

#include <fstream>
#include <sstream>

std::vector<std::vector<long>> scanRows(const std::string& path)
{
    std::vector<std::vector<long>> rows;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#' || line.find('[') != std::string::npos)
            continue;
        std::istringstream fields(line);
        std::vector<long> row(6);
        for (long& v : row)
            fields >> v;
        rows.push_back(row);
    }
    return rows;
}
