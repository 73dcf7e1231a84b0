#pragma once

#include <cstdint>

namespace sim {

// A datagram socket on port of 127.0.0.1 (0: any free one), close-on-exec and with the
// further type flags given; the port it is bound to in bound. -1 when it cannot be had.
int openLoopbackUdp(std::uint16_t port, std::uint16_t& bound, int flags = 0);

// A UDP port of 127.0.0.1 that nothing uses at the moment.
std::uint16_t freeLoopbackUdpPort();

} // namespace sim
