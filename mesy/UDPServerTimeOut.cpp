#include "mesy/UDPServerTimeOut.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

UDPServerTimeOut::UDPServerTimeOut(int localPort, const std::vector<std::string>& farIPs,
                                   const std::vector<int>& farPorts, const std::vector<int>& farIDs, int timeoutMs)
    : UDP(localPort, "", farIPs, farPorts, farIDs)
{
    timeval timeout{};
    timeout.tv_sec = timeoutMs / 1000;
    timeout.tv_usec = (timeoutMs % 1000) * 1000;
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        std::cerr << "ERROR (UDP::UDPServerTimeOut): setting the timeout has been failed!" << std::endl;
    // Modules send in bursts at up to millions of events per second; the system's default
    // receive buffer overflows within a few milliseconds of a late wake-up.
    SetReceiveBuffer(RECEIVE_BUFFER_BYTES);
}

int UDPServerTimeOut::SetReceiveBuffer(int bytes)
{
    if (sock == -1)
        return 0;
    // The plain request is cut down to net.core.rmem_max without a word; root may ask
    // past it.
    if (geteuid() != 0 || setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    return GetReceiveBuffer();
}

int UDPServerTimeOut::GetReceiveBuffer() const
{
    int bytes = 0;
    socklen_t length = sizeof bytes;
    if (sock == -1 || getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, &length) != 0)
        return 0;
    return bytes;
}

std::uint64_t UDPServerTimeOut::ReceiveBufferNeed(double bytesPerSecond, double datagramsPerSecond)
{
    // The system charges each queued datagram its whole allocation, not its payload: the
    // payload rounded up to the allocator's size class (up to twice it) plus about 1 KiB
    // of socket-buffer bookkeeping. The reader may be held off for a tenth of a second
    // (a page fault storm into fresh histograms, other processes on a busy machine), and
    // everything that arrives meanwhile must fit.
    constexpr double HELD_OFF_SECONDS = 0.1;
    constexpr double BOOKKEEPING_BYTES = 1024;
    const double charged = 2 * std::max(bytesPerSecond, 0.0) + BOOKKEEPING_BYTES * std::max(datagramsPerSecond, 0.0);
    return static_cast<std::uint64_t>(std::ceil(charged * HELD_OFF_SECONDS));
}
