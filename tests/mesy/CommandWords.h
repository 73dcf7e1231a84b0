#pragma once

#include <cstdint>
#include <vector>

// A command buffer word by word as the PC sends it: 10 header words, the data and the
// terminator; the checksum word makes the XOR of all words before the terminator zero.
inline std::vector<std::uint16_t> commandWords(std::uint16_t number, std::uint16_t cmd, std::uint8_t id,
                                               const std::vector<std::uint16_t>& data)
{
    std::vector<std::uint16_t> w{static_cast<std::uint16_t>(10 + data.size()), 0x8000, 10, number, cmd,
                                 static_cast<std::uint16_t>(id << 8),          0,      0,  0,      0};
    w.insert(w.end(), data.begin(), data.end());
    for (std::size_t i = 0; i < w.size(); ++i)
        w[9] ^= i == 9 ? 0 : w[i];
    w.push_back(0xFFFF);
    return w;
}
