/*
 * Implements the command operations of MesyCommand and the receive thread of an acquisition. Each
 * operation packs its arguments into data words and calls send_command, which builds a command
 * buffer, sends it to one module through the command client and checks the answer. exchange then
 * checks the answer's word count, and echo checks that the same words came back. Master_id,
 * Commandbuffernumber and Lastcommandtime are static, so every object in the process shares them.
 * MCPDDAQStart runs server_loop on a thread that feeds datagrams from registered module addresses
 * into the decoder; stopReceiving clears running, wakes the thread with an empty datagram and
 * joins it.
 */
#include "mesy/MesyCommand.h"

#include <algorithm>
#include <arpa/inet.h>
#include <functional>
#include <iostream>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace Mesy {

namespace {

// Values sent in the command word of a buffer; numbers missing from the list are never sent by
// this code.
enum Command : unsigned short {
    DAQ_RESET = 0,
    DAQ_START = 1,
    DAQ_STOP = 2,
    DAQ_CONTINUE = 3,
    SET_ID = 4,
    IP_PORT_SETUP = 5,
    SET_TIMING = 6,
    SET_CLOCK = 7,
    SET_RUN_NO = 8,
    EVENT_SETUP = 9,
    SET_TIMER = 10,
    PARAMETER_SOURCE = 11,
    GET_IO_COUNTERS = 12,
    MPSD_GAIN = 13,
    MPSD_DISCRIMINATOR = 14,
    MPSD_PULSER = 15,
    MPSD_MODE = 16,
    ANALOG_OUT = 17,
    RS232_SEND = 18,
    DIGITAL_OUT = 21,
    GET_TX = 22,
    SET_TX = 23,
    MPSD_ABOUT = 24,
    WRITE_REGISTER = 31,
    READ_REGISTER = 32,
    MPSD_IDS = 36,
    VERSION = 51,
    MPSD_READ_REGISTER = 52,
    MPSD_WRITE_REGISTER = 53,
};

// Compared with each of the first eight words of the MPSD_IDS answer in MCPDGenGetAbout; a match
// marks that MPSD slot as true.
constexpr unsigned short MPSD8_TYPE = 0x69;

// A dotted address text as four words: dots become blanks and up to four numbers are
// read; the special texts stand for fixed words.
std::array<unsigned short, 4> addressWords(const std::string& text, bool sink)
{
    std::array<unsigned short, 4> words{};
    // For a sink address, "0" becomes {0, 1, 0, 0}; for the module's own address it becomes all
    // zeros.
    if (text == "0") {
        if (sink)
            words[1] = 1;
        return words;
    }
    // For a sink, "00" gives all zeros, unlike "0"; for the own address, "00" is parsed and also
    // reads as zero.
    if (sink && text == "00")
        return words;
    std::string blanks = text;
    std::replace(blanks.begin(), blanks.end(), '.', ' ');
    std::istringstream in(blanks);
    for (auto& word : words) {
        unsigned short value = 0;
        if (!(in >> value))
            break;
        word = value;
    }
    return words;
}

std::string addressText(const std::vector<unsigned short>& words, std::size_t first)
{
    std::string text;
    for (std::size_t i = first; i < first + 4; ++i)
        text += (i == first ? "" : ".") + std::to_string(words[i]);
    return text;
}

// Three 16-bit words, lowest first: {0x0001, 0x0002, 0x0003} gives 0x000300020001.
unsigned long word48(const std::vector<unsigned short>& words, std::size_t first)
{
    return words[first] + (static_cast<unsigned long>(words[first + 1]) << 16) +
           (static_cast<unsigned long>(words[first + 2]) << 32);
}

} // namespace

