/*
 * Opens a pseudo-terminal pair, keeps both descriptors open, and lets a test act as the peer on
 * the master side. The constructor either ends with both descriptors open and the slave in raw
 * mode, or closes whatever it opened so that ok() reports false. write() and read() work only on
 * the master, and drain() repeats read() with no wait until nothing is left. close() may run more
 * than once because it resets both descriptors to -1.
 */
#include "tests/support/Pty.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

Pty::Pty()
{
    masterFd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (masterFd < 0)
        return;
    char path[128];
    // ptsname_r fills path with the full device path, such as /dev/pts/3. If any of the three
    // calls fails, the master is closed again.
    if (grantpt(masterFd) != 0 || unlockpt(masterFd) != 0 || ptsname_r(masterFd, path, sizeof path) != 0) {
        close();
        return;
    }
    const std::string full = path;
    // Strips a leading "/dev/", so "/dev/pts/3" becomes "pts/3"; a path without that prefix is
    // kept whole.
    name = full.rfind("/dev/", 0) == 0 ? full.substr(5) : full;
    slaveFd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slaveFd < 0) {
        close();
        return;
    }
    // cfmakeraw turns off echo, line editing and output processing, so bytes pass through the
    // slave unchanged.
    termios raw{};
    tcgetattr(slaveFd, &raw);
    cfmakeraw(&raw);
    tcsetattr(slaveFd, TCSANOW, &raw);
}

Pty::~Pty()
{
    close();
}

void Pty::close()
{
    if (slaveFd >= 0)
        ::close(slaveFd);
    if (masterFd >= 0)
        ::close(masterFd);
    slaveFd = masterFd = -1;
}

termios Pty::slaveAttributes() const
{
    termios t{};
    tcgetattr(slaveFd, &t);
    return t;
}

bool Pty::write(const std::vector<unsigned char>& bytes) const
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may accept fewer bytes than asked, so the loop continues from done. EINTR retries,
        // and any other error or a zero count gives false.
        const ssize_t n = ::write(masterFd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::vector<unsigned char> Pty::read(std::size_t count, std::chrono::milliseconds quiet) const
{
    std::vector<unsigned char> bytes;
    while (bytes.size() < count) {
        pollfd fd{masterFd, POLLIN, 0};
        // A poll timeout, a poll error or any event other than POLLIN ends the loop, so the result
        // may hold fewer than count bytes.
        if (poll(&fd, 1, static_cast<int>(quiet.count())) <= 0 || !(fd.revents & POLLIN))
            break;
        unsigned char block[256];
        // Takes at most 256 bytes per round and never more than are still wanted; count 300 reads
        // 256 and then 44.
        const std::size_t want = std::min(sizeof block, count - bytes.size());
        const ssize_t n = ::read(masterFd, block, want);
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), block, block + n);
    }
    return bytes;
}

void Pty::drain() const
{
    // With a zero timeout each read returns only what is already buffered, and the loop stops at
    // the first empty result.
    while (!read(4096, std::chrono::milliseconds(0)).empty()) {
    }
}
