/*
 * Tests SerialReplyScanner, which searches incoming line bytes for the echo of the sent frame with
 * the reply written over its placeholders. It reports Reply, StatusError or NeedMore, along with
 * where the reply starts. Every stream case is fed once all at once through append and once byte
 * by byte through space and received, and both runs must reach the same outcome and start. Two
 * further tests check what wanted asks for and that the buffer never grows past CAPACITY.
 */
#include "camac/SerialReplyScanner.h"
#include "camac/SerialCamac.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Outcome = SerialReplyScanner::Outcome;

// The arguments are crate, A, F and N, as in the server test: this is crate 1, A 0, F1, N 30.
const auto READ = SerialCamac::readFrame(1, 0, 1, 30);          // control false: 7-byte reply
const auto CONTROL = SerialCamac::readFrame(1, 0, 8, 4);        // control true: 3-byte reply
const auto WRITE = SerialCamac::writeFrame(1, 0, 17, 30, 0x55); // 3-byte reply
const auto CONTROL_A1 = SerialCamac::readFrame(1, 1, 8, 1);

// lead, status, data groups..., check: 0x40 XOR all of them is 0.
Bytes reply(unsigned char status, Bytes data = {}, bool goodCheck = true)
{
    // The check starts at 0x40 and XORs in every byte, so reply(0x06) is {0x00, 0x06, 0x46}. A bad
    // check flips its lowest bit.
    Bytes r{0x00, status};
    r.insert(r.end(), data.begin(), data.end());
    unsigned char check = 0x40;
    for (auto b : r)
        check ^= b;
    r.push_back(goodCheck ? check : check ^ 0x01);
    return r;
}

