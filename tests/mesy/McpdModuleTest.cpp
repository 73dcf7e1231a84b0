// The simulated MCPD on its own, with command buffers built here by hand.
#include "sim/McpdModule.h"
#include "tests/mesy/CommandWords.h"
#include "tests/mesy/UdpPeer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using sim::McpdModule;
using Words = std::vector<std::uint16_t>;

// Sends words as their bytes, hands back the out value through fault when asked, and returns the
// answer as words, dropping an odd trailing byte.
Words serve(McpdModule& module, const Words& words, unsigned* fault = nullptr)
{
    unsigned drawn = 0;
    const auto bytes = module.serve(reinterpret_cast<const unsigned char*>(words.data()), words.size() * 2, drawn);
    if (fault)
        *fault = drawn;
    Words answer(bytes.size() / 2);
    if (!answer.empty())
        std::memcpy(answer.data(), bytes.data(), answer.size() * 2);
    return answer;
}

TEST(McpdModule, AnswersWithHeaderChecksumAndTerminator)
{
    McpdModule module(McpdModule::Options{});
    // The arguments give buffer number 77, command 8, module id 0 and one data word.
    const Words answer = serve(module, commandWords(77, 8, 0, {1234}));
    ASSERT_EQ(answer.size(), 12u);
    // One less than the 12 words of the answer.
    EXPECT_EQ(answer[0], 11);
    EXPECT_EQ(answer[1], 0x8000);
    EXPECT_EQ(answer[2], 10);
    EXPECT_EQ(answer[3], 77);
    EXPECT_EQ(answer[4], 8);
    EXPECT_EQ(answer[5], 0x0000);
    // The data word is echoed after the ten header words, and 0xFFFF ends the answer.
    EXPECT_EQ(answer[10], 1234);
    EXPECT_EQ(answer[11], 0xFFFF);
    // XOR over everything but the terminator, checksum word included, must be zero.
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < 11; ++i)
        sum ^= answer[i];
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(module.state().runNumber, 1234);
}

TEST(McpdModule, DropsWhatIsNoCommandBufferOfThisModule)
{
    McpdModule::Options options;
    options.id = 3;
    McpdModule module(options);
    // Each spoilt in one way, its checksum made right again where that is not the fault.
    const auto resum = [](Words w) {
        w[9] = 0;
        for (std::size_t i = 0; i + 1 < w.size(); ++i)
            w[9] ^= i == 9 ? 0 : w[i];
        return w;
    };
    std::vector<Words> spoilt(5, commandWords(1, 2, 3, {}));
    // Checksum spoilt.
    spoilt[0][9] ^= 1;
    // Terminator removed.
    spoilt[1].back() = 0;
    // Word 0 changed, checksum made right again.
    spoilt[2][0] = 12;
    spoilt[2] = resum(spoilt[2]);
    // Module id 4, not this module's 3.
    spoilt[3] = commandWords(1, 2, 4, {});
    // Word 2 changed, checksum made right again.
    spoilt[4][2] = 9;
    spoilt[4] = resum(spoilt[4]);
    for (const auto& words : spoilt)
        EXPECT_TRUE(serve(module, words).empty());
    // Each dropped buffer is counted and none is kept as received.
    EXPECT_EQ(module.rejected(), spoilt.size());
    EXPECT_TRUE(module.received().empty());
    EXPECT_FALSE(serve(module, commandWords(1, 2, 3, {})).empty());
}

TEST(McpdModule, TakesCommandsOfAnyIdWhenToldAndAnswersWithItsOwn)
{
    McpdModule::Options options;
    options.id = 3;
    options.anyId = true;
    McpdModule module(options);
    // Ids 0, 3 and 255 are all accepted; each answer puts 3 in the high byte of word 5.
    for (unsigned char id : {0, 3, 255}) {
        const Words answer = serve(module, commandWords(1, 8, id, {5}));
        ASSERT_EQ(answer.size(), 12u) << int{id};
        EXPECT_EQ(answer[5] >> 8, 3) << int{id};
    }
    EXPECT_EQ(module.rejected(), 0u);
}

