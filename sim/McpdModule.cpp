/*
 * Simulates one MCPD module on loopback UDP. A command thread (run) receives framed command
 * datagrams, checks their framing and checksum, and dispatches them through a number-keyed handler
 * table that reads and changes the register state, then sends a framed answer. A second thread
 * (stream) sends data buffers from an McpdDataStream as they fall due while an acquisition runs.
 * Both threads and the public accessors share one mutex over registers, stream state and the
 * command log. open() must precede start(), and stop() ends both threads through a flag, a
 * condition variable and a self-pipe. A master module passes reset, start, stop and continue to an
 * optional sync bus, and follow() applies such a signal on a non-master.
 */
#include "sim/McpdModule.h"

#include "platform/Pause.h"
#include "sim/LoopbackUdp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace sim {

namespace {

// Header length in words: data starts at word 10, and word 9 holds the checksum.
constexpr std::size_t HEADER = 10;
constexpr std::uint16_t BUFFER_TYPE_COMMAND = 0x8000;
constexpr std::uint16_t TERMINATOR = 0xFFFF;
constexpr std::uint16_t FAILED = 0x8000;
constexpr std::uint16_t MPSD8 = 0x69;
// The clock and the parameter values are 48-bit and wrap at 2^48.
constexpr std::uint64_t CLOCK_MASK = (std::uint64_t{1} << 48) - 1;
// One clock tick is 100 ns, i.e. a 10 MHz clock.
constexpr std::int64_t NS_PER_TICK = 100;
constexpr std::size_t LARGEST_DATAGRAM = 65536;
// The stream thread wakes when the next buffer is due, but not more often than this, so
// that buffers leave in small bursts; and at least this often, to follow virtual time.
constexpr auto SHORTEST_WAKE = std::chrono::microseconds(200);
constexpr auto LONGEST_WAKE = std::chrono::milliseconds(2);
// Buffers sent in one go before the command thread gets the lock.
constexpr int LONGEST_BURST = 256;

std::int64_t nowNs()
{
    return platform::Pause::now().count();
}

bool isLoopback(const sockaddr_in& address)
{
    // Only 127.x.x.x counts as loopback; nothing is ever sent anywhere else.
    return (ntohl(address.sin_addr.s_addr) >> 24) == 127;
}

std::array<std::uint16_t, 4> addressOf(const sockaddr_in& address)
{
    const std::uint32_t a = ntohl(address.sin_addr.s_addr);
    return {static_cast<std::uint16_t>(a >> 24), static_cast<std::uint16_t>((a >> 16) & 0xFF),
            static_cast<std::uint16_t>((a >> 8) & 0xFF), static_cast<std::uint16_t>(a & 0xFF)};
}

// Writes three 16-bit words, lowest first.
void put48(std::vector<std::uint16_t>& out, std::uint64_t value)
{
    out.push_back(static_cast<std::uint16_t>(value & 0xFFFF));
    out.push_back(static_cast<std::uint16_t>((value >> 16) & 0xFFFF));
    out.push_back(static_cast<std::uint16_t>((value >> 32) & 0xFFFF));
}

} // namespace

// Each entry pairs a command number and name with its handler. commandNumber matches either the
// name or the decimal number, and serveLocked looks entries up by number; unlisted numbers fail.
const std::vector<McpdModule::CommandEntry>& McpdModule::commands()
{
    static const std::vector<CommandEntry> table = {
        {0, "reset", &McpdModule::daqReset},
        {1, "start", &McpdModule::daqStart},
        {2, "stop", &McpdModule::daqStop},
        {3, "continue", &McpdModule::daqContinue},
        {4, "set-id", &McpdModule::setId},
        {5, "ip-setup", &McpdModule::ipSetup},
        {6, "timing", &McpdModule::setTiming},
        {7, "clock", &McpdModule::setClock},
        {8, "run-number", &McpdModule::setRunNumber},
        {9, "cell", &McpdModule::setCell},
        {10, "timer", &McpdModule::setTimer},
        {11, "parameter-source", &McpdModule::setParameterSource},
        {12, "io-counters", &McpdModule::ioCounters},
        {13, "gain", &McpdModule::setGain},
        {14, "threshold", &McpdModule::setThreshold},
        {15, "pulser", &McpdModule::setPulser},
        {16, "mode", &McpdModule::setMode},
        {17, "analog-out", &McpdModule::analogOut},
        {18, "serial-send", &McpdModule::serialSend},
        {21, "digital-out", &McpdModule::digitalOut},
        {22, "get-tx", &McpdModule::getTx},
        {23, "set-tx", &McpdModule::setTx},
        {24, "mpsd-about", &McpdModule::mpsdAbout},
        {31, "write-registers", &McpdModule::writeRegisters},
        {32, "read-registers", &McpdModule::readRegisters},
        {36, "mpsd-types", &McpdModule::mpsdTypes},
        {51, "version", &McpdModule::version},
        {52, "mpsd-read-register", &McpdModule::mpsdReadRegister},
        {53, "mpsd-write-register", &McpdModule::mpsdWriteRegister},
    };
    return table;
}

