#include "tools/DefaultFile.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const FILE_NAME = "default";

std::string motorLine(const std::string& name, int position, bool angleMotor, double angle, unsigned low, unsigned high)
{
    std::string line = name + " " + std::to_string(position) + " " + std::to_string(low) + " " + std::to_string(high);
    if (angleMotor) {
        char text[64];
        std::snprintf(text, sizeof text, " %f", angle);
        line += text;
    }
    return line;
}

long leadingInteger(const std::string& line)
{
    return std::strtol(line.c_str(), nullptr, 10);
}

// The new content goes to a temporary file beside the file itself (the target when
// "default" is a symbolic link) and replaces it by a rename, so a crash or a full disk
// never leaves the instrument's set-up half written, and a link stays a link.
bool replaceFile(const std::vector<std::string>& lines)
{
    char* resolved = realpath(FILE_NAME, nullptr);
    if (!resolved)
        return false;
    const std::string target = resolved;
    std::free(resolved);
    struct stat old {};
    if (stat(target.c_str(), &old) != 0)
        return false;
    std::string tempName = target + ".XXXXXX";
    const int fd = mkstemp(tempName.data());
    if (fd < 0)
        return false;
    std::string text;
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    // Owner and group first: changing them may clear set-id bits of the mode.
    bool ok = (fchown(fd, old.st_uid, old.st_gid) == 0 || (geteuid() != 0 && old.st_uid == geteuid())) &&
              fchmod(fd, old.st_mode & 07777) == 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok && std::rename(tempName.c_str(), target.c_str()) == 0)
        return true;
    std::remove(tempName.c_str());
    return false;
}

} // namespace

bool update_default_file(std::string name, int position, bool angle_motor, double angle, unsigned int low,
                         unsigned int high)
{
    std::ifstream in(FILE_NAME);
    if (!in)
        return false;
    std::vector<std::string> lines;
    std::string line;
    auto next = [&]() -> bool {
        if (!std::getline(in, line))
            return false;
        lines.push_back(line);
        return true;
    };

    for (int i = 0; i < 7 && next(); ++i) {
    }
    if (lines.size() == 7 && next()) {
        const long motors = leadingInteger(line);
        for (long i = 0; i < motors && std::getline(in, line); ++i) {
            std::istringstream words(line);
            std::string first;
            words >> first;
            lines.push_back(first == name ? motorLine(name, position, angle_motor, angle, low, high) : line);
        }
        if (next()) {
            long ignored = 0, trailing = 0;
            std::istringstream counts(line);
            counts >> ignored >> trailing;
            for (long i = 0; i < trailing && next(); ++i) {
            }
        }
    }
    // Anything after the trailing block is carried over too rather than silently dropped.
    while (next()) {
    }
    in.close();
    return replaceFile(lines);
}
