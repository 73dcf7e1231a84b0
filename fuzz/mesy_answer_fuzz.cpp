// The check of MCPD answers over arbitrary datagrams, with the buffer number, command
// and module id expected taken from the first bytes.
#include "mesy/CommandBuffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using Mesy::CommandBuffer;
    if (size < 4)
        return 0;
    const unsigned short number = static_cast<unsigned short>(data[0] | data[1] << 8);
    const unsigned short cmd = data[2] & 0x3F;
    const unsigned char id = data[3] & 0x07;
    const bool anyId = data[3] & 0x80;
    data += 4;
    size -= 4;
    // As the command exchange receives it: at most a reply buffer's worth of bytes.
    unsigned short reply[CommandBuffer::WORDS];
    std::memset(reply, 0xA5, sizeof reply);
    const int bytes = static_cast<int>(size < sizeof reply ? size : sizeof reply);
    std::memcpy(reply, data, static_cast<std::size_t>(bytes));
    const auto answer = CommandBuffer::check(reply, bytes, number, cmd, id, anyId);
    using Verdict = CommandBuffer::Verdict;
    if (answer.verdict == Verdict::Accepted || answer.verdict == Verdict::NotInterpreted) {
        // Data words lie within the stated length, which lies within what arrived.
        if (answer.firstData < 0 || answer.endData < answer.firstData || answer.endData > CommandBuffer::WORDS ||
            (answer.endData > answer.firstData && 2 * answer.endData > bytes))
            std::abort();
        if (reply[3] != number || (reply[4] & 0x7FFF) != cmd || !(reply[1] & 0x8000))
            std::abort();
        if (!anyId && (reply[5] >> 8) != id)
            std::abort();
        if ((answer.verdict == Verdict::NotInterpreted) != static_cast<bool>(reply[4] & 0x8000))
            std::abort();
    }

    // Building a command from the same bytes always yields a buffer its own check sums.
    unsigned short buffer[CommandBuffer::WORDS];
    const int n = static_cast<int>(size / 2 < 500 ? size / 2 : 500);
    unsigned short words[500];
    std::memcpy(words, data, static_cast<std::size_t>(n) * 2);
    const int built = CommandBuffer::build(buffer, number, cmd, id, words, n);
    if ((n > CommandBuffer::MAX_DATA_WORDS) != (built < 0))
        std::abort();
    if (built >= 0) {
        unsigned short sum = 0;
        for (int i = 0; i < buffer[0]; ++i)
            sum ^= buffer[i];
        if (sum != 0 || built != 2 * buffer[0] + 2 || buffer[buffer[0]] != 0xFFFF)
            std::abort();
    }
    return 0;
}