McpdModule::McpdModule(Options o) : options(o), random(o.seed), trace(o.trace)
{
    regs.id = options.id;
    regs.master = options.master;
    regs.dataPort = options.dataPort;
    for (int i = 0; i < 8; ++i)
        regs.mpsds[i].present = options.mpsds[i];
    // The clock and the run-tick accounting both start counting from construction.
    clockSetAt = lastAdvance = nowNs();
    if (options.bus)
        options.bus->join(*this);
}

McpdModule::~McpdModule()
{
    // Leaves the bus and stops both threads before closing the descriptors those threads poll and
    // send on.
    if (options.bus)
        options.bus->leave(*this);
    stop();
    for (int fd : {sock, otherSock, dataSock, wake[0], wake[1]})
        if (fd >= 0)
            close(fd);
}

bool McpdModule::open()
{
    // A second call keeps the sockets already open.
    if (sock >= 0)
        return true;
    // Three sockets: the command port, one used only for answers under the other-port fault, and
    // one that sends data buffers.
    sock = openLoopbackUdp(options.port, boundPort, SOCK_NONBLOCK);
    otherSock = openLoopbackUdp(0, boundOtherPort, SOCK_NONBLOCK);
    std::uint16_t dataFrom = 0;
    dataSock = openLoopbackUdp(0, dataFrom, SOCK_NONBLOCK);
    if (sock < 0 || otherSock < 0 || dataSock < 0 || pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        // On failure the sockets are closed and set back to -1, so a later open() starts over.
        for (int* fd : {&sock, &otherSock, &dataSock})
            if (*fd >= 0)
                close(std::exchange(*fd, -1));
        return false;
    }
    return true;
}

bool McpdModule::start()
{
    if (sock < 0)
        return false;
    // Both threads are started together and joined together in stop(), so thread.joinable() stands
    // for both.
    if (!thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Cleared under the lock, so a start after stop() does not see the old flag and exit
            // at once.
            quitting = false;
        }
        thread = std::thread(&McpdModule::run, this);
        streamThread = std::thread(&McpdModule::stream, this);
    }
    return true;
}

void McpdModule::stop()
{
    if (!thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        quitting = true;
    }
    // The stream thread is woken through the condition variable and joined first. The command
    // thread blocks in poll, so it is woken by a byte on the pipe instead.
    streamWake.notify_all();
    streamThread.join();
    const char stopByte = 1;
    (void)!write(wake[1], &stopByte, 1);
    thread.join();
    char drain[16];
    // Empties the pipe, so the poll after the next start() does not see the old stop byte and
    // quit.
    while (read(wake[0], drain, sizeof drain) > 0) {
    }
}

int McpdModule::commandNumber(const std::string& name)
{
    for (const auto& entry : commands())
        if (name == entry.name || name == std::to_string(entry.number))
            return entry.number;
    return -1;
}

bool McpdModule::injectOnce(const std::string& command, Fault fault)
{
    const int number = commandNumber(command);
    if (number < 0)
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    // The fault applies once, to the next command with this number; drawFault removes it when
    // used.
    pending.emplace(static_cast<std::uint16_t>(number), fault);
    return true;
}

McpdModule::State McpdModule::state() const
{
    std::lock_guard<std::mutex> lock(mutex);
    State copy = regs;
    // regs does not hold the clock or the parameter values live, so they are computed for the copy
    // at this moment.
    copy.clock = clockNow();
    for (int p = 0; p < 4; ++p)
        copy.parameters[p] = sourceValue(regs.parameterSources[p]);
    return copy;
}