// The module id lists are copied into members, and master overwrites the static Master_id of every
// object.
MesyCommand::MesyCommand(UDPClient& client, UDPServerTimeOut& server, ViveRER& daq, std::vector<unsigned char>& mcpds,
                         std::vector<unsigned char>& mpsds, unsigned char master)
    : DAQ(daq), mcpdIds(mcpds), mpsdIds(mpsds), commandClient(client), dataServer(server), decoder(daq)
{
    Master_id = master;
    // These two header words are set once here and kept for every later command.
    Sendbuffer[1] = 0x8000;
    Sendbuffer[2] = CommandBuffer::HEADER_WORDS;
}

MesyCommand::~MesyCommand()
{
    stopReceiving();
}

// Clearing running first lets the loop end after its current receive. Without a thread there is
// nothing to wake or join.
void MesyCommand::stopReceiving()
{
    running = false;
    if (!receiver.joinable())
        return;
    // A data server without a receive time-out blocks until a datagram comes: an empty
    // one of our own lets the thread see running cleared.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // If the socket cannot be made, the join below waits until the server returns on its own,
    // through a datagram or its time-out.
    if (fd >= 0) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(dataServer.GetLocalPort()));
        // A data server bound to the any-address, or to text that is not IPv4, is reached through
        // loopback.
        if (inet_pton(AF_INET, dataServer.GetLocalIP().c_str(), &to.sin_addr) != 1 || to.sin_addr.s_addr == INADDR_ANY)
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A zero-length datagram makes ReceiveMessage return less than 1 in server_loop, which
        // then re-checks running.
        sendto(fd, nullptr, 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        close(fd);
    }
    receiver.join();
}

// Flow: refuse oversized data, build the buffer, send it and wait for one answer, then classify
// the answer with CommandBuffer::check. On success, data is replaced by the answer's data words.
// On failure, data is left as sent, or as it was before the answer.
bool MesyCommand::send_command(unsigned short cmd, unsigned char id, std::vector<unsigned short>& data, bool anyId,
                               bool checkSender)
{
    if (data.size() > static_cast<std::size_t>(CommandBuffer::MAX_DATA_WORDS)) {
        std::cerr << "ERROR: (MesyCommand::send_command) the size of the Sendbuffer (" << Sendbuffersize
                  << ") is less than required by the parameters (" << data.size() + 11 << ")!!" << std::endl
                  << "\tHint: increase the MesyCommand::Sendbuffersize at the class declaration!" << std::endl;
        return false;
    }
    // Reset first so that any failure before a readable header reports -1.
    answeredId = -1;
    const int bytes =
        CommandBuffer::build(Sendbuffer, Commandbuffernumber, cmd, id, data.data(), static_cast<int>(data.size()));
    const int size = CommandBuffer::ANSWER_BYTES;
    const int module = id;
    const int received =
        commandClient.SendAndReceive(reinterpret_cast<const unsigned char*>(Sendbuffer), bytes,
                                     reinterpret_cast<unsigned char*>(Replybuffer), size, module, false, !checkSender);
    // A failed send or receive leaves Commandbuffernumber unchanged, so the next command reuses
    // the same number.
    if (received < 0)
        return false;
    const auto answer = CommandBuffer::check(Replybuffer, received, Commandbuffernumber, cmd, id, anyId);
    using Verdict = CommandBuffer::Verdict;
    // Only verdicts with a complete header have a module id to read; it sits in the high byte of
    // word 5.
    if (answer.verdict != Verdict::Short && answer.verdict != Verdict::NotAnAnswer && answer.verdict != Verdict::TooLong)
        answeredId = Replybuffer[5] >> 8;
    if (answer.verdict == Verdict::TooLong) {
        std::cerr << "ERROR(MesyCommand::send_command): the size of the Replybuffer (" << Replybuffersize
                  << ") is less than required by the parameters (" << answer.length << ")!!" << std::endl
                  << "\tHint: increase the MesyCommand::Replybuffersize at the class declaration!" << std::endl;
        return false;
    }
    if (answer.verdict != Verdict::Accepted && answer.verdict != Verdict::NotInterpreted)
        return false;
    // The number advances for an accepted answer and for one the module could not interpret, but
    // not for a refused or mismatched answer.
    ++Commandbuffernumber;
    if (answer.verdict == Verdict::NotInterpreted) {
        std::cerr << "ERROR(MesyCommand::send_command): The command no. " << cmd
                  << " is transmitted, but the module were not able to interpret it" << std::endl;
        return false;
    }
    Lastcommandtime = answer.time;
    // Replaces the caller's words with the answer's data words.
    data.assign(Replybuffer + answer.firstData, Replybuffer + answer.endData);
    return true;
}

