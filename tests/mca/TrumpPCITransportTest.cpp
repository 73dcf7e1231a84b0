/*
 * Tests the word-level transport of TrumpPCI against simulated port I/O, a simulated PCI bus and
 * virtual time, so durations can be compared exactly. ScriptedCard sits on the card's ports. Each
 * word written to the FIFO port is recorded and split into bytes that build command lines. Each
 * finished line goes to a replaceable responder, and the responder's portions enter the incoming
 * FIFO once their delay has passed. The Scripted fixture plugs that card in for each of its tests,
 * while the TrumpPCITransport tests use CardRig instead.
 */
#include "mca/TrumpPCI.h"
#include "tests/mca/CardRig.h"
#include "tests/mca/TrumpReplies.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace {

using namespace std::chrono_literals;
using platform::Pause;

// A card played by the test: collects command lines from the outgoing FIFO and answers
// each with the words a responder gives, in portions that appear after their delays.
class ScriptedCard : public platform::PortDevice {
public:
    // One delivery of a reply: its words join the incoming FIFO once delay has passed since the
    // line feed that ended the command.
    struct Portion {
        std::chrono::nanoseconds delay;
        std::vector<unsigned> words;
    };
    using Responder = std::function<std::vector<Portion>(const std::string&)>;

    std::uint32_t inl(std::uint32_t offset) override
    {
        // Every read first releases due portions, so words scheduled with a 0ns delay are visible
        // at the very next read.
        release();
        if (offset == TrumpPCI::FIFO) {
            // An empty FIFO reads as 0, the same as a zero data word.
            if (fifo.empty())
                return 0;
            const unsigned w = fifo.front();
            fifo.pop_front();
            return w;
        }
        // The status word combines two flags: OUTGOING_FULL while stuck is set, and INCOMING_EMPTY
        // while no released word waits.
        if (offset == TrumpPCI::MASTER_CONTROL)
            return (stuck ? TrumpPCI::OUTGOING_FULL : 0) | (fifo.empty() ? TrumpPCI::INCOMING_EMPTY : 0);
        return 0;
    }
    void outl(std::uint32_t offset, std::uint32_t value) override
    {
        // A reset discards only the released words; portions still scheduled in later survive it
        // and arrive afterwards.
        if (offset == TrumpPCI::MASTER_CONTROL && (value & TrumpPCI::RESET_INCOMING))
            fifo.clear();
        if (offset != TrumpPCI::FIFO)
            return;
        written.push_back(value);
        // Bytes are taken low byte first, so the word 0x44434241 yields "ABCD"; a line feed closes
        // the line and hands it to respond.
        for (int b = 0; b < 4; ++b) {
            const char c = static_cast<char>(value >> (8 * b));
            if (c == '\n') {
                lines.push_back(line);
                for (auto& p : respond(line))
                    later.push_back({Pause::now() + p.delay, std::move(p.words)});
                line.clear();
            } else if (c != '\0') {
                line += c;
            }
        }
        release();
    }

    // The default answers only the configuration mask query, with data mask 65535 and flag mask
    // 2147483648 followed by a status line; any other line gets no reply.
    Responder respond = [](const std::string& line) -> std::vector<Portion> {
        if (line == "SHOW_CONFIGURATION_MASK")
            return {{0ns, trumpreplies::words("MASK 65535 2147483648\r" + trumpreplies::status())}};
        return {};
    };
    std::vector<unsigned> written;
    std::vector<std::string> lines;
    std::deque<unsigned> fifo;
    // Makes the status port report the outgoing FIFO as full on every read.
    bool stuck = false;

private:
    // Stops at the first portion that is not yet due, so a portion queued behind a later-due one
    // waits for it even if its own time has come.
    void release()
    {
        while (!later.empty() && later.front().first <= Pause::now()) {
            fifo.insert(fifo.end(), later.front().second.begin(), later.front().second.end());
            later.pop_front();
        }
    }
    std::string line;
    std::deque<std::pair<std::chrono::nanoseconds, std::vector<unsigned>>> later;
};

class Scripted : public ::testing::Test {
protected:
    Scripted()
    {
        // The body runs after the port, bus and time scopes are built, so the card lands on
        // simulated ports; BASE | 1 sets bit 0, which PCI uses to mark an I/O space BAR.
        platform::PortIO::attach(BASE, 64, card);
        token = platform::PciBus::plugIn({0x10E8, 0x82B7, BASE | 1});
    }
    ~Scripted() override
    {
        // Unplugs and detaches before the member scopes are destroyed in reverse order.
        platform::PciBus::unplug(token);
        platform::PortIO::detach(card);
    }
    static constexpr std::uint32_t BASE = 0xD000;
    platform::PortIOBackendScope ports{platform::PortIO::Backend::Simulated};
    platform::PciBusBackendScope pci{platform::PciBus::Backend::Simulated};
    platform::VirtualTimeScope time;
    ScriptedCard card;
    int token = 0;
};

