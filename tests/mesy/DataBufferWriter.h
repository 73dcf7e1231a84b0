/*
 * Builds MCPD data buffers as byte strings for tests. The constructor lays down the header,
 * neutron and trigger each append one 48-bit event, and bytes() fills in the length and serialises
 * the words. Calls chain, each returning the writer.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Writes MCPD data buffers word by word as a module sends them: 21 header words, then
// three words per event, low word first, in the PC's byte order.
class DataBufferWriter {
public:
    DataBufferWriter(std::uint16_t number, std::uint8_t module, std::uint64_t time,
                     std::array<std::uint64_t, 4> parameters = {})
    {
        // Word 0 is filled with the total length in bytes(), word 2 is the header length 21, and
        // the module id sits in word 5's high byte. Time (3 words) and four parameters (12 words)
        // bring the header to 21 words.
        words = {0, 0, 21, number, 0, static_cast<std::uint16_t>(module << 8)};
        put48(time);
        for (auto p : parameters)
            put48(p);
    }
    DataBufferWriter& neutron(unsigned mpsd, unsigned channel, unsigned amplitude, unsigned position, unsigned offset)
    {
        // Fields are shifted but not masked, so a value wider than its field spills into the next
        // one.
        put48(std::uint64_t{mpsd} << 44 | std::uint64_t{channel} << 39 | std::uint64_t{amplitude} << 29 |
              std::uint64_t{position} << 19 | offset);
        return *this;
    }
    DataBufferWriter& trigger(unsigned cell, unsigned source, unsigned data, unsigned offset)
    {
        // Bit 47 set marks the event as a trigger.
        put48(std::uint64_t{1} << 47 | std::uint64_t{source} << 44 | std::uint64_t{cell} << 40 |
              std::uint64_t{data} << 19 | offset);
        return *this;
    }
    DataBufferWriter& raw(std::uint16_t word)
    {
        words.push_back(word);
        return *this;
    }
    std::string bytes() const
    {
        std::vector<std::uint16_t> out = words;
        // Works on a copy, so bytes() can be called again after more events are added.
        out[0] = static_cast<std::uint16_t>(out.size());
        std::string text;
        for (auto w : out) {
            // Low byte first.
            text += static_cast<char>(w & 0xFF);
            text += static_cast<char>(w >> 8);
        }
        return text;
    }

private:
    void put48(std::uint64_t value)
    {
        for (int i = 0; i < 3; ++i)
            words.push_back(static_cast<std::uint16_t>(value >> (16 * i)));
    }

    std::vector<std::uint16_t> words;
};