// The size test runs only after a successful exchange. With atLeast, extra words are allowed;
// GET_IO_COUNTERS, for example, needs 21 or more.
bool MesyCommand::exchange(unsigned short cmd, unsigned char id, std::vector<unsigned short>& data, std::size_t words,
                           bool atLeast)
{
    return send_command(cmd, id, data) && (atLeast ? data.size() >= words : data.size() == words);
}

// Works on a copy because send_command overwrites its vector. Success needs the same words in the
// same count.
bool MesyCommand::echo(unsigned short cmd, unsigned char id, const std::vector<unsigned short>& data)
{
    std::vector<unsigned short> answer = data;
    return send_command(cmd, id, answer) && answer == data;
}

// last is inclusive; MPSDSetMode passes 8, every other caller passes 7.
bool MesyCommand::mpsdInRange(const char* operation, unsigned mpsd, unsigned last)
{
    if (mpsd <= last)
        return true;
    std::cerr << "ERROR(MesyCommand::" << operation << "): the mpsd_no parameter (" << mpsd
              << ") should be in range 0.." << last << std::endl;
    return false;
}

bool MesyCommand::MCPDDAQReset()
{
    std::vector<unsigned short> data;
    // Goes to the master module only, and the answer must carry no data words.
    return exchange(DAQ_RESET, Master_id, data, 0);
}

// Addresses that do not parse as dotted IPv4 text are skipped, and duplicates are kept. s_addr is
// in network order, the same form as the sender address compared in server_loop.
std::vector<std::uint32_t> MesyCommand::registeredAddresses() const
{
    std::vector<std::uint32_t> addresses;
    for (const UDP* book : {static_cast<const UDP*>(&commandClient), static_cast<const UDP*>(&dataServer)}) {
        for (int id : book->GetFarIDs()) {
            in_addr address{};
            if (inet_pton(AF_INET, book->GetFarIP(id).c_str(), &address) == 1)
                addresses.push_back(address.s_addr);
        }
    }
    return addresses;
}

bool MesyCommand::MCPDDAQStart()
{
    // A receive thread of an earlier start may still wait for its time-out: two
    // threads must never feed the store.
    stopReceiving();
    // running is set before the thread starts, or the loop would end at once.
    running = true;
    // The event store and decoder are cleared before any datagram of the new run can arrive.
    DAQ.reset();
    decoder.restart();
    // Captured before the thread starts, because server_loop reads this list without a lock.
    moduleAddresses = registeredAddresses();
    // The thread starts before DAQ_START so the first data buffers are not missed.
    receiver = std::thread(server_loop, std::ref(*this));
    std::vector<unsigned short> data;
    const bool started = exchange(DAQ_START, Master_id, data, 0);
    if (!started)
        stopReceiving();
    return started;
}

bool MesyCommand::MCPDDAQStop()
{
    std::vector<unsigned short> data;
    // If the module does not acknowledge the stop, the receive thread keeps running.
    if (!exchange(DAQ_STOP, Master_id, data, 0))
        return false;
    stopReceiving();
    return true;
}

bool MesyCommand::MCPDDAQContinue()
{
    std::vector<unsigned short> data;
    return exchange(DAQ_CONTINUE, Master_id, data, 0);
}

