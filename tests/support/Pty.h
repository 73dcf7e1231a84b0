#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <termios.h>
#include <vector>

// A pseudo-terminal pair for tests of serial code: the system under test opens the
// slave by its name under /dev, the test (or a simulated device) speaks on the master.
// The pair also keeps a slave descriptor of its own, so the master never sees a
// hang-up while the code under test closes and reopens the port. The slave starts raw.
class Pty {
public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return masterFd >= 0 && slaveFd >= 0; }
    int master() const { return masterFd; }
    int slave() const { return slaveFd; }
    // Relative to /dev, as serial ports are named to the system: e.g. "pts/3".
    const std::string& slaveName() const { return name; }
    std::string slavePath() const { return "/dev/" + name; }
    // The slave's terminal attributes as the code under test left them.
    termios slaveAttributes() const;
    void close();

    // Peer side, on the master.
    bool write(const std::vector<unsigned char>& bytes) const;
    // Up to count bytes: returns when count arrived or nothing came for quiet.
    std::vector<unsigned char> read(std::size_t count, std::chrono::milliseconds quiet) const;
    // Discards what the slave side has sent so far.
    void drain() const;

private:
    int masterFd = -1;
    int slaveFd = -1;
    std::string name;
};
