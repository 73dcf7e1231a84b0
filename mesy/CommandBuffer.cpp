/*
 * Builds MCPD command datagrams into a caller's word buffer, computes their XOR checksum and
 * classifies a received answer against the command that was sent. build and check share the header
 * layout and constants. check only reads the reply and reports where its data words lie, without
 * copying them. Nothing here keeps state between calls.
 */
#include "mesy/CommandBuffer.h"

namespace Mesy {

int CommandBuffer::build(unsigned short* buffer, unsigned short number, unsigned short cmd, unsigned char id,
                         const unsigned short* data, int n)
{
    if (n < 0 || n > MAX_DATA_WORDS)
        return -1;
    // The length counts header and data words but not the trailing 0xFFFF, so n = 3 gives 13.
    buffer[0] = static_cast<unsigned short>(n + HEADER_WORDS);
    buffer[1] = 0x8000;
    buffer[2] = HEADER_WORDS;
    buffer[3] = number;
    buffer[4] = cmd;
    buffer[5] = static_cast<unsigned short>(id << 8);
    // Word 9 is zeroed here and filled last. checksum skips it in any case.
    buffer[6] = buffer[7] = buffer[8] = 0;
    for (int i = 0; i < n; ++i)
        buffer[HEADER_WORDS + i] = data[i];
    // The trailer sits right after the data. The checksum is taken over HEADER_WORDS + n words, so
    // it leaves the trailer out and runs only once every other word is in place.
    buffer[HEADER_WORDS + n] = 0xFFFF;
    buffer[9] = checksum(buffer, HEADER_WORDS + n);
    // The byte count includes the trailer word, so n = 3 gives 6 + 20 + 2 = 28.
    return 2 * n + 2 * HEADER_WORDS + 2;
}

unsigned short CommandBuffer::checksum(const unsigned short* buffer, int words)
{
    unsigned short sum = 0;
    for (int i = 0; i < words; ++i)
        if (i != 9)
            sum ^= buffer[i];
    return sum;
}

CommandBuffer::Answer CommandBuffer::check(const unsigned short* reply, int bytes, unsigned short number,
                                           unsigned short cmd, unsigned char id, bool anyId)
{
    Answer answer{Verdict::Short, 0};
    // Not even word 0 arrived, so this returns Short with length 0.
    if (bytes < 2)
        return answer;
    answer.length = reply[0];
    // The stated length is still reported, even with the TooLong verdict.
    if (reply[0] > WORDS) {
        answer.verdict = Verdict::TooLong;
        return answer;
    }
    // Words beyond the datagram would be those of an earlier answer.
    if (bytes > ANSWER_BYTES || bytes < 2 * 9 || bytes < 2 * reply[0])
        return answer;
    // The first failing test decides the verdict. The command is compared with bit 15 masked off,
    // because that bit marks NotInterpreted.
    if (!(reply[1] & 0x8000))
        answer.verdict = Verdict::NotAnAnswer;
    else if (reply[3] != number)
        answer.verdict = Verdict::OtherNumber;
    else if (!anyId && (reply[5] >> 8) != id)
        answer.verdict = Verdict::OtherModule;
    else if ((reply[4] & 0x7FFF) != cmd)
        answer.verdict = Verdict::OtherCommand;
    else
        answer.verdict = (reply[4] & 0x8000) ? Verdict::NotInterpreted : Verdict::Accepted;
    // Every other verdict leaves time and the data positions at 0.
    if (answer.verdict != Verdict::Accepted && answer.verdict != Verdict::NotInterpreted)
        return answer;
    // Word 6 holds the low 16 bits and word 8 the high ones.
    answer.time =
        reply[6] + (static_cast<unsigned long>(reply[7]) << 16) + (static_cast<unsigned long>(reply[8]) << 32);
    // A header length beyond the buffer length leaves no data words, and no position
    // outside what arrived.
    answer.firstData = reply[2] < reply[0] ? reply[2] : reply[0];
    // The earlier check bytes >= 2 * reply[0] keeps endData within what arrived. For example
    // reply[0] = 12 and reply[2] = 10 give data words 10 and 11.
    answer.endData = reply[0];
    return answer;
}

} // namespace Mesy
