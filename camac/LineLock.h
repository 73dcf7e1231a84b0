#pragma once

#include <string>
#include <sys/types.h>

// Exclusive use of a serial line by one program: the lock file that serial programs
// agree on (LCK..<device name> in the lock directory, holding the holder's process id
// as ten characters and a line feed) and an advisory lock on the device itself. A lock
// file left by a process that is gone is removed. Released by release() or the destructor.
class LineLock {
public:
    static constexpr const char* SYSTEM_LOCK_DIR = "/run/lock";

    enum class Result { Locked, Busy, NoDevice, Failed };

    // port: the device name under /dev (e.g. "camac_serial", "pts/3").
    explicit LineLock(std::string port, std::string lockDir = SYSTEM_LOCK_DIR);
    ~LineLock();
    LineLock(const LineLock&) = delete;
    LineLock& operator=(const LineLock&) = delete;

    Result acquire();
    void release();

    const std::string& devicePath() const { return device; }
    const std::string& lockFile() const { return file; }
    // After Busy: the holder's process id, 0 when only the device lock names no one.
    pid_t holder() const { return holderPid; }
    // After NoDevice or Failed: what failed, with the system's reason.
    const std::string& reason() const { return why; }

private:
    Result lockFileOnce();
    Result fail(const std::string& what, int error);
    static pid_t readHolder(const std::string& path);

    std::string device;
    std::string lockDir;
    std::string file;
    int deviceFd = -1;
    bool ownFile = false;
    pid_t holderPid = 0;
    std::string why;
};
