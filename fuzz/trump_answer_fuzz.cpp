// The analyser card's reply decoding over arbitrary reply words, with a reply and a
// spectrum destination of exactly the sizes given, so that the sanitizers see any read
// or write beyond them.
#include "mca/TrumpPCI.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    // First byte: word width (text words of two bytes, or full words of four) and whether
    // the text is padded to the 128 header words; second: the destination's capacity.
    const bool fullWords = data[0] & 0x01;
    const bool padded = data[0] & 0x02;
    const bool withStream = data[0] & 0x04;
    const std::size_t capacity = static_cast<std::size_t>(data[1]) * 9;
    data += 2;
    size -= 2;
    std::vector<unsigned> reply;
    const std::size_t width = fullWords ? 4 : 2;
    for (std::size_t i = 0; i + width <= size; i += width) {
        unsigned word = 0;
        for (std::size_t b = 0; b < width; ++b)
            word |= static_cast<unsigned>(data[i + b]) << (8 * b);
        reply.push_back(word);
    }
    if (padded && reply.size() < TrumpPCI::HEADER_WORDS) {
        // The data words of a spectrum follow the header: repeat the input behind it.
        const std::vector<unsigned> text = reply;
        reply.resize(TrumpPCI::HEADER_WORDS, 0);
        for (std::size_t i = 0; i < 4 * text.size(); ++i)
            reply.push_back(text[i % text.size()]);
    }
    std::vector<unsigned> destination(capacity);
    std::stringstream stream;
    const unsigned code =
        TrumpPCI::process_answer(reply.empty() ? nullptr : reply.data(), reply.size(), withStream ? &stream : nullptr,
                                 capacity ? destination.data() : nullptr, capacity);
    if (code > 22 || code == 22)
        std::abort();
    if (code != 0 && !stream.str().empty())
        std::abort();
    return 0;
}