bool MesyCommand::MCPDCommSetID(unsigned char newId, unsigned char id)
{
    std::vector<unsigned short> data{newId};
    // This is the only command here that passes anyId. The answer must hold newId as its only
    // word.
    if (!send_command(SET_ID, id, data, true) || data.size() != 1 || data[0] != newId)
        return false;
    if (id == Master_id)
        Master_id = newId;
    // The command client's address book entry moves to the new id, so later commands reach the
    // module.
    commandClient.ModifyFar(id, newId);
    return true;
}

bool MesyCommand::MCPDCommIPPortSetup(std::string& own, std::string& command, std::string& data, unsigned short& port1,
                                      unsigned short& port2, unsigned char id)
{
    // Layout: words 0–3 own address, 4–7 data sink, 8 port1, 9 port2, 10–13 command sink.
    std::vector<unsigned short> words(14, 0);
    const auto ownWords = addressWords(own, false);
    const auto dataWords = addressWords(data, true);
    const auto commandWords = addressWords(command, true);
    std::copy(ownWords.begin(), ownWords.end(), words.begin());
    std::copy(dataWords.begin(), dataWords.end(), words.begin() + 4);
    words[8] = port1;
    words[9] = port2;
    std::copy(commandWords.begin(), commandWords.end(), words.begin() + 10);
    // This is the only command that passes checkSender. The answer needs at least 14 words, and
    // all five arguments are overwritten with the module's values.
    if (!send_command(IP_PORT_SETUP, id, words, false, true) || words.size() < 14)
        return false;
    own = addressText(words, 0);
    data = addressText(words, 4);
    command = addressText(words, 10);
    port1 = words[8];
    port2 = words[9];
    const int port = commandClient.GetFarPort(id);
    // Re-points the module's entry to the address it answered with, keeping the same port.
    commandClient.ModifyFar(id, own, port);
    return true;
}

bool MesyCommand::MCPDGenSetTiming(bool master, unsigned char id, bool third)
{
    // Word 0 is 1 for the master. Word 1 is 1 only when the module is neither master nor third:
    // master gives {1, 0}, a third module {0, 0}, any other {0, 1}.
    if (!echo(SET_TIMING, id, {static_cast<unsigned short>(master), static_cast<unsigned short>(!master && !third)}))
        return false;
    // A successful master setting changes Master_id for all objects.
    if (master)
        Master_id = id;
    return true;
}

bool MesyCommand::MCPDGenSetClock(unsigned long& time)
{
    // Low word first; bits above 48 are dropped.
    std::vector<unsigned short> data{static_cast<unsigned short>(time), static_cast<unsigned short>(time >> 16),
                                     static_cast<unsigned short>(time >> 32)};
    if (!exchange(SET_CLOCK, Master_id, data, 3))
        return false;
    // time becomes the clock value the module answered with.
    time = word48(data, 0);
    return true;
}

bool MesyCommand::MCPDGenSetRunNo(unsigned short& run)
{
    std::vector<unsigned short> data{run};
    if (!exchange(SET_RUN_NO, Master_id, data, 1))
        return false;
    run = data[0];
    return true;
}

bool MesyCommand::MCPDCATEventSetup(INPUT_TYP cell, TRIGGER_SRC source, unsigned short compare, unsigned char id)
{
    // The analog inputs are cells 6 and 7, and they may not use the compare register.
    const bool analog = cell == INPUT_ANALOG_0 || cell == INPUT_ANALOG_1;
    if (analog && source == TRIGGER_COMPARE) {
        std::cerr << "ERROR(MesyCommand::MCPDCATEventSetup) Using of compare register is not allowed for Analog inputs!"
                  << std::endl;
        return false;
    }
    // For an analog cell, compare is sent as 0.
    return echo(EVENT_SETUP, id, {cell, source, static_cast<unsigned short>(analog ? 0 : compare)});
}

