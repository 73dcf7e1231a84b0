#include "camac/LineLock.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int ATTEMPTS = 3;

// A device below /dev/pts has a slash in its name; lock file names have none.
std::string lockName(std::string port)
{
    for (char& c : port)
        if (c == '/')
            c = '_';
    return "LCK.." + port;
}

bool alive(pid_t pid)
{
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

} // namespace

LineLock::LineLock(std::string port, std::string lockDir)
    : device("/dev/" + port), lockDir(std::move(lockDir)), file(this->lockDir + "/" + lockName(port))
{
}

LineLock::~LineLock()
{
    release();
}

LineLock::Result LineLock::fail(const std::string& what, int error)
{
    why = what + ": " + std::strerror(error);
    return Result::Failed;
}

pid_t LineLock::readHolder(const std::string& path)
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

// The file is written whole under a temporary name and linked into place, so that no
// other program ever reads a lock file without its process id.
LineLock::Result LineLock::lockFileOnce()
{
    std::string temp = lockDir + "/LTMP.XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        return fail("cannot create a lock file in " + lockDir, errno);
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
        ownFile = true;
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

LineLock::Result LineLock::acquire()
{
    if (ownFile)
        return Result::Locked;
    holderPid = 0;
    why.clear();
    Result result = Result::Failed;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        result = lockFileOnce();
        if (result != Result::Failed || !why.empty())
            break;
    }
    if (result == Result::Failed && why.empty())
        why = "the lock file " + file + " keeps changing";
    if (result != Result::Locked)
        return result;

    deviceFd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (deviceFd < 0) {
        const int error = errno;
        release();
        why = device + ": " + std::strerror(error);
        return Result::NoDevice;
    }
    if (flock(deviceFd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        release();
        if (error == EWOULDBLOCK)
            return Result::Busy;
        return fail("cannot lock " + device, error);
    }
    return Result::Locked;
}

void LineLock::release()
{
    if (deviceFd >= 0) {
        close(deviceFd);
        deviceFd = -1;
    }
    // Only our own file: a holder that replaced a lock we thought ours keeps its lock.
    if (ownFile && readHolder(file) == getpid())
        unlink(file.c_str());
    ownFile = false;
}
