#include "camac/LockFile.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int ATTEMPTS = 3;

bool alive(pid_t pid)
{
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

std::string directoryOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

LockFile::LockFile(std::string path) : file(std::move(path)) {}

LockFile::~LockFile()
{
    release();
}

LockFile::Result LockFile::fail(const std::string& what, int error)
{
    why = what + ": " + std::strerror(error);
    return Result::Failed;
}

pid_t LockFile::readHolder(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[32] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    long pid = 0;
    if (std::sscanf(text, "%ld", &pid) != 1 || pid <= 0)
        return 0;
    return static_cast<pid_t>(pid);
}

// The command name the system keeps is cut to 15 characters; the first argument is
// the name the program was started by.
std::string LockFile::programOf(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream arguments(proc + "/cmdline");
    std::string name;
    std::getline(arguments, name, '\0');
    if (const auto slash = name.rfind('/'); slash != std::string::npos)
        name.erase(0, slash + 1);
    if (name.empty()) {
        std::ifstream comm(proc + "/comm");
        std::getline(comm, name);
    }
    return name;
}

std::string LockFile::holderText() const
{
    const std::string program = programOf(holderPid);
    const std::string where = "process " + std::to_string(holderPid) + ", lock file " + file;
    return program.empty() ? where : program + " (" + where + ")";
}

// The file is written whole under a temporary name and linked into place, so that no
// other program ever reads a lock file without its process id.
LockFile::Result LockFile::once()
{
    const std::string dir = directoryOf(file);
    std::string temp = dir + "/LTMP.XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        return fail("cannot create a lock file in " + dir, errno);
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
    const bool written = fchmod(fd, 0644) == 0 && write(fd, text, static_cast<std::size_t>(length)) == length;
    const int writeError = errno;
    close(fd);
    if (!written) {
        unlink(temp.c_str());
        return fail("cannot write the lock file " + file, writeError);
    }
    const int linked = link(temp.c_str(), file.c_str());
    const int linkError = errno;
    unlink(temp.c_str());
    if (linked == 0) {
        own = true;
        return Result::Locked;
    }
    if (linkError != EEXIST)
        return fail("cannot create the lock file " + file, linkError);
    const pid_t pid = readHolder(file);
    if (pid < 0)
        return Result::Failed; // gone meanwhile: try again
    if (pid > 0 && alive(pid)) {
        holderPid = pid;
        return Result::Busy;
    }
    // Left by a process that is gone, or without a process id: stale.
    if (unlink(file.c_str()) != 0 && errno != ENOENT)
        return fail("cannot remove the stale lock file " + file, errno);
    return Result::Failed;
}

LockFile::Result LockFile::acquire()
{
    if (own)
        return Result::Locked;
    holderPid = 0;
    why.clear();
    Result result = Result::Failed;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        result = once();
        if (result != Result::Failed || !why.empty())
            break;
    }
    if (result == Result::Failed && why.empty())
        why = "the lock file " + file + " keeps changing";
    return result;
}

void LockFile::release()
{
    // Only our own file: a holder that replaced a lock we thought ours keeps its lock.
    if (own && readHolder(file) == getpid())
        unlink(file.c_str());
    own = false;
}
