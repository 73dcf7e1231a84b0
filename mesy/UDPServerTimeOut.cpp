#include "mesy/UDPServerTimeOut.h"

#include <iostream>
#include <sys/socket.h>
#include <sys/time.h>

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
    // receive buffer overflows within a few milliseconds of a late wake-up. The system
    // caps the request at its own limit, which is fine.
    const int receiveBuffer = 4 << 20;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
}
