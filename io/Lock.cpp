#include "io/Lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

Lock::Lock(std::string path) : path(std::move(path))
{
    fd = ::open(this->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        std::cerr << "ERROR (Lock::Lock): " << this->path << ": " << std::strerror(errno) << '\n';
}

Lock::~Lock()
{
    // Closing the last descriptor of the description releases its lock.
    if (fd >= 0)
        ::close(fd);
}

bool Lock::request(short type, bool wait, const char* operation)
{
    if (fd < 0) {
        std::cerr << "ERROR (Lock::" << operation << "): " << path << ": the file is not open\n";
        return false;
    }
    struct flock region {};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 0; // to the end of the file, however long it grows
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &region) == 0)
        return true;
    // Held elsewhere is an answer, not a fault.
    if (!wait && (errno == EAGAIN || errno == EACCES))
        return false;
    std::cerr << "ERROR (Lock::" << operation << "): " << path << ": " << std::strerror(errno) << '\n';
    return false;
}

bool Lock::lock(bool wait)
{
    if (held)
        return true;
    held = request(F_WRLCK, wait, "lock");
    return held;
}

bool Lock::unlock()
{
    if (!held)
        return true;
    if (!request(F_UNLCK, false, "unlock"))
        return false;
    held = false;
    return true;
}