McpdModule::StreamCounts McpdModule::streamCounts() const
{
    std::lock_guard<std::mutex> lock(mutex);
    StreamCounts counts;
    counts.streaming = streaming;
    counts.undelivered = undelivered;
    // Before the first start or continue there is no streamer, and these counts stay at their
    // defaults.
    if (streamer) {
        counts.buffers = streamer->buffers();
        counts.neutrons = streamer->neutrons();
        counts.triggers = streamer->triggers();
        counts.imageDone = streamer->imageDone();
        counts.nextNumber = streamer->nextNumber();
    }
    return counts;
}

std::vector<McpdModule::Received> McpdModule::received() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return log;
}

void McpdModule::clearReceived()
{
    std::lock_guard<std::mutex> lock(mutex);
    log.clear();
}

void McpdModule::setInputs(std::uint16_t analog0, std::uint16_t analog1, std::uint16_t digital)
{
    std::lock_guard<std::mutex> lock(mutex);
    regs.analogIn = {analog0, analog1};
    // Only the low six digital input bits are kept.
    regs.digitalIn = digital & 0x3F;
}

void McpdModule::run()
{
    std::vector<unsigned char> buffer(LARGEST_DATAGRAM);
    // Waits on the command socket and the stop pipe; any event on the pipe ends the thread.
    pollfd waits[2] = {{sock, POLLIN, 0}, {wake[0], POLLIN, 0}};
    for (;;) {
        if (poll(waits, 2, -1) < 0 && errno != EINTR)
            return;
        if (waits[1].revents)
            return;
        if (!(waits[0].revents & POLLIN))
            continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got =
            recvfrom(sock, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0)
            continue;
        if (trace)
            dump("in", buffer.data(), static_cast<std::size_t>(got));
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Kept for ip-setup, where an address starting with 0 stands for this sender.
            lastSender = from;
        }
        unsigned fault = 0;
        const auto answer = serve(buffer.data(), static_cast<std::size_t>(got), fault);
        if (answer.empty())
            continue;
        // The answer goes to the sender's address and port, sent from the other socket when that
        // fault was drawn.
        sendTo((fault & FAULT_OTHER_PORT) ? otherSock : sock, answer.data(), answer.size(), from);
    }
}

