/*
 * Gives one process sole use of a serial device through lock files in a lock directory and an
 * exclusive flock on the open device. acquire resolves the real device path and takes its lock
 * file. When the configured /dev name differs, it takes a second file for that name, then opens
 * and flocks the device. A failing step releases everything taken before it. On Busy the holder's
 * pid and lock file are kept for holderText, and release, also run by the destructor, closes the
 * device and drops both lock files.
 */
#include "camac/LineLock.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

const std::string DEV = "/dev/";

bool underDev(const std::string& path)
{
    // Needs the "/dev/" prefix and at least one character after it.
    return path.rfind(DEV, 0) == 0 && path.size() > DEV.size();
}

} // namespace

std::string LineLock::lockName(const std::string& devicePath)
{
    // A device below /dev/pts has a slash in its name; lock file names have none.
    std::string name = underDev(devicePath) ? devicePath.substr(DEV.size()) : devicePath;
    for (char& c : name)
        if (c == '/')
            c = '_';
    return "LCK.." + name;
}

// device is "/dev/" plus port, normalised, e.g. "ttyS0" gives "/dev/ttyS0". file is first named
// from that path; acquire renames it from the resolved path.
LineLock::LineLock(std::string port, std::string lockDir)
    : device(std::filesystem::path(DEV + port).lexically_normal().string()), lockDir(std::move(lockDir)),
      file(this->lockDir + "/" + lockName(device))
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

LineLock::Result LineLock::takeFile(LockFile& lock)
{
    switch (lock.acquire()) {
    case LockFile::Result::Locked:
        return Result::Locked;
    case LockFile::Result::Busy:
        holderPid = lock.holder();
        holderFile = lock.path();
        return Result::Busy;
    case LockFile::Result::Failed:
        why = lock.reason();
        return Result::Failed;
    }
    // Reached only for a value outside the three listed results.
    return Result::Failed;
}

LineLock::Result LineLock::acquire()
{
    // A second acquire while holding the device changes nothing.
    if (deviceFd >= 0)
        return Result::Locked;
    // Clears the previous attempt's holder and reason, so they describe only this attempt.
    holderPid = 0;
    holderFile.clear();
    why.clear();
    char real[PATH_MAX];
    if (!realpath(device.c_str(), real)) {
        why = device + ": " + std::strerror(errno);
        return Result::NoDevice;
    }
    const std::string target = real;
    file = lockDir + "/" + lockName(target);
    own = std::make_unique<LockFile>(file);
    if (const Result result = takeFile(*own); result != Result::Locked) {
        release();
        return result;
    }
    // When the configured name is a link to another device, both names get a lock file, so a
    // program that locks either name sees the device as taken.
    if (target != device && underDev(device)) {
        alias = std::make_unique<LockFile>(lockDir + "/" + lockName(device));
        if (const Result result = takeFile(*alias); result != Result::Locked) {
            release();
            return result;
        }
    }
    // O_NONBLOCK keeps the open of a tty from waiting for a carrier signal.
    deviceFd = open(target.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (deviceFd < 0) {
        const int error = errno;
        release();
        why = device + ": " + std::strerror(error);
        return Result::NoDevice;
    }
    if (flock(deviceFd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved first because release closes descriptors, which can overwrite it.
        const int error = errno;
        if (error == EWOULDBLOCK)
            holderPid = deviceLockHolder();
        release();
        if (error == EWOULDBLOCK)
            return Result::Busy;
        return fail("cannot lock " + device, error);
    }
    return Result::Locked;
}

// The kernel's table of locks names the process that placed each, by the device and
// inode of the locked file.
pid_t LineLock::deviceLockHolder() const
{
    struct stat info {};
    if (fstat(deviceFd, &info) != 0)
        return 0;
    char inode[64];
    // Matches the device field of /proc/locks: major and minor in hex, then the inode in decimal,
    // e.g. "00:18:7".
    std::snprintf(inode, sizeof inode, "%02x:%02x:%lu", major(info.st_dev), minor(info.st_dev),
                  static_cast<unsigned long>(info.st_ino));
    std::ifstream table("/proc/locks");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, where;
        long pid = 0;
        fields >> number >> kind;
        if (kind != "FLOCK") // also a waiter ("->")
            continue;
        // After the kind come the mode, the access, the pid and the device field, matched against
        // inode.
        if (fields >> mode >> access >> pid >> where && where == inode)
            return static_cast<pid_t>(pid);
    }
    return 0;
}

std::string LineLock::holderText() const
{
    // holderPid is 0 when neither the lock file nor /proc/locks named a process.
    if (holderPid <= 0)
        return "another program that holds a lock on the device";
    const std::string program = LockFile::programOf(holderPid);
    const std::string where = "process " + std::to_string(holderPid) + ", " +
                              (holderFile.empty() ? std::string("lock on the device") : "lock file " + holderFile);
    return program.empty() ? where : program + " (" + where + ")";
}

void LineLock::release()
{
    if (deviceFd >= 0) {
        close(deviceFd);
        deviceFd = -1;
    }
    // Lock files go in reverse order of taking: the alias, then the file for the real device.
    alias.reset();
    own.reset();
}
