// The answer words each command requires, against a module scripted by hand.
#include "mesy/MesyCommand.h"
#include "tests/mesy/RecordingStore.h"
#include "tests/mesy/UdpPeer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

namespace {

using Mesy::MesyCommand;
using Words = std::vector<unsigned short>;

// Answers the next command with data words (checksum left 0: answers are not summed).
void answerWith(const UdpPeer& peer, const Words& data)
{
    // Blocks for one command datagram and notes the sender's port, so the answer goes back to it.
    int from = 0;
    const std::string command = peer.receive(&from);
    // A datagram shorter than the 20-byte header gets no answer.
    if (command.size() < 20)
        return;
    Words header(10);
    std::memcpy(header.data(), command.data(), 20);
    // Length word of 10 header words plus data, 0x8000 marking an answer, header length 10, the
    // command's number, command and id words echoed, timestamp words 1, 2, 3 and a zero checksum.
    Words answer{
        static_cast<unsigned short>(10 + data.size()), 0x8000, 10, header[3], header[4], header[5], 1, 2, 3, 0};
    answer.insert(answer.end(), data.begin(), data.end());
    // The 0xFFFF terminator follows the data and is left out of the length word.
    answer.push_back(0xFFFF);
    peer.sendTo(from, std::string(reinterpret_cast<const char*>(answer.data()), answer.size() * 2));
}

// One case: the operation to run, the data words the module answers with, and whether the
// operation must report success.
struct Shape {
    const char* what;
    std::function<bool(MesyCommand&)> operation;
    Words answer;
    bool accepted;
};

class AnswerShape : public ::testing::TestWithParam<Shape> {
protected:
    UdpPeer module;
    UDPClient client{0, "127.0.0.1", {"127.0.0.1"}, {module.port()}, {0}, 1000};
    UDPServerTimeOut data{0, {}, {}, {}, 20};
    RecordingStore store{RecordingStore::ActiveTable(1), RecordingStore::SourceTable(1), RecordingStore::CellTable(1),
                         ""};
    std::vector<unsigned char> ids{0};
    MesyCommand command{client, data, store, ids, ids, 0};
};

TEST_P(AnswerShape, DecidesTheResult)
{
    // The peer answers on its own thread while the operation waits for the reply.
    std::thread peer(answerWith, std::cref(module), GetParam().answer);
    EXPECT_EQ(GetParam().operation(command), GetParam().accepted) << GetParam().what;
    peer.join();
    // Lastcommandtime is built from the timestamp words low word first, so 1, 2, 3 give
    // 0x000300020001 whether the data was accepted or refused.
    EXPECT_EQ(MesyCommand::Lastcommandtime, 0x000300020001ul);
}

// The accepted answer echoes 2 and 8 and then eight gains of 10; one extra word is tolerated, but
// a missing gain is not.
const auto gainAll = [](MesyCommand& c) { return c.MPSDGain(10, 8, 2, 0); };
// The single-tube form must get back 2, 3 and the gain 10; the gain 11 is refused.
const auto gainOne = [](MesyCommand& c) { return c.MPSDGain(10, 3, 2, 0); };
// The answer must start with the 4 passed as argument and hold exactly four words.
const auto about = [](MesyCommand& c) {
    unsigned short a, b, d;
    return c.MPSDAbout(a, b, d, 4, 0);
};
// A time of 5 must come back as exactly three words: 5, 0, 0.
const auto clock = [](MesyCommand& c) {
    unsigned long time = 5;
    return c.MCPDGenSetClock(time);
};
// Values 7 and 8 from register 3: the answer echoes 2, then register 3 with 7 and register 4 with
// 8.
const auto writeRegisters = [](MesyCommand& c) { return c.MCPDGenWriteRegister({7, 8}, 3, 2, 0); };
const auto readRegisters = [](MesyCommand& c) {
    std::vector<unsigned short> values;
    // Success also requires that the values 7 and 8 were taken from those pairs.
    return c.MCPDGenReadRegister(values, 3, 2, 0) && values == Words{7, 8};
};
// Counters are three-word groups from word 9 on, low word first: 1, 2, 3 give 0x000300020001, and
// 0, 0xFFFF, 0 at words 18 to 20 give 0x0000FFFF0000. With 20 words the last group is incomplete.
const auto ioCounters = [](MesyCommand& c) {
    std::vector<unsigned short> ai, ao;
    std::vector<bool> di, dout;
    std::vector<unsigned long> counters;
    unsigned long time;
    return c.MCPDCATGetIOCounters(ai, ao, di, dout, time, counters, 0) &&
           counters == std::vector<unsigned long>{0x000300020001ul, 0, 0, 0x0000FFFF0000ul};
};

INSTANTIATE_TEST_SUITE_P(
    Commands, AnswerShape,
    ::testing::Values(
        Shape{"gain of all tubes", gainAll, {2, 8, 10, 10, 10, 10, 10, 10, 10, 10}, true},
        Shape{"gain of all tubes, a word more", gainAll, {2, 8, 10, 10, 10, 10, 10, 10, 10, 10, 0}, true},
        Shape{"gain of all tubes, one gain short", gainAll, {2, 8, 10, 10, 10, 10, 10, 10, 10}, false},
        Shape{"gain of another MPSD", gainAll, {3, 8, 10, 10, 10, 10, 10, 10, 10, 10}, false},
        Shape{"gain of another tube", gainAll, {2, 7, 10, 10, 10, 10, 10, 10, 10, 10}, false},
        Shape{"gain of one tube", gainOne, {2, 3, 10}, true}, Shape{"another gain", gainOne, {2, 3, 11}, false},
        Shape{"about", about, {4, 1, 2, 3}, true}, Shape{"about another MPSD", about, {5, 1, 2, 3}, false},
        Shape{"about, a word more", about, {4, 1, 2, 3, 4}, false}, Shape{"clock", clock, {5, 0, 0}, true},
        Shape{"clock, a word more", clock, {5, 0, 0, 0}, false},
        Shape{"registers written", writeRegisters, {2, 3, 7, 4, 8}, true},
        Shape{"registers written, another value", writeRegisters, {2, 3, 7, 4, 9}, false},
        Shape{"registers written, one missing", writeRegisters, {2, 3, 7}, false},
        Shape{"registers read", readRegisters, {2, 3, 7, 4, 8}, true},
        Shape{"registers read, nothing", readRegisters, {2, 3}, false},
        Shape{"counters", ioCounters, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0xFFFF, 0}, true},
        Shape{"counters, one word short", ioCounters, Words(20, 0), false}));

} // namespace
