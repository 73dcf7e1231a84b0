#include "sim/LoopbackUdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

int openLoopbackUdp(std::uint16_t port, std::uint16_t& bound, int flags)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // getsockname reads back the chosen port; on either failure the socket is closed and -1
    // returned.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    bound = ntohs(address.sin_port);
    return fd;
}

std::uint16_t freeLoopbackUdpPort()
{
    std::uint16_t port = 0;
    // The socket is closed at once, so the port was only free at that moment; 0 is returned when
    // no socket could be opened.
    const int fd = openLoopbackUdp(0, port);
    if (fd >= 0)
        close(fd);
    return port;
}

} // namespace sim
