#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Card replies built by hand for the tests, the way the card frames them.
namespace trumpreplies {

inline std::string sum3(const std::string& covered, int offset = 0)
{
    unsigned sum = 0;
    for (unsigned char c : covered)
        sum += c;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%03u", (sum + static_cast<unsigned>(offset)) % 256);
    return buf;
}

// "%", the six status digits, their checksum and the line feed.
inline std::string status(const std::string& digits = "000000", int spoil = 0)
{
    const std::string head = "%" + digits;
    return head + sum3(head, spoil) + "\n";
}

// A data record with its checksum and terminator.
inline std::string record(char type, const std::string& value, int spoil = 0)
{
    const std::string head = std::string("$") + type + value;
    return head + sum3(head, spoil) + "\r";
}

// Two characters per word, padded to at least minWords words; data words follow.
inline std::vector<unsigned> words(const std::string& text, std::size_t minWords = 128,
                                   const std::vector<unsigned>& data = {})
{
    std::vector<unsigned> w((text.size() + 1) / 2, 0);
    for (std::size_t i = 0; i < text.size(); ++i)
        w[i / 2] |= static_cast<unsigned>(static_cast<unsigned char>(text[i])) << (8 * (i % 2));
    if (w.size() < minWords)
        w.resize(minWords, 0);
    w.insert(w.end(), data.begin(), data.end());
    return w;
}

} // namespace trumpreplies
