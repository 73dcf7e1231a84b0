/*
 * Checks the driver's reply decoding without a card. process_answer turns the words a card sends
 * into a status code, text written to a stream and, for spectra, values written to a buffer. The
 * helpers words, record and status build replies from text, and decode runs process_answer with no
 * spectrum destination. The codes seen here are those mapped from the six status digits, 13 for a
 * checksum mismatch and 20 for a malformed reply. checksum, the word-count test complete and the
 * poll count derived from a timeout are checked as well.
 */
#include "mca/TrumpPCI.h"
#include "tests/mca/TrumpReplies.h"

#include <gtest/gtest.h>

namespace {

using namespace trumpreplies;

struct Decoded {
    unsigned code;
    std::string stream;
};

Decoded decode(const std::vector<unsigned>& reply)
{
    std::stringstream s;
    // A null destination with length 0 stores no spectrum values; only the code and the stream
    // text come back.
    const unsigned code = TrumpPCI::process_answer(reply.data(), reply.size(), &s, nullptr, 0);
    return {code, s.str()};
}

Decoded decode(const std::string& text)
{
    return decode(words(text));
}

TEST(TrumpPCIAnswer, ChecksumIsThePlainByteSum)
{
    EXPECT_EQ(TrumpPCI::checksum(""), 0u);
    // '%' is 37 and each '0' is 48, so "%000000" sums to 37 + 6·48 = 325.
    EXPECT_EQ(TrumpPCI::checksum("%000000"), 325u);
    // Bytes are summed as unsigned values: two 0xFF bytes give 510, not a negative sum.
    EXPECT_EQ(TrumpPCI::checksum(std::string("\xFF\xFF", 2)), 510u);
}

TEST(TrumpPCIAnswer, StatusChecksumCountsModulo256)
{
    // "%000000" sums to 325, and 325 mod 256 = 69, so "069" matches and "070" gives 13. "325" is
    // also accepted because it agrees modulo 256. A non-digit in the checksum gives 13, not the
    // malformed code 20.
    EXPECT_EQ(decode("%000000069\n").code, 0u);
    EXPECT_EQ(decode("%000000070\n").code, 13u);
    EXPECT_EQ(decode("%000000325\n").code, 0u);
    EXPECT_EQ(decode("%000000x69\n").code, 13u);
}

TEST(TrumpPCIAnswer, StatusDigitsMapToCardErrorCodes)
{
    // Digit groups not in the card's list, and any text that is not six digits, map to 21. Only
    // the six-digit entries are also run through a full status record.
    const std::pair<const char*, unsigned> table[] = {
        {"000000", 0},  {"000005", 1},  {"000006", 2},  {"129001", 3},  {"129002", 4},  {"129003", 5},  {"129004", 6},
        {"129005", 7},  {"129006", 8},  {"129007", 9},  {"129132", 10}, {"130128", 11}, {"130129", 12}, {"131128", 14},
        {"131129", 15}, {"131130", 16}, {"131132", 17}, {"131135", 18}, {"131136", 19}, {"000001", 21}, {"129000", 21},
        {"129008", 21}, {"130130", 21}, {"131131", 21}, {"999999", 21}, {"12A000", 21}, {"000", 21},
    };
    for (const auto& [digits, code] : table) {
        EXPECT_EQ(TrumpPCI::raw2ecode(digits), code) << digits;
        if (std::string(digits).size() == 6) {
            EXPECT_EQ(decode(status(digits)).code, code) << digits;
        }
    }
}

TEST(TrumpPCIAnswer, ErrorStatusWinsOverTheDataRecord)
{
    // The error code from the status is returned even though the data record before it is well
    // formed.
    EXPECT_EQ(decode(record('A', "123") + status("129002")).code, 4u);
}

TEST(TrumpPCIAnswer, EveryDataRecordTypeWritesItsFields)
{
    // Eighteen five-digit fields; the J layout writes each one followed by a space.
    const std::string j = "0000100002000030000400005000060000700008000090001000011000120001300014000150001600017"
                          "00018";
    const struct {
        std::string text;
        std::string stream;
    } table[] = {
        {record('A', "1234"), "1234"},
        {record('C', "COI"), "COI"},
        {record('E', "1.5000"), "1.5000"},
        {record('G', "1 2 3"), "1 2 3"},
        {record('A', ""), ""},
        {record('D', "0001201024"), "00012 01024"},
        {"$FV1.05 X\r", "V1.05 X"},
        {"$FV1.05123\r", "V1.05123"},
        {"$IT\r", "1"},
        {"$IF999\r", "0"},
        {"$Ix\r", "0"},
        {record('J', j), "00001 00002 00003 00004 00005 00006 00007 00008 00009 00010 00011 00012 00013 00014 "
                         "00015 00016 00017 00018 "},
        {record('M', "0000000123000000010000002READY"), "0000000123 0000000100 00002 READY"},
        {record('N', "001002003"), "001 002 003 "},
        {"SERIAL 4711\r", "4711"},
        {"WORD 12\r", "12"},
        {"MASK 1 2\r", "1 2"},
    };
    for (const auto& row : table) {
        const auto d = decode(row.text + status());
        EXPECT_EQ(d.code, 0u) << row.text;
        EXPECT_EQ(d.stream, row.stream) << row.text;
    }
}

TEST(TrumpPCIAnswer, MalformedRepliesYield20WithoutReadingPastTheirEnd)
{
    const std::string table[] = {
        "no percent at all",
        "%0000000",                   // status record cut short
        record('B', "12") + status(), // types the card does not send
        record('H', "12") + status(),
        record('Z', "12") + status(),
        record('D', "000120102") + status(), // one character short of its layout
        record('J', "0000100002") + status(),
        record('M', "0000000123") + status(),
        record('N', "00100") + status(),
        "$A1\r" + status(), // "%" before position 4 of a data record
        "$\r" + status(),
        "$" + status(),
        "NOSPACE\r" + status(), // keyword reply without a space before the terminator
        "WORD\r" + status(),
    };
    for (const auto& text : table) {
        // Every one of these forms returns 20, and the stream stays empty.
        const auto d = decode(words(text, 0));
        EXPECT_EQ(d.code, 20u) << text;
        EXPECT_EQ(d.stream, "") << text;
    }
    // A keyword reply that has a space with nothing after it is accepted.
    EXPECT_EQ(decode("WORD \r" + status()).code, 0u);
}

TEST(TrumpPCIAnswer, DataChecksumIsCheckedExceptForFreeTextAndFlags)
{
    EXPECT_EQ(decode(record('A', "12", 1) + status()).code, 13u);
    EXPECT_EQ(decode(record('D', "0000100002", 7) + status()).code, 13u);
    EXPECT_EQ(decode("$IT000\r" + status()).code, 0u);
    EXPECT_EQ(decode("$Fabc000\r" + status()).code, 0u);
    EXPECT_EQ(decode(record('A', "12") + status("000000", 1)).code, 13u);
}

TEST(TrumpPCIAnswer, TextStopsAfterTheLineFeedThatFollowsAPercent)
{
    // A line feed before the "%" does not end the text; what follows the status is not read.
    auto reply = words("A\nB 7\r" + status() + "ZZZZ");
    EXPECT_EQ(decode(reply).stream, "7");
    // Bits 16 to 31 of a text word are ignored.
    for (auto& w : reply)
        w |= 0xABCD0000u;
    EXPECT_EQ(decode(reply).stream, "7");
    // Only the words received count: a status beyond them is not seen.
    const auto full = words("V 1\r" + status());
    std::stringstream s;
    // Only 3 words are passed, so the status is never reached and the reply counts as malformed.
    EXPECT_EQ(TrumpPCI::process_answer(full.data(), 3, &s, nullptr, 0), 20u);
}

TEST(TrumpPCIAnswer, NullStreamWritesNothingAndStillChecks)
{
    const auto reply = words(record('A', "5") + status());
    // Without a stream the checksum is still checked, so the bad record still gives 13.
    EXPECT_EQ(TrumpPCI::process_answer(reply.data(), reply.size(), nullptr, nullptr, 0), 0u);
    const auto bad = words(record('A', "5", 1) + status());
    EXPECT_EQ(TrumpPCI::process_answer(bad.data(), bad.size(), nullptr, nullptr, 0), 13u);
}

// A spectrum reply of n channels: value of channel j is j * 70001 (both halves used).
std::vector<unsigned> spectrumReply(unsigned channels, long long bytes)
{
    // Each channel value is split into a low and a high 16-bit word. Because 70001 exceeds 65535,
    // both halves are nonzero from channel 1 on, and a wrong pairing would show.
    std::vector<unsigned> data;
    for (unsigned j = 0; j < channels; ++j) {
        const unsigned value = j * 70001u;
        data.push_back(value & 0xFFFF);
        data.push_back(value >> 16);
    }
    return words("SPECTRUM " + std::to_string(bytes) + "\r" + status(), 128, data);
}

TEST(TrumpPCIAnswer, SpectrumCombinesWordPairsFromWord128)
{
    const auto reply = spectrumReply(256, 256 * 8);
    // 128 words before the data plus 2·256 data words make 640.
    ASSERT_EQ(reply.size(), 640u);
    std::vector<unsigned> values(256, 0xDEADBEEF);
    std::stringstream s;
    EXPECT_EQ(TrumpPCI::process_answer(reply.data(), reply.size(), &s, values.data(), values.size()), 0u);
    for (unsigned j = 0; j < 256; ++j)
        ASSERT_EQ(values[j], j * 70001u) << j;
    // Spectrum values go only to the destination; nothing is written to the stream.
    EXPECT_EQ(s.str(), "");
}

TEST(TrumpPCIAnswer, SpectrumNeverWritesBeyondTheDestinationOrTheWordsReceived)
{
    // The byte count decides how many values there are, but the destination holds only 100.
    const auto reply = spectrumReply(256, 256 * 8);
    std::vector<unsigned> values(101, 0xDEADBEEF);
    // The byte count allows 256 values, but only 100 are stored, and values[100] keeps its marker.
    EXPECT_EQ(TrumpPCI::process_answer(reply.data(), reply.size(), nullptr, values.data(), 100), 0u);
    EXPECT_EQ(values[99], 99u * 70001u);
    EXPECT_EQ(values[100], 0xDEADBEEFu);
    // A byte count beyond the words received is malformed.
    const auto overclaimed = spectrumReply(256, 257 * 8);
    std::vector<unsigned> big(2048, 0);
    // 257·8 bytes claims 514 data words, but only 512 follow word 128, so the reply gives 20.
    EXPECT_EQ(TrumpPCI::process_answer(overclaimed.data(), overclaimed.size(), nullptr, big.data(), big.size()), 20u);
    // Three bytes or fewer store nothing; a null destination stores nothing.
    const auto tiny = spectrumReply(256, 3);
    EXPECT_EQ(TrumpPCI::process_answer(tiny.data(), tiny.size(), nullptr, values.data(), 100), 0u);
    EXPECT_EQ(TrumpPCI::process_answer(reply.data(), reply.size(), nullptr, nullptr, 100), 0u);
    // An unreadable byte count is malformed.
    const auto garbage = words("SPECTRUM x\r" + status(), 640);
    EXPECT_EQ(TrumpPCI::process_answer(garbage.data(), garbage.size(), nullptr, values.data(), 100), 20u);
}

// An odd number of data words still ends in a value: its high half is the next word.
TEST(TrumpPCIAnswer, SpectrumOfAnOddWordCountKeepsItsLastValue)
{
    struct Case {
        long long bytes;
        std::size_t values;
    } cases[] = {{511 * 4, 256}, {511 * 4 + 3, 256}, {510 * 4, 255}, {509 * 4, 255}, {4, 1}, {8, 1}, {12, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto claimed = spectrumReply(256, c.bytes);
        std::vector<unsigned> values(257, 0xDEADBEEF);
        EXPECT_EQ(TrumpPCI::process_answer(claimed.data(), claimed.size(), nullptr, values.data(), values.size()), 0u);
        for (std::size_t j = 0; j < values.size(); ++j)
            ASSERT_EQ(values[j], j < c.values ? j * 70001u : 0xDEADBEEFu) << j;
    }
}

TEST(TrumpPCIAnswer, CompletenessCountsWords)
{
    // A reply without a spectrum is complete from 128 words on. A spectrum reply is complete only
    // at exactly 640, 1152, 2176 or 4224 words, that is 128 plus 512, 1024, 2048 or 4096.
    EXPECT_FALSE(TrumpPCI::complete(127, false));
    EXPECT_TRUE(TrumpPCI::complete(128, false));
    EXPECT_TRUE(TrumpPCI::complete(4224, false));
    for (std::size_t n : {640, 1152, 2176, 4224})
        EXPECT_TRUE(TrumpPCI::complete(n, true)) << n;
    for (std::size_t n : {128, 639, 641, 1024, 2048, 4223})
        EXPECT_FALSE(TrumpPCI::complete(n, true)) << n;
}

TEST(TrumpPCIAnswer, PollCountTruncatesTheTimeoutTimes100)
{
    // The count is the timeout times 100, truncated. 0.29·100 in double arithmetic lies just under
    // 29, so it gives 28. 0.009 gives 0, and negative or NaN timeouts give 0.
    const std::pair<double, long long> table[] = {{0.1, 10}, {0.29, 28},       {0.009, 0},    {0.0, 0},
                                                  {-5.0, 0}, {1000.0, 100000}, {0.0 / 0.0, 0}};
    for (const auto& [ms, polls] : table)
        EXPECT_EQ(TrumpPCI::pollCountFor(ms), polls) << ms;
}

} // namespace
