#pragma once

#include <array>

// Finds the serial crate controller's reply in the bytes that come back after a
// frame. The controller echoes the frame; the reply starts a fixed distance after
// the echoed crate byte (10 for a write frame, 6 for a read frame) and ends with a
// check byte, the only reply byte with bit 6 set, such that 0x40 XOR all reply
// bytes is 0. Noise may precede the echo and may contain the crate byte, so each
// occurrence is a candidate that the reply's shape and check byte must confirm,
// and its echo must be that of the frame sent (a late reply to an earlier command
// is not this command's answer).
//
// Pure over a fixed buffer: the line (or a fuzzer) puts bytes in, scan() decides.
class SerialReplyScanner {
public:
    static constexpr int CAPACITY = 100;
    static constexpr int ECHO_LENGTH = 16;
    static constexpr int WRITE_REPLY_OFFSET = 10;
    static constexpr int READ_REPLY_OFFSET = 6;
    static constexpr int MIN_LENGTH = 2;

    enum class Outcome { NeedMore, Reply, StatusError };

    // frame: the 16 bytes sent; length: reply length (2 to CAPACITY); gapLimit: how far
    // past a candidate's reply start the check byte may still be awaited.
    SerialReplyScanner(const unsigned char* frame, int length, int gapLimit, bool writeFrame);

    unsigned char* space() { return buffer.data() + fill; }
    int spaceLeft() const { return CAPACITY - fill; }
    // How many more bytes can settle the current candidate or bring a new one
    // (at most spaceLeft(); 0 when the buffer is full).
    int wanted() const;
    // count bytes were written at space(); more than spaceLeft() are not taken.
    void received(int count);
    // Copies in as many bytes as fit; returns the number taken.
    int append(const unsigned char* bytes, int count);

    // Examines everything received so far.
    Outcome scan();

    // After Outcome::Reply (or StatusError): the length() reply bytes.
    const unsigned char* reply() const { return buffer.data() + start; }
    int replyStart() const { return start; }
    int length() const { return replyLength; }
    int filled() const { return fill; }

private:
    void dropCandidate() { collecting = false; }
    bool echoMatches() const;

    std::array<unsigned char, CAPACITY> buffer{};
    std::array<unsigned char, ECHO_LENGTH> frame{};
    int replyLength;
    int gapLimit;
    int offset;
    int fill = 0;
    int searchPos = 0;
    bool collecting = false;
    int candidate = 0;
    int start = 0;
    int examine = 0;
};
