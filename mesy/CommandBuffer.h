#pragma once

namespace Mesy {

// Command buffers of the MCPD and the checks of its answers, as pure functions over
// 16-bit word buffers in the PC's byte order, fed by the command exchange and by
// fuzzers alike.
//
// Command buffer: 0 length (10 + n), 1 type 0x8000, 2 header length 10, 3 buffer
// number, 4 command, 5 module id in the high byte, 6-8 time stamp 0, 9 checksum (XOR
// of words 0-8 and the data words), 10.. n data words, then 0xFFFF.
class CommandBuffer {
public:
    static constexpr int WORDS = 500;
    static constexpr int HEADER_WORDS = 10;
    static constexpr int MAX_DATA_WORDS = WORDS - HEADER_WORDS - 1;
    static constexpr int ANSWER_BYTES = 2 * WORDS;

    // Writes the buffer into words 0 .. 10+n of buffer (WORDS long) and returns the
    // datagram's size in bytes, 2n + 22; -1 (nothing written) when n exceeds
    // MAX_DATA_WORDS.
    static int build(unsigned short* buffer, unsigned short number, unsigned short cmd, unsigned char id,
                     const unsigned short* data, int n);
    // XOR of the first words words, word 9 left out.
    static unsigned short checksum(const unsigned short* buffer, int words);

    enum class Verdict {
        Accepted,
        NotInterpreted, // a valid answer with the module's "could not interpret" bit
        TooLong,        // states more words than a reply buffer holds
        Short,          // fewer bytes than its header or its stated length
        NotAnAnswer,    // type bit 15 clear
        OtherNumber,    // another buffer number: stale, or not ours
        OtherModule,
        OtherCommand,
    };
    struct Answer {
        Verdict verdict;
        unsigned short length;  // word 0
        unsigned long time = 0; // words 6-8, for Accepted and NotInterpreted
        int firstData = 0;      // data words are firstData .. endData - 1
        int endData = 0;
    };
    // reply holds bytes received bytes (at most ANSWER_BYTES) of the answer to command
    // cmd with buffer number number sent to module id; anyId accepts any module id.
    static Answer check(const unsigned short* reply, int bytes, unsigned short number, unsigned short cmd,
                        unsigned char id, bool anyId);
};

} // namespace Mesy
