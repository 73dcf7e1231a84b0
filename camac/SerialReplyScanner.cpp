#include "camac/SerialReplyScanner.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr unsigned char CHECK_BIT = 0x40;
}

SerialReplyScanner::SerialReplyScanner(const unsigned char* sent, int length, int gapLimit, bool writeFrame)
    : replyLength(std::clamp(length, MIN_LENGTH, CAPACITY)), gapLimit(gapLimit),
      offset(writeFrame ? WRITE_REPLY_OFFSET : READ_REPLY_OFFSET)
{
    std::memcpy(frame.data(), sent, frame.size());
}

bool SerialReplyScanner::echoMatches() const
{
    // Everything before the placeholder that precedes the reply: crate, A, F, N, data, check.
    const int echoed = offset - 1;
    return candidate + echoed <= fill && std::equal(frame.begin(), frame.begin() + echoed, buffer.begin() + candidate);
}

int SerialReplyScanner::wanted() const
{
    // Enough for the whole echo of the current candidate, or of a crate byte that
    // may come next: asking for more than arrives would wait out the line timeout.
    // A candidate still undecided after its echo is doubtful: take what comes.
    int target = searchPos + ECHO_LENGTH;
    if (collecting)
        target = fill < candidate + ECHO_LENGTH ? candidate + ECHO_LENGTH : CAPACITY;
    target = std::max(target, fill + 1);
    return std::min(target, CAPACITY) - fill;
}

void SerialReplyScanner::received(int count)
{
    if (count > 0)
        fill += std::min(count, spaceLeft());
}

int SerialReplyScanner::append(const unsigned char* bytes, int count)
{
    const int taken = std::clamp(count, 0, spaceLeft());
    if (taken > 0)
        std::memcpy(space(), bytes, static_cast<size_t>(taken));
    fill += taken;
    return taken;
}

SerialReplyScanner::Outcome SerialReplyScanner::scan()
{
    for (;;) {
        if (!collecting) {
            while (searchPos < fill && buffer[searchPos] != frame[0])
                ++searchPos;
            if (searchPos >= fill)
                return Outcome::NeedMore;
            candidate = searchPos++;
            start = candidate + offset;
            examine = start;
            collecting = true;
            if (start >= fill)
                return Outcome::NeedMore;
        }
        int k = examine;
        while (k < fill && buffer[k] < CHECK_BIT)
            ++k;
        if (k >= fill) {
            if (fill - start <= gapLimit) {
                examine = std::max(fill, start);
                return Outcome::NeedMore;
            }
            dropCandidate();
            continue;
        }
        if (k < start + replyLength - 2 || fill - start < replyLength || !echoMatches()) {
            dropCandidate();
            continue;
        }
        if (buffer[start + 1] & 0x01)
            return Outcome::StatusError;
        unsigned char check = CHECK_BIT;
        for (int i = 0; i < replyLength; ++i)
            check ^= buffer[start + i];
        if (check != 0) {
            dropCandidate();
            continue;
        }
        return Outcome::Reply;
    }
}