bool McpdModule::sendTo(int fd, const unsigned char* bytes, std::size_t count, const sockaddr_in& to)
{
    // A destination that is not loopback is counted as dropped and never sent to.
    if (!isLoopback(to)) {
        ++dropped;
        return false;
    }
    if (trace)
        dump("out", bytes, count);
    return sendto(fd, bytes, count, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(count);
}

std::vector<unsigned char> McpdModule::serve(const unsigned char* bytes, std::size_t count, unsigned& fault)
{
    int busSignal = -1;
    auto answer = serveLocked(bytes, count, fault, busSignal);
    // The bus is signalled only after serveLocked has returned and released this module's lock.
    if (busSignal >= 0 && options.bus)
        options.bus->signal(*this, static_cast<McpdSyncBus::Signal>(busSignal));
    return answer;
}

std::vector<unsigned char> McpdModule::serveLocked(const unsigned char* bytes, std::size_t count, unsigned& fault,
                                                   int& busSignal)
{
    fault = 0;
    // Words of the datagram in the PC's (and the module's) byte order.
    Words in(count / 2);
    if (!in.empty())
        std::memcpy(in.data(), bytes, in.size() * 2);
    std::lock_guard<std::mutex> lock(mutex);
    // A datagram is accepted only if its byte length equals 2 × word 0 + 2, so word 0 counts all
    // words but the terminator. The type and header words must match, the word at index word 0
    // must be the terminator, and the high byte of word 5 must equal our id unless anyId is set.
    // For example, a command without data is 11 words, 22 bytes, with word 0 = 10.
    const bool framed = count % 2 == 0 && in.size() >= HEADER + 1 && in[0] >= HEADER &&
                        count == 2 * static_cast<std::size_t>(in[0]) + 2 && in[1] == BUFFER_TYPE_COMMAND &&
                        in[2] == HEADER && in[in[0]] == TERMINATOR && (options.anyId || (in[5] >> 8) == regs.id);
    std::uint16_t sum = 0;
    // XOR of words 0 up to the terminator, skipping the checksum word 9.
    for (std::size_t i = 0; framed && i < in[0]; ++i)
        if (i != 9)
            sum ^= in[i];
    // Malformed or mis-addressed datagrams get no answer at all.
    if (!framed || sum != in[9]) {
        ++dropped;
        return {};
    }
    const std::uint16_t cmd = in[4];
    const Words data(in.begin() + HEADER, in.begin() + in[0]);
    // Every well-framed command is logged with its buffer number (word 3), even if a fault then
    // loses it.
    log.push_back({in[3], cmd, data});
    // Run ticks are brought up to date before a handler can change regs.running.
    advance();

    fault = drawFault(cmd);
    // A lost command is logged but neither executed nor answered.
    if (fault & FAULT_LOST)
        return {};
    Words out;
    bool understood = false;
    if (!(fault & FAULT_NOT_INTERPRETED)) {
        for (const auto& entry : commands()) {
            if (entry.number == cmd) {
                understood = (this->*entry.handler)(data, out);
                break;
            }
        }
    }
    // Unknown commands, bad arguments and the not-interpreted fault all answer with the failed bit
    // set and no data.
    if (!understood)
        out.clear();
    // Only a master relays, and only commands 0 to CONTINUE; the command number itself becomes the
    // bus signal.
    if (understood && regs.master && cmd <= McpdSyncBus::CONTINUE)
        busSignal = cmd;

    const std::uint64_t clock = clockNow();
    Words answer(HEADER);
    // Word 0 counts the header and data words but not the terminator, matching the check on
    // incoming buffers.
    answer[0] = static_cast<std::uint16_t>(HEADER + out.size());
    answer[1] = BUFFER_TYPE_COMMAND;
    answer[2] = HEADER;
    // Echoes the previous buffer number; 0 wraps to 0xFFFF.
    answer[3] = (fault & FAULT_STALE_NUMBER) ? static_cast<std::uint16_t>(in[3] - 1) : in[3];
    answer[4] = understood ? cmd : static_cast<std::uint16_t>(cmd | FAILED);
    // Answers as id + 1, where the 8-bit cast wraps 255 to 0.
    const std::uint16_t id = (fault & FAULT_OTHER_ID) ? static_cast<std::uint8_t>(regs.id + 1) : regs.id;
    // The low bit of word 5 reports whether an acquisition runs.
    answer[5] = static_cast<std::uint16_t>(id << 8 | (regs.running ? 1 : 0));
    answer[6] = static_cast<std::uint16_t>(clock & 0xFFFF);
    answer[7] = static_cast<std::uint16_t>((clock >> 16) & 0xFFFF);
    answer[8] = static_cast<std::uint16_t>(clock >> 32);
    answer.insert(answer.end(), out.begin(), out.end());
    answer.push_back(TERMINATOR);
    std::uint16_t check = 0;
    for (std::size_t i = 0; i + 1 < answer.size(); ++i)
        if (i != 9)
            check ^= answer[i];
    answer[9] = check;
    std::vector<unsigned char> result(answer.size() * 2);
    std::memcpy(result.data(), answer.data(), result.size());
    return result;
}

unsigned McpdModule::drawFault(std::uint16_t cmd)
{
    // A one-off fault injected for this command wins and is consumed. Otherwise, with probability
    // faultRate, one of the enabled fault bits is picked uniformly; with two bits enabled, each
    // gets half of the faulty draws.
    const auto once = pending.find(cmd);
    if (once != pending.end()) {
        const unsigned fault = once->second;
        pending.erase(once);
        return fault;
    }
    if (options.faultRate <= 0 || options.faults == 0)
        return 0;
    if (std::uniform_real_distribution<double>(0, 1)(random) >= options.faultRate)
        return 0;
    std::vector<unsigned> kinds;
    // Fault kinds are single bits from 1 up to FAULT_OTHER_PORT.
    for (unsigned kind = 1; kind <= FAULT_OTHER_PORT; kind <<= 1)
        if (options.faults & kind)
            kinds.push_back(kind);
    return kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(random)];
}

std::uint64_t McpdModule::clockNow() const
{
    // The clock is the last value set plus the 100 ns ticks since then, masked to 48 bits. For
    // example, 1 ms after it is set to 0 it reads 10000.
    return (clockBase + static_cast<std::uint64_t>((nowNs() - clockSetAt) / NS_PER_TICK)) & CLOCK_MASK;
}