TEST_F(Scripted, CommandBytesGoLittleEndianWithTheLastWordPadded)
{
    TrumpPCI trump(-1, 1.0);
    ASSERT_TRUE(trump.isConnected());
    EXPECT_EQ(trump.getDataMaskValue(), 65535u);
    EXPECT_EQ(trump.getFlagMaskValue(), 2147483648u);
    // The constructor's mask query was already written, so written is cleared to compare only the
    // next command.
    card.written.clear();
    EXPECT_TRUE(trump.card_write_fifo(reinterpret_cast<const unsigned char*>("ABCDE"), 5));
    // "ABCDE" packs 'A' (0x41) into the low byte of the first word and 'E' alone into a second
    // word padded with zero bytes.
    EXPECT_EQ(card.written, (std::vector<unsigned>{0x44434241u, 0x45u}));
    // 128 bytes fill the outgoing buffer; one more is refused and nothing is sent.
    card.written.clear();
    const std::string longest(128, 'x');
    EXPECT_TRUE(trump.card_write_fifo(reinterpret_cast<const unsigned char*>(longest.data()), 128));
    // 128 bytes make exactly 32 words.
    EXPECT_EQ(card.written.size(), 32u);
    card.written.clear();
    const std::string tooLong(129, 'x');
    EXPECT_FALSE(trump.card_write_fifo(reinterpret_cast<const unsigned char*>(tooLong.data()), 129));
    EXPECT_TRUE(card.written.empty());
    // A 200-character command exceeds the 128-byte limit and yields code 22, the same code the
    // failed transfers below return.
    EXPECT_EQ(trump.processing_communication(std::string(200, 'Y'), nullptr, nullptr), 22u);
}

TEST_F(Scripted, FullOutgoingFifoIsWaitedForAtMostTheTimeout)
{
    TrumpPCI trump(-1, 2.0);
    ASSERT_TRUE(trump.isConnected());
    card.stuck = true;
    card.written.clear();
    const auto start = Pause::now();
    EXPECT_FALSE(trump.card_write_fifo(reinterpret_cast<const unsigned char*>("SHOW\n"), 5));
    // With 2.0 the wait on a full outgoing FIFO lasts exactly 2ms of virtual time before the write
    // fails and nothing is sent.
    EXPECT_EQ(Pause::now() - start, 2ms);
    EXPECT_TRUE(card.written.empty());
}

TEST_F(Scripted, NullCommandPassAppendsAfterTheWordsAlreadyHeld)
{
    TrumpPCI trump(-1, 1.0);
    // 127 words are waiting at once; the other 3 arrive 500us later, after the first pass has
    // returned with 127.
    card.respond = [](const std::string&) -> std::vector<ScriptedCard::Portion> {
        std::vector<unsigned> first(127, 0x1111), second(3, 0x2222);
        return {{0ns, first}, {500us, second}};
    };
    int length = 4;
    // length goes in as the command's byte count, the two NULs included, and comes back as the
    // number of reply words held.
    const unsigned* reply = trump.card_communicate(reinterpret_cast<const unsigned char*>("X\n\0\0"), length);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(length, 127);
    // A null command sends nothing and keeps filling the same reply buffer, so the 3 late words
    // land at positions 127 to 129.
    reply = trump.card_communicate(nullptr, length);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(length, 130);
    EXPECT_EQ(reply[126], 0x1111u);
    EXPECT_EQ(reply[127], 0x2222u);
    // Nothing more comes: the pass gives up and leaves the length.
    EXPECT_EQ(trump.card_communicate(nullptr, length), nullptr);
    EXPECT_EQ(length, 130);
}

TEST_F(Scripted, TextReplyOf127WordsCompletesWithTheNextPass)
{
    TrumpPCI trump(-1, 1.0);
    const auto full = trumpreplies::words("LLD 42\r" + trumpreplies::status());
    card.respond = [&](const std::string&) -> std::vector<ScriptedCard::Portion> {
        // The reply is cut after 127 of its padded words, and the rest arrives 300us later.
        return {{0ns, {full.begin(), full.begin() + 127}}, {300us, {full.begin() + 127, full.end()}}};
    };
    std::stringstream s;
    // Code 0 and the value 42 show that a further pass fetched the tail before the reply was
    // parsed.
    EXPECT_EQ(trump.processing_communication("SHOW_LLD", &s, nullptr), 0u);
    EXPECT_EQ(s.str(), "42");
}

