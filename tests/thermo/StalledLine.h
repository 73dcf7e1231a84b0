#pragma once

#include "tests/support/Pty.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Fills the pty's slave-to-master direction, so that the next write of the code under
// test fails as on a line that takes nothing; drain() on the master frees it again.
inline bool stallLine(const Pty& pty)
{
    const int flags = fcntl(pty.slave(), F_GETFL);
    if (flags < 0 || fcntl(pty.slave(), F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    // The kernel moves queued bytes on in the background: fill until it stays full.
    std::vector<unsigned char> block(4096, 'x');
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 1000; ++i)
            if (::write(pty.slave(), block.data(), block.size()) < 0)
                break;
        if (errno != EAGAIN)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (::write(pty.slave(), block.data(), 1) < 0 && errno == EAGAIN)
            return true;
    }
    return false;
}