void McpdModule::follow(McpdSyncBus::Signal what)
{
    std::lock_guard<std::mutex> lock(mutex);
    // A master ignores relayed signals. A non-master runs the matching handler with no data and
    // discards its answer.
    if (regs.master)
        return;
    advance();
    const Words none;
    Words out;
    switch (what) {
    case McpdSyncBus::RESET:
        daqReset(none, out);
        break;
    case McpdSyncBus::START:
        daqStart(none, out);
        break;
    case McpdSyncBus::STOP:
        daqStop(none, out);
        break;
    case McpdSyncBus::CONTINUE:
        daqContinue(none, out);
        break;
    }
}

void McpdModule::beginStream(bool fresh)
{
    McpdDataStream::Setup setup;
    setup.id = regs.id;
    setup.runNumber = regs.runNumber;
    // continue carries the buffer numbering on from the old stream; start, or having no old
    // stream, begins at 0.
    setup.firstNumber = fresh || !streamer ? 0 : streamer->nextNumber();
    setup.clock = clockNow();
    setup.runTicks = runTicks;
    setup.cellSources = regs.cellSources;
    setup.cellCompares = regs.cellCompares;
    setup.timers = regs.timers;
    setup.parameterSources = regs.parameterSources;
    if (streaming)
        eventCounter += streamer->neutrons();
    setup.events = eventCounter;
    streamer = std::make_unique<McpdDataStream>(options.stream, setup);
    // stream() measures elapsed ticks from this moment.
    streamStartNs = nowNs();
    streaming = true;
    // Wakes the stream thread if it is waiting for streaming to begin.
    streamWake.notify_all();
}

void McpdModule::endStream()
{
    // The stream object is kept after ending, for streamCounts and for continue's numbering.
    if (streaming)
        eventCounter += streamer->neutrons();
    streaming = false;
}

// Sends the buffers as they fall due, to the data sink, while the acquisition runs.
void McpdModule::stream()
{
    std::vector<std::uint16_t> words;
    std::unique_lock<std::mutex> lock(mutex);
    // The lock is held except while waiting or yielding, so no command is handled in the middle of
    // a burst.
    while (!quitting) {
        if (!streaming) {
            streamWake.wait(lock);
            continue;
        }
        const std::int64_t since = nowNs() - streamStartNs;
        // Ticks since the stream began, held at 0 if the time reads earlier than the start.
        const std::uint64_t elapsed = since > 0 ? static_cast<std::uint64_t>(since / NS_PER_TICK) : 0;
        sockaddr_in sink{};
        sink.sin_family = AF_INET;
        // The sink is rebuilt from regs each round, so an ip-setup during a run redirects later
        // buffers.
        sink.sin_port = htons(regs.dataPort);
        sink.sin_addr.s_addr = htonl(static_cast<std::uint32_t>(regs.dataSink[0] << 24 | regs.dataSink[1] << 16 |
                                                                regs.dataSink[2] << 8 | regs.dataSink[3]));
        int burst = 0;
        // Sends every buffer due by now, up to 256 per round. A buffer that cannot be sent,
        // including when port 0 means no sink was set, is counted undelivered and not retried.
        while (burst < LONGEST_BURST && streamer->next(elapsed, words)) {
            ++burst;
            if (regs.dataPort == 0 || !isLoopback(sink) ||
                !sendTo(dataSock, reinterpret_cast<const unsigned char*>(words.data()), words.size() * 2, sink))
                ++undelivered;
        }
        // After a full burst more may be due, so the lock is released briefly for the command
        // thread and the loop runs again without waiting.
        if (burst == LONGEST_BURST) {
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
            continue;
        }
        const std::uint64_t due = streamer->dueAt();
        // Waits until the next buffer is due, clamped to between 200 µs and 2 ms; 50 ticks ahead
        // is 5 µs, which is raised to 200 µs. beginStream and stop can wake it early.
        const auto wait = std::chrono::nanoseconds(due > elapsed ? (due - elapsed) * NS_PER_TICK : 0);
        streamWake.wait_for(lock, std::clamp<std::chrono::nanoseconds>(wait, SHORTEST_WAKE, LONGEST_WAKE));
    }
}

void McpdModule::advance()
{
    const std::int64_t now = nowNs();
    // Run ticks grow only while running, by whole 100 ns steps, and the part below one tick is
    // dropped on every call.
    if (regs.running && now > lastAdvance)
        runTicks += static_cast<std::uint64_t>((now - lastAdvance) / NS_PER_TICK);
    lastAdvance = now;
}

