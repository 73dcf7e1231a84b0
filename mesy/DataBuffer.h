#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace Mesy {

// The data buffers an MCPD streams while an acquisition runs, read in place as pure
// functions over the received bytes (16-bit words in the PC's byte order). The number
// of words follows from the datagram's size, never from its word 0.
//
// Header: 3 buffer number, 5 module id in the high byte, 6-8 time stamp, 9-20 four
// 48-bit parameters; events of three words each from word 21 on.
class DataBuffer {
public:
    static constexpr int MAX_BYTES = 65508;
    static constexpr int HEADER_WORDS = 21;
    static constexpr int EVENT_WORDS = 3;

    struct Header {
        std::uint16_t number;
        int module;
        std::uint64_t time;
        std::array<std::uint64_t, 4> parameters;
    };

    // A 48-bit event split into its fields; the neutron or the trigger fields apply.
    struct Event {
        bool trigger;
        std::uint32_t offset; // to the header's time stamp
        // neutron events
        int tube; // 8 x MPSD + channel
        int amplitude;
        int position;
        // trigger events
        unsigned cell;
        unsigned source;
        unsigned data;
    };

    static int words(int bytes) { return bytes < 0 ? 0 : bytes / 2; }
    static std::uint16_t word(const unsigned char* bytes, int index)
    {
        std::uint16_t w;
        std::memcpy(&w, bytes + 2 * index, sizeof w);
        return w;
    }
    static std::uint64_t word48(const unsigned char* bytes, int index)
    {
        return word(bytes, index) | static_cast<std::uint64_t>(word(bytes, index + 1)) << 16 |
               static_cast<std::uint64_t>(word(bytes, index + 2)) << 32;
    }
    // False, header untouched, when fewer than the header's words arrived.
    static bool header(const unsigned char* bytes, int size, Header& header);
    // Complete events only: an incomplete last event does not count.
    static int eventCount(int bytes)
    {
        const int n = words(bytes) - HEADER_WORDS;
        return n > 0 ? n / EVENT_WORDS : 0;
    }
    static const unsigned char* event(const unsigned char* bytes, int index)
    {
        return bytes + 2 * (HEADER_WORDS + EVENT_WORDS * index);
    }
    static std::uint64_t eventWord(const unsigned char* event) { return word48(event, 0); }

    static bool isTrigger(std::uint64_t e) { return e >> 47 & 1; }
    static std::uint32_t offset(std::uint64_t e) { return e & 0x7FFFF; }
    static int tube(std::uint64_t e) { return static_cast<int>(8 * (e >> 44 & 7) + (e >> 39 & 7)); }
    static int amplitude(std::uint64_t e) { return static_cast<int>(e >> 29 & 0x3FF); }
    static int position(std::uint64_t e) { return static_cast<int>(e >> 19 & 0x3FF); }
    static unsigned cell(std::uint64_t e) { return e >> 40 & 0xF; }
    static unsigned source(std::uint64_t e) { return e >> 44 & 7; }
    static unsigned data(std::uint64_t e) { return e >> 19 & 0x1FFFFF; }
    static Event decode(std::uint64_t e);
};

} // namespace Mesy
