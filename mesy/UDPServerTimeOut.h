#pragma once

#include "mesy/UDP.h"

#include <cstdint>

// A receiver on any local address whose reads give up after a set time (0: never).
class UDPServerTimeOut : public UDP {
public:
    // The receive buffer a new server asks for.
    static constexpr int RECEIVE_BUFFER_BYTES = 4 << 20;

    UDPServerTimeOut(int localPort, const std::vector<std::string>& farIPs, const std::vector<int>& farPorts,
                     const std::vector<int>& farIDs, int timeoutMs);

    // Asks for a receive buffer of bytes: as root beyond the system's limit, else up to
    // it. Answers the size the system then reports (it counts its own bookkeeping, so
    // twice what was granted), 0 without a socket.
    int SetReceiveBuffer(int bytes);
    int GetReceiveBuffer() const;

    // The receive buffer, in the system's reckoning, that a data stream of bytesPerSecond
    // in datagramsPerSecond needs so that no datagram is dropped while the reader is
    // held off.
    static std::uint64_t ReceiveBufferNeed(double bytesPerSecond, double datagramsPerSecond);
};