bool MesyCommand::MCPDCATSetTimer(unsigned short timer, double ms, unsigned char id)
{
    // A negative or undefined period has no count; it is refused like a long one.
    if (!(ms >= 0 && ms <= 655.36)) {
        std::cerr << "ERROR(MesyCommand::MCPDCATSetTimer) The timing interval you provided (" << ms
                  << ") should be in the range of 0.01..655.36ms !" << std::endl;
        return false;
    }
    // Hundredths of a millisecond, truncated: 2.5 ms gives 250. A period below 0.01 ms gives 0.
    const auto count = static_cast<unsigned short>(static_cast<unsigned long>(ms * 100) % 65536);
    return echo(SET_TIMER, id, {timer, count});
}

bool MesyCommand::MCPDCATParameterSetSource(unsigned short parameter, PARAMETER_SRC source, unsigned char id)
{
    // Selects one of the four header parameters, 0 to 3.
    if (parameter > 3) {
        std::cerr << "ERROR(MesyCommand::MCPDCATParameterSetSource) The requested parameter value (" << parameter
                  << ") (to appear in the header of each event frame)" << std::endl
                  << "\t is outside the valid range (0..3)" << std::flush;
        return false;
    }
    return echo(PARAMETER_SOURCE, id, {parameter, source});
}

bool MesyCommand::MCPDCATGetIOCounters(std::vector<unsigned short>& analogIn, std::vector<unsigned short>& analogOut,
                                       std::vector<bool>& digitalIn, std::vector<bool>& digitalOut, unsigned long& time,
                                       std::vector<unsigned long>& counters, unsigned char id)
{
    std::vector<unsigned short> w;
    // Answer layout: 0–1 analog in (word 1 first), 2–3 analog out, 4 digital out bits 0–1, 5
    // digital in bits 0–5, 6–8 time, 9–20 four 48-bit counters.
    if (!exchange(GET_IO_COUNTERS, id, w, 21, true))
        return false;
    analogIn = {w[1], w[0]};
    analogOut = {w[2], w[3]};
    digitalIn.clear();
    for (int bit = 0; bit < 6; ++bit)
        digitalIn.push_back((w[5] >> bit) & 1);
    digitalOut = {static_cast<bool>(w[4] & 1), static_cast<bool>((w[4] >> 1) & 1)};
    time = word48(w, 6);
    counters = {word48(w, 9), word48(w, 12), word48(w, 15), word48(w, 18)};
    return true;
}

bool MesyCommand::MPSDGain(unsigned char gain, unsigned char tube, unsigned char mpsd, unsigned char id)
{
    if (!mpsdInRange("MPSDGain", mpsd, 7))
        return false;
    // Tube 8 is accepted as well as 0–7, and its answer carries eight gain words instead of one.
    if (tube > 8) {
        std::cerr << "ERROR(MesyCommand::MPSDGain): the tube_no parameter (" << unsigned(tube)
                  << ") should be in range 0..8" << std::endl;
        return false;
    }
    std::vector<unsigned short> expected{mpsd, tube};
    // mpsd 2, tube 8, gain 100 expects {2, 8, followed by 100 eight times}, ten words. Only this
    // prefix of the answer is compared.
    expected.insert(expected.end(), tube == 8 ? 8 : 1, gain);
    std::vector<unsigned short> data{mpsd, tube, gain};
    return exchange(MPSD_GAIN, id, data, expected.size(), true) &&
           std::equal(expected.begin(), expected.end(), data.begin());
}

bool MesyCommand::MPSDDiscriminator(unsigned char level, unsigned char mpsd, unsigned char id)
{
    if (!mpsdInRange("MPSDDiscriminator", mpsd, 7))
        return false;
    std::vector<unsigned short> data{mpsd, level};
    // At least two words, where the first two must echo mpsd and level.
    return exchange(MPSD_DISCRIMINATOR, id, data, 2, true) && data[0] == mpsd && data[1] == level;
}