// The monitor inputs count at 100, 200, 300 and 400 Hz while the acquisition runs; the
// event counter counts the neutron events streamed; the rear inputs read low between
// buffers.
std::uint64_t McpdModule::sourceValue(std::uint16_t source) const
{
    if (source <= 3)
        return runTicks * (source + 1u) / 100000u;
    if (source == 7)
        return (eventCounter + (streaming ? streamer->neutrons() : 0)) & CLOCK_MASK;
    if (source == 8)
        return clockNow();
    return 0;
}

bool McpdModule::daqReset(const Words& in, Words&)
{
    // The four acquisition commands take no data; any data word makes them fail.
    if (!in.empty())
        return false;
    regs.running = false;
    // Reset also clears the run time, so the monitor values restart at 0; stop keeps it.
    runTicks = 0;
    endStream();
    return true;
}

bool McpdModule::daqStart(const Words& in, Words&)
{
    if (!in.empty())
        return false;
    regs.running = true;
    beginStream(true);
    return true;
}

bool McpdModule::daqStop(const Words& in, Words&)
{
    if (!in.empty())
        return false;
    regs.running = false;
    endStream();
    return true;
}

bool McpdModule::daqContinue(const Words& in, Words&)
{
    if (!in.empty())
        return false;
    regs.running = true;
    beginStream(false);
    return true;
}

bool McpdModule::setId(const Words& in, Words& out)
{
    // The id must fit the byte it fills in word 5 of each answer.
    if (in.size() != 1 || in[0] > 0xFF)
        return false;
    regs.id = static_cast<std::uint8_t>(in[0]);
    out = {regs.id};
    return true;
}

// Words 0-3 the module's own address (0.0.0.0: unchanged), 4-7 where data buffers go,
// 8 the command port, 9 the data port (0: unchanged), 10-13 where answers are meant
// to go; an address starting with 0 stands for the sender of this command.
bool McpdModule::ipSetup(const Words& in, Words& out)
{
    if (in.size() != 14)
        return false;
    // Address words must be bytes; the port words 8 and 9 may use all 16 bits.
    for (std::size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13})
        if (in[i] > 0xFF)
            return false;
    const auto sender = addressOf(lastSender);
    if (in[0] || in[1] || in[2] || in[3])
        regs.ownAddress = {in[0], in[1], in[2], in[3]};
    // Unlike the own address, the data and answer addresses are always rewritten, and they become
    // the sender when their first word is 0.
    regs.dataSink = in[4] == 0 ? sender : std::array<std::uint16_t, 4>{in[4], in[5], in[6], in[7]};
    if (in[8] != 0)
        regs.commandPort = in[8];
    if (in[9] != 0)
        regs.dataPort = in[9];
    regs.commandSink = in[10] == 0 ? sender : std::array<std::uint16_t, 4>{in[10], in[11], in[12], in[13]};
    // Answers the resulting settings in the same 14-word layout.
    out.assign(regs.ownAddress.begin(), regs.ownAddress.end());
    out.insert(out.end(), regs.dataSink.begin(), regs.dataSink.end());
    out.push_back(regs.commandPort);
    out.push_back(regs.dataPort);
    out.insert(out.end(), regs.commandSink.begin(), regs.commandSink.end());
    return true;
}

bool McpdModule::setTiming(const Words& in, Words& out)
{
    if (in.size() != 2 || in[0] > 1 || in[1] > 1)
        return false;
    // Only a master relays start, stop, reset and continue to the bus.
    regs.master = in[0] == 1;
    regs.terminate = in[1] == 1;
    out = in;
    return true;
}

bool McpdModule::setClock(const Words& in, Words& out)
{
    if (in.size() != 3)
        return false;
    // Three words, lowest first, form the 48-bit clock value, which runs on from this moment.
    clockBase = in[0] | std::uint64_t{in[1]} << 16 | std::uint64_t{in[2]} << 32;
    clockSetAt = nowNs();
    out = in;
    return true;
}

bool McpdModule::setRunNumber(const Words& in, Words& out)
{
    if (in.size() != 1)
        return false;
    regs.runNumber = in[0];
    out = in;
    return true;
}

