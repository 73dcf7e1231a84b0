/*
 * Saves and restores a scan's resume record as a text file of "key value" lines after a fixed
 * first line. write builds the whole text in memory and replaces the file through a temporary,
 * fsync and rename, so the path holds either the old record or the new one. read accepts only a
 * file that starts with that first line, gathers every keyed line, and parses the required keys
 * before it fills in the rest of the record.
 */
#include "tools/ResumeRecord.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

namespace {

const char* const FIRST_LINE = "kavel_monochromator_scan resume 1";

// The directory whose entry the rename changes: "data/x" gives "data", "/x" gives "/", "x" gives
// ".".
std::string directoryOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool ResumeRecord::write(const std::string& path, std::string& error) const
{
    std::ostringstream text;
    // Only one of monitor and time is written, chosen by byMonitor; read restores byMonitor from
    // whether a monitor line is present.
    text << FIRST_LINE << "\nmotor " << motor << "\nfrom " << from << "\nto " << to << "\nstep " << step << "\n"
         << (byMonitor ? "monitor " + std::to_string(monitor) : "time " + std::to_string(time)) << "\nrelative "
         << (relative ? 1 : 0) << "\norigin " << origin << "\n";
    // The inner lines appear only for a grid; read treats an empty or absent inner as a scan of
    // one motor.
    if (!inner.empty())
        text << "inner " << inner << "\ninner_from " << innerFrom << "\ninner_to " << innerTo << "\ninner_step "
             << innerStep << "\ninner_origin " << innerOrigin << "\n";
    text << "done " << done << "\ndata " << data << "\nbytes " << bytes << "\nitem " << item << "\n";
    const std::string body = text.str();
    // The temporary sits beside the target, so the rename stays within one directory.
    const std::string temporary = path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = temporary + ": " + std::strerror(errno);
        return false;
    }
    const ssize_t written = ::write(fd, body.data(), body.size());
    // errno is saved right after write because fsync and close may change it.
    const int writeError = errno;
    const bool synced = written == static_cast<ssize_t>(body.size()) && ::fsync(fd) == 0;
    const int syncError = errno;
    ::close(fd);
    if (!synced) {
        // The reason is write's errno when write failed, else the errno left after the fsync step,
        // and EIO when that is zero.
        error = temporary + ": " + std::strerror(written < 0 ? writeError : syncError ? syncError : EIO);
        ::unlink(temporary.c_str());
        return false;
    }
    // On POSIX the rename replaces an existing record in one step, so a crash never leaves a
    // half-written record at path.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself lasts only once the directory is on disk.
    const int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failed directory sync is not reported: the new record is already in place.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool ResumeRecord::read(const std::string& path, std::string& error)
{
    std::ifstream file(path);
    if (!file) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    if (!std::getline(file, line) || line != FIRST_LINE) {
        error = path + ": not a resume record of this tool";
        return false;
    }
    std::map<std::string, std::string> fields;
    while (std::getline(file, line)) {
        const auto space = line.find(' ');
        // A line splits at its first space; a repeated key keeps its last value, and a line
        // without a space is ignored.
        if (space != std::string::npos)
            fields[line.substr(0, space)] = line.substr(space + 1);
    }
    // False when the key is absent or its value is not wholly a base-10 integer.
    auto integer = [&](const char* key, long long& into) {
        const auto it = fields.find(key);
        if (it == fields.end())
            return false;
        char* end = nullptr;
        errno = 0;
        into = std::strtoll(it->second.c_str(), &end, 10);
        return errno == 0 && end != it->second.c_str() && *end == '\0';
    };
    long long t = 0, m = 0, rel = 0, d = 0, it = 0;
    // byMonitor depends only on whether a monitor line exists, so a file with both monitor and
    // time lines reads as counted by monitor.
    byMonitor = fields.count("monitor") != 0;
    // from, to, step, origin and bytes parse straight into the record, so a failed read can leave
    // them, and byMonitor, changed; motor and data only need to be present.
    const bool ok = fields.count("motor") && fields.count("data") && integer("from", from) && integer("to", to) &&
                    integer("step", step) && (byMonitor ? integer("monitor", m) : integer("time", t)) &&
                    integer("relative", rel) && integer("origin", origin) && integer("done", d) &&
                    integer("bytes", bytes) && integer("item", it) && step != 0 && d >= 0 && bytes >= 0 && m >= 0;
    if (!ok) {
        error = path + ": a line is missing or not readable";
        return false;
    }
    // An absent inner line reads as a scan of one motor, whose inner_* values are neither read nor
    // checked.
    inner = fields.count("inner") ? fields["inner"] : "";
    if (!inner.empty() &&
        !(integer("inner_from", innerFrom) && integer("inner_to", innerTo) && integer("inner_step", innerStep) &&
          integer("inner_origin", innerOrigin) && innerStep != 0)) {
        error = path + ": a line of the inner motor is missing or not readable";
        return false;
    }
    // The remaining members change only after every check has passed.
    motor = fields["motor"];
    data = fields["data"];
    time = static_cast<long>(t);
    monitor = static_cast<unsigned long>(m);
    relative = rel != 0;
    done = static_cast<std::size_t>(d);
    item = static_cast<int>(it);
    return true;
}