bool MesyCommand::MPSDPulser(bool on, unsigned char amplitude, PULSER_POS position, unsigned char tube,
                             unsigned char mpsd, unsigned char id)
{
    if (!mpsdInRange("MPSDPulser", mpsd, 7))
        return false;
    // The tube is checked only when switching the pulser on.
    if (on && tube > 8) {
        std::cerr << "ERROR(MesyCommand::MPSDPulser): the tube_no parameter (" << unsigned(tube)
                  << ") should be in range 0..8" << std::endl;
        return false;
    }
    // Word order: mpsd, tube, position, amplitude, on. The answer must begin with the same words.
    const std::vector<unsigned short> sent{mpsd, tube, position, amplitude, on};
    std::vector<unsigned short> data = sent;
    return exchange(MPSD_PULSER, id, data, sent.size(), true) && std::equal(sent.begin(), sent.end(), data.begin());
}

bool MesyCommand::MPSDSetMode(bool mode, unsigned char mpsd, unsigned char id)
{
    if (!mpsdInRange("MPSDSetMode", mpsd, 8))
        return false;
    // mode true is sent as 0 and false as 1. MPSD numbers up to 8 pass here.
    return echo(MPSD_MODE, id, {mpsd, static_cast<unsigned short>(mode ? 0 : 1)});
}

bool MesyCommand::MCPDPortAnalogOutSet(unsigned short a, unsigned short b, unsigned char id)
{
    // Values are cut to 12 bits, so 0x1234 is sent as 0x0234.
    std::vector<unsigned short> data{static_cast<unsigned short>(a & 0x0FFF), static_cast<unsigned short>(b & 0x0FFF)};
    return exchange(ANALOG_OUT, id, data, 0);
}

bool MesyCommand::MCPDPortRS232Send(std::string text, unsigned char id)
{
    // The first word counts the text plus the CR, LF and 0 appended below: "AB" gives {5, 65, 66,
    // 13, 10, 0}.
    std::vector<unsigned short> data{static_cast<unsigned short>(text.size() + 3)};
    for (const char c : text)
        data.push_back(static_cast<unsigned short>(static_cast<signed char>(c)));
    data.insert(data.end(), {13, 10, 0});
    return exchange(RS232_SEND, id, data, 0);
}

bool MesyCommand::MCPDPortDigitalOutSet(bool a, bool b, unsigned char id)
{
    // Bit 0 is a and bit 1 is b, so both set gives 3.
    std::vector<unsigned short> data{static_cast<unsigned short>(a + 2 * b)};
    return exchange(DIGITAL_OUT, id, data, 0);
}

bool MesyCommand::MCPDCommGetTX(unsigned short& a, unsigned short& b, unsigned char id)
{
    std::vector<unsigned short> data;
    if (!exchange(GET_TX, id, data, 2))
        return false;
    a = data[0];
    b = data[1];
    return true;
}

bool MesyCommand::MCPDCommSetTX(unsigned short value, unsigned char id)
{
    return echo(SET_TX, id, {value});
}

bool MesyCommand::MPSDAbout(unsigned short& a, unsigned short& b, unsigned short& c, unsigned char mpsd,
                            unsigned char id)
{
    if (!mpsdInRange("MPSDAbout", mpsd, 7))
        return false;
    std::vector<unsigned short> data{mpsd};
    // Exactly four words, where the first echoes mpsd.
    if (!exchange(MPSD_ABOUT, id, data, 4) || data[0] != mpsd)
        return false;
    a = data[1];
    b = data[2];
    c = data[3];
    return true;
}

