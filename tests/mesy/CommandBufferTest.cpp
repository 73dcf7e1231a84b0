/*
 * Checks that CommandBuffer::build lays out a command datagram and that CommandBuffer::check
 * judges an answer, comparing bytes as the module sees them. build writes ten header words, the
 * data and a 0xFFFF terminator, and returns the byte count or -1. check takes the received words,
 * their byte count and the expected number, command and module. It returns a verdict with the
 * timestamp and the range of data words.
 */
#include "mesy/CommandBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Mesy::CommandBuffer;
using Verdict = CommandBuffer::Verdict;
using Words = std::vector<unsigned short>;
using Bytes = std::vector<unsigned char>;

Bytes built(unsigned short number, unsigned short cmd, unsigned char id, const Words& data)
{
    unsigned short buffer[CommandBuffer::WORDS];
    // The 0xAA fill exposes any header word build leaves unset.
    std::memset(buffer, 0xAA, sizeof buffer);
    const int bytes = CommandBuffer::build(buffer, number, cmd, id, data.data(), static_cast<int>(data.size()));
    // A refused build gives an empty vector, which matches no expected layout.
    if (bytes < 0)
        return {};
    Bytes out(static_cast<std::size_t>(bytes));
    std::memcpy(out.data(), buffer, out.size());
    return out;
}

// The datagram as the module sees it: little-endian words.
Bytes littleEndian(const Words& words)
{
    Bytes out;
    for (unsigned short w : words) {
        out.push_back(static_cast<unsigned char>(w & 0xFF));
        out.push_back(static_cast<unsigned char>(w >> 8));
    }
    return out;
}

struct BuildCase {
    const char* what;
    unsigned short number;
    unsigned short cmd;
    unsigned char id;
    Words data;
    Words expected;
};

class CommandBufferBuild : public ::testing::TestWithParam<BuildCase> {};

TEST_P(CommandBufferBuild, LaysOutHeaderChecksumDataAndTerminator)
{
    const auto& c = GetParam();
    EXPECT_EQ(built(c.number, c.cmd, c.id, c.data), littleEndian(c.expected)) << c.what;
}

// The checksum is the XOR of every word before the terminator, with the checksum word taken as 0:
// for start, 10^0x8000^10^0^1 = 0x8001. The id goes in the high byte of word 5, so 2 gives 0x0200.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandBufferBuild,
    ::testing::Values(
        BuildCase{"start without data", 0, 1, 0, {}, {10, 0x8000, 10, 0, 1, 0x0000, 0, 0, 0, 0x8001, 0xFFFF}},
        BuildCase{"clock 0x123456789ABC to module 2",
                  5,
                  7,
                  2,
                  {0x9ABC, 0x5678, 0x1234},
                  {13, 0x8000, 10, 5, 7, 0x0200, 0, 0, 0, 0x5CF5, 0x9ABC, 0x5678, 0x1234, 0xFFFF}},
        BuildCase{"serial line, empty text, module 3",
                  0x1234,
                  18,
                  3,
                  {3, 13, 10, 0},
                  {14, 0x8000, 10, 0x1234, 18, 0x0300, 0, 0, 0, 0x9126, 3, 13, 10, 0, 0xFFFF}}));

TEST(CommandBuffer, HoldsAtMost489DataWords)
{
    const Words full(489, 0x0101);
    const Bytes bytes = built(1, 31, 0, full);
    ASSERT_EQ(bytes.size(), 1000u);
    // 489 data words plus 10 header words and the terminator make 500 words, or 1000 bytes; the
    // length word says 499 because it leaves the terminator out.
    EXPECT_EQ(bytes[0] | bytes[1] << 8, 499);
    EXPECT_EQ(bytes[998], 0xFF);
    EXPECT_EQ(bytes[999], 0xFF);
    unsigned short buffer[CommandBuffer::WORDS];
    const Words over(490, 0);
    // One more data word, and build refuses with -1.
    EXPECT_EQ(CommandBuffer::build(buffer, 1, 31, 0, over.data(), 490), -1);
}

// A well-formed answer to command 9 with number 7 from module 2, carrying 3 words.
Words goodAnswer()
{
    // Word 5 holds the module in its high byte; its low byte 1 is not compared. The timestamp
    // words 0x3333, 0x2222, 0x0001 give 0x000122223333, low word first.
    return {13, 0x8000, 10, 7, 9, 0x0201, 0x3333, 0x2222, 0x0001, 0, 4, 5, 6, 0xFFFF};
}

CommandBuffer::Answer checkWords(const Words& reply, bool anyId = false, int bytes = -1)
{
    // The buffer is zeroed at full size, so words past the reply read as 0; bytes defaults to the
    // whole reply.
    unsigned short buffer[CommandBuffer::WORDS] = {};
    std::memcpy(buffer, reply.data(), reply.size() * 2);
    return CommandBuffer::check(buffer, bytes < 0 ? static_cast<int>(reply.size() * 2) : bytes, 7, 9, 2, anyId);
}