TEST(McpdModule, CannotInterpretUnknownCommandsAndWrongWords)
{
    McpdModule module(McpdModule::Options{});
    // Each has an unknown command or the wrong number of data words; the answer has no data (11
    // words) and the command with 0x8000 set.
    for (const auto& words : {commandWords(1, 19, 0, {}), commandWords(2, 13, 0, {8, 0, 1}),
                              commandWords(3, 9, 0, {6, 7, 0}), commandWords(4, 1, 0, {1})}) {
        const Words answer = serve(module, words);
        ASSERT_EQ(answer.size(), 11u);
        EXPECT_EQ(answer[4], words[4] | 0x8000);
    }
    // Command 1 with a stray data word did not start the module.
    EXPECT_FALSE(module.state().running);
}

TEST(McpdModule, InjectsOneFaultOnTheNamedCommand)
{
    McpdModule module(McpdModule::Options{});
    // Unknown names are refused; a fault can be named by command name or by number.
    EXPECT_FALSE(module.injectOnce("no-such-command", McpdModule::FAULT_LOST));
    ASSERT_TRUE(module.injectOnce("clock", McpdModule::FAULT_STALE_NUMBER));
    ASSERT_TRUE(module.injectOnce("24", McpdModule::FAULT_OTHER_ID));
    EXPECT_EQ(serve(module, commandWords(5, 8, 0, {1}))[3], 5);
    // The stale answer repeats the previous buffer number 5, once only: the next one answers 7.
    EXPECT_EQ(serve(module, commandWords(6, 7, 0, {1, 2, 3}))[3], 5);
    EXPECT_EQ(serve(module, commandWords(7, 7, 0, {1, 2, 3}))[3], 7);
    // The other-id fault answers with id 1 in the high byte instead of 0.
    EXPECT_EQ(serve(module, commandWords(8, 24, 0, {0}))[5] >> 8, 1);
    ASSERT_TRUE(module.injectOnce("start", McpdModule::FAULT_NOT_INTERPRETED));
    // Start not interpreted answers 0x8001 and leaves the module stopped.
    EXPECT_EQ(serve(module, commandWords(9, 1, 0, {}))[4], 0x8001);
    EXPECT_FALSE(module.state().running);
}

TEST(McpdModule, SeededFaultRate)
{
    McpdModule::Options options;
    options.faultRate = 0.5;
    options.faults = McpdModule::FAULT_LOST;
    McpdModule module(options);
    int lost = 0;
    // 200 commands at a 0.5 lost rate must lose between 61 and 139.
    for (std::uint16_t n = 0; n < 200; ++n)
        lost += serve(module, commandWords(n, 8, 0, {n})).empty();
    EXPECT_GT(lost, 60);
    EXPECT_LT(lost, 140);
}

TEST(McpdModule, AnswersOverLoopbackFromItsPortOrTheOtherOne)
{
    McpdModule module(McpdModule::Options{});
    ASSERT_TRUE(module.open());
    ASSERT_TRUE(module.start());
    UdpPeer pc;
    const Words words = commandWords(1, 51, 0, {});
    const std::string datagram(reinterpret_cast<const char*>(words.data()), words.size() * 2);
    ASSERT_TRUE(pc.sendTo(module.port(), datagram));
    int from = 0;
    // 28 bytes, 14 words; the reply comes from the port the command went to.
    EXPECT_EQ(pc.receive(&from).size(), 28u);
    EXPECT_EQ(from, module.port());
    ASSERT_TRUE(module.injectOnce("version", McpdModule::FAULT_OTHER_PORT));
    ASSERT_TRUE(pc.sendTo(module.port(), datagram));
    EXPECT_EQ(pc.receive(&from).size(), 28u);
    // With the other-port fault the reply comes from a second port.
    EXPECT_EQ(from, module.otherPort());
    EXPECT_NE(module.otherPort(), module.port());
    module.stop();
}

} // namespace