bool MesyCommand::MCPDGenWriteRegister(std::vector<unsigned short> values, unsigned short first, unsigned short count,
                                       unsigned char id)
{
    // Fewer values than registers would send words from beyond the list.
    if (values.size() < count) {
        std::cerr << "ERROR(MesyCommand::MCPDGenWriteRegister): " << values.size() << " values given for " << count
                  << " registers!" << std::endl;
        return false;
    }
    // The sent words are {count, first, values...}. Only the first count values are used.
    std::vector<unsigned short> data{count, first};
    data.insert(data.end(), values.begin(), values.begin() + count);
    // count 0 is still sent, but then fails.
    if (!send_command(WRITE_REGISTER, id, data) || data.size() <= 2 || count == 0)
        return false;
    // The answer interleaves the values with other words. count 2 compares words 2 and 4 with
    // values 0 and 1, so it needs five or more words.
    if (data.size() < 2u * count + 1)
        return false;
    for (unsigned short i = 0; i < count; ++i)
        if (data[2 + 2 * i] != values[i])
            return false;
    return true;
}

bool MesyCommand::MCPDGenReadRegister(std::vector<unsigned short>& values, unsigned short first, unsigned short count,
                                      unsigned char id)
{
    // The int arithmetic on count cannot overflow, so large counts are refused before anything is
    // sent.
    if (2 * count > CommandBuffer::MAX_DATA_WORDS) {
        std::cerr << "ERROR(MesyCommand::MCPDGenReadRegister): the size of the Replybuffer (" << Replybuffersize
                  << ") is less than required by the parameters to receive (" << 2 * count + 11 << ")!!" << std::endl
                  << "\tHint: increase the MesyCommand::Replybuffersize at the class declaration!" << std::endl;
        return false;
    }
    std::vector<unsigned short> data{count, first};
    if (!send_command(READ_REGISTER, id, data) || data.size() <= 2 || count == 0)
        return false;
    values.clear();
    // Takes every second word from word 2: the answer {2, 10, v0, x, v1} gives {v0, v1}.
    for (std::size_t i = 2; i < data.size(); i += 2)
        values.push_back(data[i]);
    return true;
}

bool MesyCommand::MCPDGenGetAbout(std::string& version, std::string& fpga, std::array<bool, 8>& mpsds, unsigned char id)
{
    std::vector<unsigned short> about;
    std::vector<unsigned short> types;
    // Two commands: VERSION must answer exactly 3 words, and MPSD_IDS exactly 9.
    if (!exchange(VERSION, id, about, 3) || !exchange(MPSD_IDS, id, types, 9))
        return false;
    version = std::to_string(about[0]) + "." + std::to_string(about[1]);
    // Low byte first: 0x0203 gives "3.2".
    fpga = std::to_string(about[2] & 0xFF) + "." + std::to_string(about[2] >> 8);
    // Only the first eight MPSD_IDS words are used; the ninth is ignored.
    for (int i = 0; i < 8; ++i)
        mpsds[i] = types[i] == MPSD8_TYPE;
    return true;
}

bool MesyCommand::MPSDReadRegister(unsigned short& value, unsigned short reg, unsigned char mpsd, unsigned char id)
{
    if (!mpsdInRange("MPSDReadRegister", mpsd, 7))
        return false;
    std::vector<unsigned short> data{mpsd, reg};
    // Exactly three words, where the first two echo mpsd and reg.
    if (!exchange(MPSD_READ_REGISTER, id, data, 3) || data[0] != mpsd || data[1] != reg)
        return false;
    value = data[2];
    return true;
}

bool MesyCommand::MPSDWriteRegister(unsigned short value, unsigned short reg, unsigned char mpsd, unsigned char id)
{
    if (!mpsdInRange("MPSDWriteRegister", mpsd, 7))
        return false;
    return echo(MPSD_WRITE_REGISTER, id, {mpsd, reg, value});
}

bool MesyCommand::MPSDSetTX(unsigned short value, unsigned char mpsd, unsigned char id)
{
    if (!mpsdInRange("MPSDSetTX", mpsd, 7))
        return false;
    std::vector<unsigned short> data{mpsd, value};
    // Sends the MPSD_WRITE_REGISTER command with two words and requires an answer with no data
    // words.
    const bool done = exchange(MPSD_WRITE_REGISTER, id, data, 0);
    std::cout << "MPSDWriteRegister: remove pars.size()==0" << std::endl;
    return done;
}