// The compare register cannot trigger the analog cells 6 and 7.
bool McpdModule::setCell(const Words& in, Words& out)
{
    if (in.size() != 3 || in[0] > 7 || in[1] > 7 || (in[0] >= 6 && in[1] == 7))
        return false;
    // Word 0 is the cell, word 1 its source, word 2 its compare value.
    regs.cellSources[in[0]] = in[1];
    regs.cellCompares[in[0]] = in[2];
    out = in;
    return true;
}

bool McpdModule::setTimer(const Words& in, Words& out)
{
    if (in.size() != 2 || in[0] > 3)
        return false;
    regs.timers[in[0]] = in[1];
    out = in;
    return true;
}

bool McpdModule::setParameterSource(const Words& in, Words& out)
{
    if (in.size() != 2 || in[0] > 3 || in[1] > 8)
        return false;
    regs.parameterSources[in[0]] = in[1];
    out = in;
    return true;
}

bool McpdModule::ioCounters(const Words& in, Words& out)
{
    if (!in.empty())
        return false;
    // The analog inputs are answered in the order 1 then 0. Then come the 48-bit clock and the
    // four parameter values, three words each, for 21 words in all.
    out = {regs.analogIn[1], regs.analogIn[0], regs.analogOut[0], regs.analogOut[1], regs.digitalOut, regs.digitalIn};
    put48(out, clockNow());
    for (int p = 0; p < 4; ++p)
        put48(out, sourceValue(regs.parameterSources[p]) & CLOCK_MASK);
    return true;
}

// Tube 8 sets all eight channels and answers all eight gains.
bool McpdModule::setGain(const Words& in, Words& out)
{
    if (in.size() != 3 || in[0] > 7 || in[1] > 8 || in[2] > 0xFF)
        return false;
    auto& mpsd = regs.mpsds[in[0]];
    // The answer is mpsd, tube, then eight gains for tube 8 or the one gain set.
    out = {in[0], in[1]};
    if (in[1] == 8) {
        mpsd.gains.fill(in[2]);
        out.insert(out.end(), mpsd.gains.begin(), mpsd.gains.end());
    } else {
        mpsd.gains[in[1]] = in[2];
        out.push_back(in[2]);
    }
    return true;
}

bool McpdModule::setThreshold(const Words& in, Words& out)
{
    if (in.size() != 2 || in[0] > 7 || in[1] > 0xFF)
        return false;
    regs.mpsds[in[0]].threshold = in[1];
    out = in;
    return true;
}

// mpsd, tube (8: all), position (left, right, middle), amplitude, on.
bool McpdModule::setPulser(const Words& in, Words& out)
{
    // A tube above 8 is refused only when the pulser is switched on.
    if (in.size() != 5 || in[0] > 7 || in[2] > 2 || in[3] > 0xFF || in[4] > 1 || (in[4] == 1 && in[1] > 8))
        return false;
    auto& mpsd = regs.mpsds[in[0]];
    mpsd.pulserTube = in[1];
    mpsd.pulserPosition = in[2];
    mpsd.pulserAmplitude = in[3];
    mpsd.pulserOn = in[4] == 1;
    out = in;
    return true;
}

// MPSD 8 sets the mode of all.
bool McpdModule::setMode(const Words& in, Words& out)
{
    if (in.size() != 2 || in[0] > 8 || in[1] > 1)
        return false;
    for (int i = 0; i < 8; ++i)
        if (in[0] == 8 || in[0] == i)
            regs.mpsds[i].mode = in[1];
    out = in;
    return true;
}

bool McpdModule::analogOut(const Words& in, Words&)
{
    if (in.size() != 2 || in[0] > 0x0FFF || in[1] > 0x0FFF)
        return false;
    regs.analogOut = {in[0], in[1]};
    return true;
}

// The count word, the characters, then CR, LF and a 0 word.
bool McpdModule::serialSend(const Words& in, Words&)
{
    // Word 0 must equal the number of words after it; "AB" is sent as [5, 'A', 'B', 13, 10, 0].
    if (in.size() < 4 || in[0] != in.size() - 1 || in[in.size() - 3] != 13 || in[in.size() - 2] != 10 || in.back() != 0)
        return false;
    std::string text;
    for (std::size_t i = 1; i + 3 < in.size(); ++i)
        text += static_cast<char>(in[i] & 0xFF);
    // Text accumulates across commands, without the CR and LF.
    regs.serialSent += text;
    return true;
}

