#pragma once

#include <string>
#include <sys/types.h>

// The lock file that serial programs agree on: created whole with the holder's process
// id as ten characters and a line feed, refused while that process lives, removed when
// it is gone. Released by release() or the destructor, and only while still ours.
class LockFile {
public:
    enum class Result { Locked, Busy, Failed };

    explicit LockFile(std::string path);
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    Result acquire();
    void release();
    bool held() const { return own; }

    const std::string& path() const { return file; }
    // After Busy: the holder's process id.
    pid_t holder() const { return holderPid; }
    // After Failed: what failed, with the system's reason.
    const std::string& reason() const { return why; }

    // The program a process runs (its command name), empty when it cannot be read.
    static std::string programOf(pid_t pid);
    // "kavel_control (process 123, lock file /run/lock/LCK..pts_3)", for the messages of
    // a refused program.
    std::string holderText() const;

private:
    Result once();
    Result fail(const std::string& what, int error);
    static pid_t readHolder(const std::string& path);

    std::string file;
    bool own = false;
    pid_t holderPid = 0;
    std::string why;
};