// The frame as the controller sends it back, with the reply over its placeholders.
Bytes echo(const SerialCamac::Frame& frame, const Bytes& r, bool write)
{
    Bytes e(frame.begin(), frame.end());
    // The reply goes at index 6 in read frames and at index 10 in write frames, the same offsets
    // the cases expect as start.
    std::copy(r.begin(), r.end(), e.begin() + (write ? 10 : 6));
    return e;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct ScanCase {
    const char* name;
    const SerialCamac::Frame* frame;
    bool write;
    int length;
    Bytes stream;
    Outcome outcome;
    int start; // where the accepted reply begins
};

// Seven bytes: lead, status, four data groups and the check, matching READ's length of 7.
const Bytes DATA_REPLY = reply(0x06, {0x2A, 0x3C, 0x37, 0x2F});
const Bytes GOOD_READ = echo(READ, DATA_REPLY, false);

// A start is the bytes before the echo plus the reply offset. With a 16-byte frame, noise of 3
// gives 3 + 6 = 9, a rejected echo first gives 16 + 6 = 22, and a late write echo gives 16 + 10 =
// 26. A status error is reported even with a bad check. An echo of another command or another
// crate is passed over.
const ScanCase CASES[] = {
    {"read reply", &READ, false, 7, GOOD_READ, Outcome::Reply, 6},
    {"control reply", &CONTROL, false, 3, echo(CONTROL, reply(0x04), false), Outcome::Reply, 6},
    {"write reply", &WRITE, true, 3, echo(WRITE, reply(0x06), true), Outcome::Reply, 10},
    {"noise before the echo", &READ, false, 7, Bytes{0x33, 0x7F, 0x20} + GOOD_READ, Outcome::Reply, 9},
    {"crate bytes in the noise", &READ, false, 7, Bytes{0x01, 0x22, 0x01, 0x3F, 0x01} + GOOD_READ, Outcome::Reply, 11},
    {"crate byte just before the echo", &WRITE, true, 3, Bytes{0x01} + echo(WRITE, reply(0x06), true), Outcome::Reply,
     11},
    // A = 1 and N = 1 put the crate byte value inside the echo as well.
    {"crate byte values inside the echo", &CONTROL_A1, false, 3,
     Bytes{0x01, 0x01} + echo(CONTROL_A1, reply(0x04), false), Outcome::Reply, 8},
    {"wrong check byte", &READ, false, 7, echo(READ, reply(0x06, {1, 2, 3, 4}, false), false), Outcome::NeedMore, 0},
    {"wrong check byte, then a good echo", &READ, false, 7,
     echo(READ, reply(0x06, {1, 2, 3, 4}, false), false) + GOOD_READ, Outcome::Reply, 22},
    {"status error", &READ, false, 7, echo(READ, reply(0x07, {1, 2, 3, 4}), false), Outcome::StatusError, 6},
    {"status error with a wrong check byte", &WRITE, true, 3, echo(WRITE, reply(0x03, {}, false), true),
     Outcome::StatusError, 10},
    {"reply cut short", &READ, false, 7, Bytes(GOOD_READ.begin(), GOOD_READ.begin() + 12), Outcome::NeedMore, 0},
    {"reply too short for its kind", &READ, false, 7, echo(READ, reply(0x06), false), Outcome::NeedMore, 0},
    {"late echo of another command", &READ, false, 7,
     echo(SerialCamac::readFrame(1, 2, 0, 3), DATA_REPLY, false) + GOOD_READ, Outcome::Reply, 22},
    {"late write echo with the same A, F and N and other data", &WRITE, true, 3,
     echo(SerialCamac::writeFrame(1, 0, 17, 30, 0x2A), reply(0x06), true) + echo(WRITE, reply(0x06), true),
     Outcome::Reply, 26},
    {"another crate's echo", &READ, false, 7, echo(SerialCamac::readFrame(2, 0, 1, 30), DATA_REPLY, false),
     Outcome::NeedMore, 0},
    // The check byte of a false candidate never comes: given up after the gap limit.
    {"false candidate without a check byte", &READ, false, 7, Bytes{0x01} + Bytes(30, 0x10) + GOOD_READ, Outcome::Reply,
     37},
    {"only noise", &READ, false, 7, Bytes(99, 0x01), Outcome::NeedMore, 0},
    {"nothing", &READ, false, 7, Bytes{}, Outcome::NeedMore, 0},
};

class SerialReplyScannerTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(SerialReplyScannerTest, AllAtOnceAndByteByByteAgree)
{
    const ScanCase& c = GetParam();
    SerialReplyScanner whole(c.frame->data(), c.length, 20, c.write);
    whole.append(c.stream.data(), static_cast<int>(c.stream.size()));
    const Outcome outcome = whole.scan();
    EXPECT_EQ(outcome, c.outcome);
    if (outcome != Outcome::NeedMore) {
        EXPECT_EQ(whole.replyStart(), c.start);
        EXPECT_EQ(Bytes(whole.reply(), whole.reply() + c.length),
                  Bytes(c.stream.begin() + c.start, c.stream.begin() + c.start + c.length));
    }

    // The trickle run stops at the first decisive outcome. Until then the scanner must keep asking
    // for at least one more byte.
    SerialReplyScanner trickle(c.frame->data(), c.length, 20, c.write);
    Outcome last = Outcome::NeedMore;
    for (std::size_t i = 0; i < c.stream.size() && last == Outcome::NeedMore; ++i) {
        ASSERT_GT(trickle.wanted(), 0);
        *trickle.space() = c.stream[i];
        trickle.received(1);
        last = trickle.scan();
    }
    EXPECT_EQ(last, c.outcome);
    if (last != Outcome::NeedMore) {
        EXPECT_EQ(trickle.replyStart(), c.start);
    }
}

// gtest parameter names may hold only letters, digits and underscores, so every other character
// becomes '_'.
INSTANTIATE_TEST_SUITE_P(Streams, SerialReplyScannerTest, ::testing::ValuesIn(CASES), [](const auto& info) {
    std::string name = info.param.name;
    for (auto& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
});

TEST(SerialReplyScanner, AsksForWhatTheCurrentCandidateStillNeeds)
{
    SerialReplyScanner scanner(READ.data(), 7, 20, false);
    // With nothing received, the scanner asks for one whole 16-byte frame.
    EXPECT_EQ(scanner.wanted(), 16);
    const Bytes noise{0x30, 0x31, 0x32, 0x01, 0x05};
    scanner.append(noise.data(), 5);
    EXPECT_EQ(scanner.scan(), Outcome::NeedMore);
    // The candidate at 3 wants its whole echo: up to index 19.
    EXPECT_EQ(scanner.wanted(), 3 + 16 - 5);
    // Still undecided after its echo (no check byte yet): whatever the line brings.
    const Bytes more(14, 0x10);
    scanner.append(more.data(), 14);
    EXPECT_EQ(scanner.scan(), Outcome::NeedMore);
    EXPECT_EQ(scanner.wanted(), SerialReplyScanner::CAPACITY - 19);
}

TEST(SerialReplyScanner, NeverTakesMoreThanItsBuffer)
{
    SerialReplyScanner scanner(READ.data(), 7, 20, false);
    const Bytes flood(150, 0x01);
    // append takes no more than CAPACITY bytes, after which wanted drops to 0 and further appends
    // take nothing. received cannot push filled past CAPACITY, and a buffer full of crate bytes
    // still yields NeedMore.
    EXPECT_EQ(scanner.append(flood.data(), 150), SerialReplyScanner::CAPACITY);
    EXPECT_EQ(scanner.wanted(), 0);
    EXPECT_EQ(scanner.append(flood.data(), 1), 0);
    scanner.received(10);
    EXPECT_EQ(scanner.filled(), SerialReplyScanner::CAPACITY);
    EXPECT_EQ(scanner.scan(), Outcome::NeedMore);
}

} // namespace