bool MesyCommand::UpdateSetup()
{
    // An empty address book does nothing and still returns true. SetupModule's result is not
    // passed on either, so this always returns true.
    const std::vector<int> ids = commandClient.GetFarIDs();
    if (!ids.empty())
        SetupModule(static_cast<unsigned char>(ids.front()));
    return true;
}

// Each step must succeed before the next. A failure leaves the earlier steps applied.
bool MesyCommand::SetupModule(unsigned char id)
{
    // A module without a row in the set-up uses no parameter, timer or cell.
    const ViveRER::SourceTable sourceTable = DAQ.GetParameterSources();
    const ViveRER::CellTable cellTable = DAQ.GetCellEvents();
    std::array<PARAMETER_SRC, 4> sources{PARAMETER_UNUSED, PARAMETER_UNUSED, PARAMETER_UNUSED, PARAMETER_UNUSED};
    if (id < sourceTable.size())
        sources = sourceTable[id];
    // Both tables are indexed by module id.
    const CellEvents cells = id < cellTable.size() ? cellTable[id] : CellEvents();

    std::string own = commandClient.GetFarIP(id);
    std::string command = commandClient.GetLocalIP();
    std::string data = dataServer.GetLocalIP();
    auto commandPort = static_cast<unsigned short>(commandClient.GetLocalPort());
    auto dataPort = static_cast<unsigned short>(dataServer.GetLocalPort());
    // The module is told to send its answers to the command client and its data to the data
    // server. MCPDDAQStop goes to Master_id and also joins any receive thread.
    if (!MCPDCommIPPortSetup(own, command, data, commandPort, dataPort, id) || !MCPDDAQStop() || !MCPDCommSetTX(4, id))
        return false;
    const bool master = id == Master_id;
    // third is !master, so word 1 of the timing command is always 0 here.
    if (!MCPDGenSetTiming(master, id, !master))
        return false;
    unsigned long time = 0;
    unsigned short run = 0;
    // Both commands go to Master_id, not to id, and set the clock and run number to 0.
    if (!MCPDGenSetClock(time) || !MCPDGenSetRunNo(run))
        return false;
    for (unsigned short p = 0; p < 4; ++p)
        if (sources[p] != PARAMETER_UNUSED && !MCPDCATParameterSetSource(p, sources[p], id))
            return false;
    for (unsigned short t = 0; t < 4; ++t)
        if (!MCPDCATSetTimer(t, cells.timers[t], id))
            return false;
    for (unsigned short c = 0; c < 8; ++c)
        if (!MCPDCATEventSetup(static_cast<INPUT_TYP>(c), cells.triggerSources[c], cells.compareValues[c], id))
            return false;
    std::string version;
    std::string fpga;
    std::array<bool, 8> mpsds{};
    // The version, FPGA and MPSD results are discarded; only success counts.
    return MCPDGenGetAbout(version, fpga, mpsds, id);
}

void MesyCommand::server_loop(MesyCommand& command)
{
    // One buffer, reused for every datagram.
    std::vector<unsigned char> buffer(DataBuffer::MAX_BYTES);
    const int size = static_cast<int>(buffer.size());
    const int anyModule = -1;
    bool anySender = true;
    const auto& allowed = command.moduleAddresses;
    while (command.running.load()) {
        const int received = command.dataServer.ReceiveMessage(buffer.data(), size, anySender, anyModule);
        // Time-outs, errors and the empty wake datagram from stopReceiving all land here, and the
        // loop then re-checks running.
        if (received < 1)
            continue;
        // Anyone on the network could send datagrams here: only modules feed the store.
        const std::uint32_t sender = command.dataServer.GetSender().sin_addr.s_addr;
        if (std::find(allowed.begin(), allowed.end(), sender) == allowed.end()) {
            command.decoder.countForeign();
            continue;
        }
        command.decoder.feed(buffer.data(), received);
    }
}

} // namespace Mesy