TEST_F(Scripted, CardDeliveringMoreThanTheReplyBufferHoldsOverrunsNothing)
{
    TrumpPCI trump(-1, 1.0);
    card.respond = [](const std::string&) -> std::vector<ScriptedCard::Portion> {
        return {{0ns, std::vector<unsigned>(5000, 0x0A25)}};
    };
    int length = 6;
    ASSERT_NE(trump.card_communicate(reinterpret_cast<const unsigned char*>("FLOOD\n"), length), nullptr);
    // 5000 words arrive, but no more than 4224 are reported.
    EXPECT_EQ(length, 4224);
    // The surplus went with the reset of the incoming FIFO.
    EXPECT_TRUE(card.fifo.empty());
    EXPECT_EQ(trump.card_read_fifo(4224), 0);
}

TEST_F(Scripted, SpectrumOf641WordsIsNeverCompleteAndGivesUpAfter30Passes)
{
    TrumpPCI trump(-1, 1.0);
    card.respond = [](const std::string&) -> std::vector<ScriptedCard::Portion> {
        return {{0ns, trumpreplies::words("SPECTRUM 2048\r" + trumpreplies::status(), 641)}};
    };
    std::vector<unsigned> data(256, 7);
    const auto start = Pause::now();
    // The 641 words are all present at once, yet the call still ends with code 22.
    EXPECT_EQ(trump.processing_communication("SHOW_SPECTRUM 0,256", nullptr, data.data(), data.size()), 22u);
    // One pass drained 641 words (1 us each), 29 waited 100 polls of 10 us.
    EXPECT_EQ(Pause::now() - start, 641us + 29 * 1ms);
    // A failed spectrum leaves the caller's array untouched.
    EXPECT_EQ(data[0], 7u);
}

TEST(TrumpPCITransport, SilentCardCosts30TimeoutsThenCode22)
{
    CardRig rig;
    TrumpPCI trump(-1, 1.0);
    ASSERT_TRUE(trump.isConnected());
    rig.card.setSilent(true);
    const auto start = Pause::now();
    EXPECT_EQ(trump.processing_communication("SHOW_LLD", nullptr, nullptr), 22u);
    // Each of the 30 passes waits the full 1ms timeout.
    EXPECT_EQ(Pause::now() - start, 30 * 1ms);
}

TEST(TrumpPCITransport, FirstWordAtThePthPollIsNotAccepted)
{
    CardRig rig;
    TrumpPCI trump(-1, 0.1);
    ASSERT_TRUE(trump.isConnected());
    // 0.1 ms at one poll per 10 us gives 10 polls.
    ASSERT_EQ(trump.getPollCount(), 10);
    const struct {
        std::chrono::microseconds latency;
        bool accepted;
    } table[] = {{0us, true}, {85us, true}, {90us, true}, {95us, false}, {100us, false}, {150us, false}};
    for (const auto& row : table) {
        rig.card.setReplyLatency(row.latency);
        int length = 9;
        const bool got = trump.card_communicate(reinterpret_cast<const unsigned char*>("SHOW_LLD\n"), length);
        EXPECT_EQ(got, row.accepted) << row.latency.count();
        EXPECT_EQ(length, row.accepted ? 128 : 0) << row.latency.count();
        Pause::sleep(1ms); // lets a late answer arrive before the next command resets it away
    }
}

TEST(TrumpPCITransport, ZeroPollCountNeverAcceptsEvenAWaitingAnswer)
{
    CardRig rig;
    rig.card.setReplyLatency(0us);
    // 0.009 ms is less than one 10us poll, so the count truncates to 0.
    TrumpPCI trump(-1, 0.009);
    EXPECT_EQ(trump.getPollCount(), 0);
    // The mask query was sent and answered, but with no poll the answer is never read and the
    // connection fails.
    EXPECT_FALSE(trump.isConnected());
    EXPECT_EQ(rig.card.commands(), (std::vector<std::string>{"SHOW_CONFIGURATION_MASK"}));
    EXPECT_GT(rig.card.wordsWaiting(), 0u);
    EXPECT_EQ(trump.card_read_fifo(0), 0);
}

TEST(TrumpPCITransport, SlowCardsReplyIsCollectedOverSeveralPasses)
{
    CardRig rig;
    TrumpPCI trump(-1, 1.0);
    ASSERT_TRUE(trump.setData(5));
    // The fault hits only the next SHOW_SPECTRUM; all 512 channels must still arrive, the last
    // holding the 5 given to setData.
    rig.card.injectOnce("SHOW_SPECTRUM", sim::TrumpPCIModel::FAULT_LATE_TAIL);
    std::vector<unsigned> data(512, 0);
    ASSERT_TRUE(trump.getDataSet(0, 512, data.data(), nullptr));
    EXPECT_EQ(data[511], 5u);
}

} // namespace
