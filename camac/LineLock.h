#pragma once

#include "camac/LockFile.h"

#include <memory>
#include <string>
#include <sys/types.h>

// Exclusive use of a serial line by one program: the lock file that serial programs
// agree on (LCK..<device name> in the lock directory) and an advisory lock on the device
// itself. The lock file is named after the device a link leads to, so that two programs
// that name one line in two ways exclude each other; a link under /dev locks its own
// name as well. Released by release() or the destructor.
class LineLock {
public:
    static constexpr const char* SYSTEM_LOCK_DIR = "/run/lock";

    enum class Result { Locked, Busy, NoDevice, Failed };

    // port: the device's name under /dev ("camac_serial", "pts/3") or a path from there
    // ("../tmp/line"), as the serial line opens it.
    explicit LineLock(std::string port, std::string lockDir = SYSTEM_LOCK_DIR);
    ~LineLock();
    LineLock(const LineLock&) = delete;
    LineLock& operator=(const LineLock&) = delete;

    Result acquire();
    void release();

    // The line as named.
    const std::string& devicePath() const { return device; }
    // The lock file of the device itself; known for certain after acquire.
    const std::string& lockFile() const { return file; }
    // After Busy: the holder's process id, 0 when nobody can be named.
    pid_t holder() const { return holderPid; }
    // After Busy: who holds the line, e.g. "kavel_control (process 123, lock file
    // /run/lock/LCK..pts_3)".
    std::string holderText() const;
    // After NoDevice or Failed: what failed, with the system's reason.
    const std::string& reason() const { return why; }

    // The lock file's name for a device path: "/dev/pts/3" gives "LCK..pts_3".
    static std::string lockName(const std::string& devicePath);

private:
    Result takeFile(LockFile& lock);
    Result fail(const std::string& what, int error);
    // The process that holds an advisory lock on the open device, 0 when none is found.
    pid_t deviceLockHolder() const;

    std::string device;
    std::string lockDir;
    std::string file;
    std::unique_ptr<LockFile> own;
    std::unique_ptr<LockFile> alias;
    int deviceFd = -1;
    pid_t holderPid = 0;
    std::string holderFile;
    std::string why;
};
