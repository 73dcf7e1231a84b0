// The analyser card model at its ports, without the driver: framing of its replies,
// FIFO bits, faults and its slot.
#include "sim/TrumpPCIModel.h"
#include "platform/Pause.h"
#include "platform/PciBus.h"
#include "platform/PortIO.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::PortIO;
using Model = sim::TrumpPCIModel;

// Port base of the card; 64 ports from here cover the data port at +0x20 and the status port at
// +0x3C.
constexpr std::uint32_t BASE = 0xE400;

class CardPorts : public ::testing::Test {
protected:
    // Member initialisers run first, so the simulated backends and virtual time exist before the
    // card is plugged in.
    CardPorts()
    {
        card.plugIn(BASE);
        PortIO::ioperm(BASE, 64, true);
    }
    ~CardPorts() override { PortIO::ioperm(BASE, 64, false); }

    void send(const std::string& line)
    {
        // The line feed ends a command, and the bytes go four to a word with the lowest byte
        // first: "STOP\n" becomes 'S','T','O','P' and then '\n',0,0,0.
        const std::string bytes = line + "\n";
        for (std::size_t i = 0; i < bytes.size(); i += 4) {
            std::uint32_t word = 0;
            for (std::size_t b = 0; b < 4 && i + b < bytes.size(); ++b)
                word |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + b])) << (8 * b);
            PortIO::outl(BASE + 0x20, word);
        }
    }
    // Bit 0x20 of the status port stays set while no reply word is waiting.
    bool empty() { return PortIO::inl(BASE + 0x3C) & 0x20; }
    std::vector<std::uint32_t> collect()
    {
        // One millisecond of virtual time lets a shorter reply latency pass before the words are
        // drained.
        platform::Pause::sleep(1ms);
        std::vector<std::uint32_t> words;
        while (!empty())
            words.push_back(PortIO::inl(BASE + 0x20));
        return words;
    }
    // The text up to and including the status record's line feed.
    static std::string text(const std::vector<std::uint32_t>& words)
    {
        std::string t;
        for (auto w : words) {
            // Only the low two bytes of each word carry text.
            t += static_cast<char>(w & 0xFF);
            t += static_cast<char>((w >> 8) & 0xFF);
            // Cuts at the first line feed after the first '%', which drops the padding words; text
            // with no '%' is returned whole.
            const auto end = t.find('\n', t.find('%'));
            if (t.find('%') != std::string::npos && end != std::string::npos)
                return t.substr(0, end + 1);
        }
        return t;
    }

    // Members are destroyed in reverse order, so the card goes before the backends it sits on.
    platform::PortIOBackendScope ports{PortIO::Backend::Simulated};
    platform::PciBusBackendScope pci{platform::PciBus::Backend::Simulated};
    platform::VirtualTimeScope time;
    Model card;
};

TEST_F(CardPorts, RepliesAreFramedAndChecksummedInTextWordsOfTwoCharacters)
{
    const struct {
        const char* command;
        const char* reply;
    } table[] = {
        {"SHOW_SNUM", "SERIAL 4711\r%000000069\n"},
        {"SHOW_WINDOW", "$D0000001024079\r%000000069\n"},
        {"SHOW_GATE", "$COFF066\r%000000069\n"},
        {"SHOW_ACTIVE", "$IF179\r%000000069\n"},
        {"SHOW_VERSION", "$FV1.05 SIM\r%000000069\n"},
        {"SET_LLD 5", "%000000069\n"},
        {"STOP", "%000005074\n"},
        {"NO_SUCH_COMMAND", "%129001082\n"},
        {"SET_LLD", "%129002083\n"},
        {"SET_LLD x", "%129002083\n"},
        {"SET_LLD 4096", "%129003084\n"},
        {"START 1", "%129002083\n"},
        {"CLEARX", "%129001082\n"},
    };
    for (const auto& row : table) {
        send(row.command);
        const auto words = collect();
        // Each text reply fills 128 words, whatever its length.
        EXPECT_EQ(words.size(), 128u) << row.command;
        EXPECT_EQ(text(words), row.reply) << row.command;
    }
}

TEST_F(CardPorts, SpectrumRepliesCarryWholeBlocksAsWordPairs)
{
    send("SET_DATA 70000");
    collect();
    send("SHOW_SPECTRUM 1000,300");
    const auto words = collect();
    // There are 128 text words, then 512 counts, each as a pair of words with the low half first.
    ASSERT_EQ(words.size(), 128u + 2 * 512);
    EXPECT_EQ(text(words), "SPECTRUM 4096\r%000000069\n");
    EXPECT_EQ(words[128], 70000u & 0xFFFF);
    EXPECT_EQ(words[129], 70000u >> 16);
    // Channels 1024 on lie outside the window; those past the 300 asked for are zeros.
    EXPECT_EQ(words[128 + 2 * 24], 0u);
    EXPECT_EQ(words[128 + 2 * 23], 70000u & 0xFFFF);
    // This request gets the same error status as SET_LLD 4096.
    send("SHOW_SPECTRUM 2000,100");
    EXPECT_EQ(text(collect()), "%129003084\n");
}

