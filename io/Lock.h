#pragma once

#include <string>

// A lock on a whole file through the operating system's record locks, held on an open
// file description of the object's own: no other descriptor of the file, in this
// process or another, can take it while it is held, and closing another descriptor of
// the file does not drop it. The lock ends with unlock, the object or the process.
class Lock {
public:
    // Opens the file, creating it when missing; the lock is not taken yet.
    explicit Lock(std::string path);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // wait false: false at once while the lock is held elsewhere; wait true: waits for it.
    bool lock(bool wait = false);
    bool unlock();

    bool isLocked() const { return held; }
    bool isOpen() const { return fd >= 0; }
    const std::string& getPath() const { return path; }

private:
    bool request(short type, bool wait, const char* operation);

    std::string path;
    int fd = -1;
    bool held = false;
};