bool McpdModule::digitalOut(const Words& in, Words&)
{
    if (in.size() != 1 || in[0] > 3)
        return false;
    regs.digitalOut = in[0];
    return true;
}

// The transmission formats the module offers, then the one in use.
bool McpdModule::getTx(const Words& in, Words& out)
{
    if (!in.empty())
        return false;
    out = {7, regs.tx};
    return true;
}

bool McpdModule::setTx(const Words& in, Words& out)
{
    if (in.size() != 1 || in[0] == 0 || in[0] > 7)
        return false;
    regs.tx = in[0];
    out = in;
    return true;
}

// mpsd, its type, its firmware version and its transmission format; zeros for an
// empty slot.
bool McpdModule::mpsdAbout(const Words& in, Words& out)
{
    if (in.size() != 1 || in[0] > 7)
        return false;
    const auto& mpsd = regs.mpsds[in[0]];
    out = {in[0], static_cast<std::uint16_t>(mpsd.present ? MPSD8 : 0),
           static_cast<std::uint16_t>(mpsd.present ? 0x0102 : 0), mpsd.tx};
    return true;
}

// count, first register, then count values; the answer gives count and a (register,
// value) pair for each.
bool McpdModule::writeRegisters(const Words& in, Words& out)
{
    // [2, 5, a, b] writes registers 5 and 6 and answers [2, 5, a, 6, b]. The block must end within
    // the register array, and a zero count fails.
    if (in.size() < 3 || in[0] == 0 || in.size() != 2u + in[0] || in[1] + in[0] > regs.registers.size())
        return false;
    out = {in[0]};
    for (std::uint16_t i = 0; i < in[0]; ++i) {
        regs.registers[in[1] + i] = in[2 + i];
        out.push_back(static_cast<std::uint16_t>(in[1] + i));
        out.push_back(in[2 + i]);
    }
    return true;
}

bool McpdModule::readRegisters(const Words& in, Words& out)
{
    if (in.size() != 2 || in[0] == 0 || in[1] + in[0] > regs.registers.size())
        return false;
    out = {in[0]};
    for (std::uint16_t i = 0; i < in[0]; ++i) {
        out.push_back(static_cast<std::uint16_t>(in[1] + i));
        out.push_back(regs.registers[in[1] + i]);
    }
    return true;
}

// The type of each slot (0 for none), then the number of MPSDs present.
bool McpdModule::mpsdTypes(const Words& in, Words& out)
{
    if (!in.empty())
        return false;
    std::uint16_t present = 0;
    for (const auto& mpsd : regs.mpsds) {
        out.push_back(mpsd.present ? MPSD8 : 0);
        present += mpsd.present;
    }
    out.push_back(present);
    return true;
}

// Firmware 9.5, FPGA 2.3 (major in the low byte).
bool McpdModule::version(const Words& in, Words& out)
{
    if (!in.empty())
        return false;
    out = {9, 5, 0x0302};
    return true;
}

bool McpdModule::mpsdReadRegister(const Words& in, Words& out)
{
    // The register index is bounded by the register array of MPSD 0.
    if (in.size() != 2 || in[0] > 7 || in[1] >= regs.mpsds[0].registers.size())
        return false;
    out = {in[0], in[1], regs.mpsds[in[0]].registers[in[1]]};
    return true;
}

// mpsd, register, value; or mpsd and a transmission format, answered with nothing.
bool McpdModule::mpsdWriteRegister(const Words& in, Words& out)
{
    // Two words set the slot's transmission format, stored as given, with an empty answer;
    // otherwise exactly three words are needed.
    if (in.size() == 2 && in[0] <= 7) {
        regs.mpsds[in[0]].tx = in[1];
        return true;
    }
    if (in.size() != 3 || in[0] > 7 || in[1] >= regs.mpsds[0].registers.size())
        return false;
    regs.mpsds[in[0]].registers[in[1]] = in[2];
    out = in;
    return true;
}

void McpdModule::dump(const char* direction, const unsigned char* bytes, std::size_t count) const
{
    // Writes one trace line to stderr: the bound port, the direction, then each byte as two hex
    // digits. The 4-byte buffer holds " XX" and its terminator.
    std::string line = "mcpd " + std::to_string(boundPort) + " " + direction + ":";
    char hex[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
        line += hex;
    }
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

} // namespace sim