TEST_F(CardPorts, ReplyWaitsForItsLatencyAndGoesWithAnIncomingReset)
{
    card.setReplyLatency(50us);
    send("SHOW_LLD");
    // On virtual time the reply appears exactly when 50 µs have been slept, not earlier.
    EXPECT_TRUE(empty());
    platform::Pause::sleep(49us);
    EXPECT_TRUE(empty());
    platform::Pause::sleep(1us);
    EXPECT_FALSE(empty());
    // The read-modify-write sets the reset bit without clearing the other bits, and the waiting
    // reply is discarded.
    PortIO::outl(BASE + 0x3C, PortIO::inl(BASE + 0x3C) | 0x04000000);
    EXPECT_TRUE(empty());
    EXPECT_EQ(card.incomingResets(), 1u);
}

TEST_F(CardPorts, FaultsSpoilTheNamedCommandOnce)
{
    const struct {
        Model::Fault fault;
        std::size_t words;
        const char* reply;
    } table[] = {
        {Model::FAULT_STATUS_CHECKSUM, 128, "$A1023043\r%000000070\n"},
        {Model::FAULT_DATA_CHECKSUM, 128, "$A1023044\r%000000069\n"},
        {Model::FAULT_ERROR_STATUS, 128, "%131128085\n"},
        {Model::FAULT_MISSING_WORDS, 127, "$A1023043\r%000000069\n"},
        {Model::FAULT_NO_ANSWER, 0, ""},
    };
    for (const auto& row : table) {
        // The fault is armed for SHOW_ULD only: SHOW_LLD still answers normally, the next SHOW_ULD
        // is spoiled, and the one after it is clean.
        card.injectOnce("SHOW_ULD", row.fault);
        send("SHOW_LLD");
        EXPECT_EQ(text(collect()), "$A0149\r%000000069\n");
        send("SHOW_ULD");
        const auto words = collect();
        EXPECT_EQ(words.size(), row.words) << row.fault;
        EXPECT_EQ(text(words), row.reply) << row.fault;
        send("SHOW_ULD");
        EXPECT_EQ(text(collect()), "$A1023043\r%000000069\n");
    }
}

TEST_F(CardPorts, SeededFaultRateSpoilsTheShareAsked)
{
    card.setFaultRate(0.5, Model::FAULT_NO_ANSWER);
    int lost = 0;
    for (int i = 0; i < 200; ++i) {
        send("SHOW_LLD");
        // A lost reply leaves no words, and the bool adds 0 or 1.
        lost += collect().empty();
    }
    // The expected count is 100 of 200, with 30 of slack either way for the seeded draw.
    EXPECT_GT(lost, 70);
    EXPECT_LT(lost, 130);
}

TEST_F(CardPorts, StuckCardKeepsTheOutgoingFifoFull)
{
    card.setOutgoingStuck(true);
    // Bit 0 reads 1 while the outgoing FIFO is held full, and a command sent then never reaches
    // the card.
    EXPECT_EQ(PortIO::inl(BASE + 0x3C) & 1, 1u);
    send("SHOW_LLD");
    EXPECT_TRUE(card.commands().empty());
    card.setOutgoingStuck(false);
    EXPECT_EQ(PortIO::inl(BASE + 0x3C) & 1, 0u);
}

TEST_F(CardPorts, AccessWithoutPermissionIsCounted)
{
    EXPECT_EQ(card.unpermittedAccesses(), 0u);
    PortIO::ioperm(BASE, 64, false);
    PortIO::inl(BASE + 0x3C);
    EXPECT_EQ(card.unpermittedAccesses(), 1u);
    PortIO::ioperm(BASE, 64, true);
}

TEST_F(CardPorts, SlotListsTheCardOnThePciBusUntilUnplugged)
{
    auto devices = platform::PciBus::scan();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].vendor, Model::VENDOR);
    EXPECT_EQ(devices[0].device, Model::DEVICE);
    // Bit 0 set in base address register 0 marks an I/O-space region on PCI.
    EXPECT_EQ(devices[0].baseAddress0, BASE | 1u);
    card.unplug();
    EXPECT_TRUE(platform::PciBus::scan().empty());
    // Once the card is unplugged, its status port reads as all ones.
    EXPECT_EQ(PortIO::inl(BASE + 0x3C), 0xFFFFFFFFu);
}

} // namespace