TEST(CommandBufferCheck, AcceptsTheAnswerAndGivesTimeAndDataWords)
{
    const auto answer = checkWords(goodAnswer());
    ASSERT_EQ(answer.verdict, Verdict::Accepted);
    EXPECT_EQ(answer.time, 0x000122223333ul);
    EXPECT_EQ(answer.firstData, 10);
    // The data runs from word 10 up to, but not including, word 13, the stated length.
    EXPECT_EQ(answer.endData, 13);
}

struct Spoil {
    const char* what;
    int word;
    unsigned short value;
    Verdict verdict;
};

class CommandBufferRejects : public ::testing::TestWithParam<Spoil> {};

TEST_P(CommandBufferRejects, EachRule)
{
    auto reply = goodAnswer();
    reply[GetParam().word] = GetParam().value;
    EXPECT_EQ(checkWords(reply).verdict, GetParam().verdict) << GetParam().what;
}

// Each case spoils one word: 501 exceeds a reply buffer, 20 exceeds the 14 words that arrived, and
// bit 15 set on the command word means the module could not interpret the command.
INSTANTIATE_TEST_SUITE_P(Rules, CommandBufferRejects,
                         ::testing::Values(Spoil{"states more words than a reply buffer", 0, 501, Verdict::TooLong},
                                           Spoil{"states more words than arrived", 0, 20, Verdict::Short},
                                           Spoil{"type bit 15 clear", 1, 0x0002, Verdict::NotAnAnswer},
                                           Spoil{"stale buffer number", 3, 6, Verdict::OtherNumber},
                                           Spoil{"another module", 5, 0x0301, Verdict::OtherModule},
                                           Spoil{"another command", 4, 10, Verdict::OtherCommand},
                                           Spoil{"could not interpret", 4, 0x8009, Verdict::NotInterpreted},
                                           Spoil{"checksum is not an answer's business", 9, 0x1234,
                                                 Verdict::Accepted}));

TEST(CommandBufferCheck, AnyIdAcceptsAnotherModule)
{
    auto reply = goodAnswer();
    // Module 7 in the high byte would be OtherModule without anyId.
    reply[5] = 0x0700;
    EXPECT_EQ(checkWords(reply, true).verdict, Verdict::Accepted);
}

TEST(CommandBufferCheck, ShortDatagramsAreNotReadBeyondTheirEnd)
{
    // 1 and 17 bytes end inside the 18 bytes needed, and 24 bytes hold only 12 of the 13 stated
    // words; 26 bytes hold all 13 and pass without the terminator.
    EXPECT_EQ(checkWords(goodAnswer(), false, 1).verdict, Verdict::Short);
    EXPECT_EQ(checkWords(goodAnswer(), false, 17).verdict, Verdict::Short);
    EXPECT_EQ(checkWords(goodAnswer(), false, 24).verdict, Verdict::Short);
    EXPECT_EQ(checkWords(goodAnswer(), false, 26).verdict, Verdict::Accepted);
}

// A datagram cut inside the header, whose length word claims no more than arrived: the
// header words past its end must not decide anything, nor be read.
TEST(CommandBufferCheck, DatagramsShorterThanTheHeaderAreShortWhateverTheirLengthWord)
{
    for (unsigned short length : {0, 1, 4, 8}) {
        auto reply = goodAnswer();
        reply[0] = length;
        for (int bytes = 9; bytes <= 17; ++bytes) {
            SCOPED_TRACE(testing::Message() << "length word " << length << ", " << bytes << " bytes");
            EXPECT_EQ(checkWords(reply, false, bytes).verdict, Verdict::Short)
                << "the rest of a valid header lies beyond";
            // Nothing beyond the datagram: a read past its end is a fault the sanitizers see.
            std::vector<unsigned short> exact(static_cast<std::size_t>(bytes + 1) / 2);
            // The copy holds (bytes + 1) / 2 words, rounding an odd count up, so it covers the
            // datagram plus at most one pad byte.
            std::memcpy(exact.data(), reply.data(), exact.size() * 2);
            EXPECT_EQ(CommandBuffer::check(exact.data(), bytes, 7, 9, 2, false).verdict, Verdict::Short);
        }
    }
    auto headerOnly = goodAnswer();
    headerOnly[0] = 9;
    // Nine words whose length word says 9 pass, so word 9, the checksum, is not needed.
    EXPECT_EQ(checkWords(headerOnly, false, 18).verdict, Verdict::Accepted) << "the whole header is enough";
}

TEST(CommandBufferCheck, HeaderLengthAtOrPastTheEndMeansNoData)
{
    auto reply = goodAnswer();
    // Word 2 is the header length; 13 puts the data start at the stated end, so there is no data.
    reply[2] = 13;
    auto answer = checkWords(reply);
    EXPECT_EQ(answer.endData - answer.firstData, 0);
    // 40 lies past the end, yet the answer is accepted with no data, and endData stays within the
    // 13 stated words.
    reply[2] = 40;
    answer = checkWords(reply);
    ASSERT_EQ(answer.verdict, Verdict::Accepted);
    EXPECT_EQ(answer.endData - answer.firstData, 0);
    EXPECT_LE(answer.endData, 13) << "no position beyond the answer";
}

} // namespace
