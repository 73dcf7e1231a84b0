/*
 * Serves the KD48P model as a Modbus RTU slave over a pty. arrived() buffers bytes, cuts off each
 * request whose length its function byte implies and hands it to serve(); tick() acts on what is
 * left once the line has been quiet long enough. serve() checks the CRC and the slave address,
 * advances the model by the time elapsed, asks plan() for a fault and then sends answer()'s reply,
 * an exception or a corrupted reply. Fault settings are shared under faultMutex, and the request
 * counters are atomic.
 */
#include "sim/KD48PServer.h"

#include <algorithm>

namespace sim {

namespace {

constexpr unsigned char READ_HOLDING = 3, READ_INPUT = 4, WRITE_SINGLE = 6;
constexpr unsigned char EXCEPTION_FLAG = 0x80;
constexpr unsigned char BROADCAST = 0;
// Address, function and two CRC bytes.
constexpr std::size_t SHORTEST_FRAME = 4;
// Incomplete bytes are dropped after this much silence (or 3.5 characters, if longer).
constexpr std::chrono::milliseconds QUIET_FLOOR{10};

void appendCrc(std::vector<unsigned char>& frame)
{
    // The CRC goes on the line low byte first.
    const std::uint16_t sum = KD48PServer::crc16(frame.data(), frame.size());
    frame.push_back(static_cast<unsigned char>(sum & 0xFF));
    frame.push_back(static_cast<unsigned char>(sum >> 8));
}

} // namespace

std::uint16_t KD48PServer::crc16(const unsigned char* bytes, std::size_t count)
{
    // Reflected polynomial 0xA001 with a start value of 0xFFFF and no final XOR.
    std::uint16_t sum = 0xFFFF;
    for (std::size_t i = 0; i < count; ++i) {
        sum ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            sum = (sum & 1) ? static_cast<std::uint16_t>((sum >> 1) ^ 0xA001) : static_cast<std::uint16_t>(sum >> 1);
    }
    return sum;
}

KD48PServer::KD48PServer(KD48PModel& model) : KD48PServer(model, Options{}) {}

KD48PServer::KD48PServer(KD48PModel& model, Options options)
    : PtyPeer("kd48p", options.trace), model(model), options(options), random(options.seed)
{
}

KD48PServer::~KD48PServer()
{
    stop();
}

void KD48PServer::starting()
{
    // Resets the time base so the first request does not advance the model by the time that passed
    // before the start.
    lastAdvance = Clock::now();
    pending.clear();
}

void KD48PServer::setFault(Fault fault, unsigned char exceptionCode)
{
    std::lock_guard<std::mutex> lock(faultMutex);
    standing = {fault, exceptionCode};
}

void KD48PServer::failNext(unsigned char function, std::uint16_t address, Fault fault, unsigned char exceptionCode,
                           int times)
{
    std::lock_guard<std::mutex> lock(faultMutex);
    // A count of zero or less adds nothing.
    if (times > 0)
        targeted.push_back({function, address, {fault, exceptionCode}, times});
}

KD48PServer::Planned KD48PServer::plan(unsigned char function, std::uint16_t address)
{
    std::lock_guard<std::mutex> lock(faultMutex);
    // Targeted faults are checked in the order they were added, and only the first match is used.
    // Next comes the standing fault, then the random rate.
    for (auto it = targeted.begin(); it != targeted.end(); ++it) {
        if (it->function != function || it->address != address)
            continue;
        const Planned planned = it->planned;
        if (--it->times == 0)
            targeted.erase(it);
        ++injected;
        return planned;
    }
    if (standing.fault != Fault::None) {
        ++injected;
        return standing;
    }
    if (options.faultRate > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(random) < options.faultRate) {
        static constexpr Fault KINDS[] = {Fault::Silence, Fault::BadCrc, Fault::Exception, Fault::WrongAddress};
        ++injected;
        // Random exceptions always carry code 4.
        return {KINDS[std::uniform_int_distribution<int>(0, 3)(random)], 4};
    }
    return {Fault::None, 0};
}

std::size_t KD48PServer::frameLength(const std::vector<unsigned char>& bytes)
{
    if (bytes.size() < 2)
        return 0;
    switch (bytes[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
        // These requests are address, function, two address bytes, two quantity or value bytes and
        // the CRC.
        return 8;
    case 15:
    case 16:
        // Byte 6 holds the data byte count: 7 header bytes, the data and 2 CRC bytes. Writing two
        // registers, for example, gives 9 + 4 = 13.
        return bytes.size() < 7 ? 0 : 9 + std::size_t(bytes[6]);
    default:
        return 0; // ends with the silence after it
    }
}

PtyPeer::Clock::duration KD48PServer::quietGap() const
{
    // 3.5 character times, but never less than 10 ms.
    return std::max<Clock::duration>(QUIET_FLOOR, charTime() * 7 / 2);
}

void KD48PServer::arrived(const unsigned char* bytes, std::size_t count)
{
    // The first byte's time is kept so that line timing can measure from the start of the request.
    if (pending.empty())
        arrival = Clock::now();
    last = Clock::now();
    pending.insert(pending.end(), bytes, bytes + count);
    // Serves every complete frame in the buffer, so several requests that arrive together are each
    // answered. The loop stops at an unknown length or an incomplete frame.
    for (std::size_t length = frameLength(pending); length > 0 && pending.size() >= length;
         length = frameLength(pending)) {
        const std::vector<unsigned char> request(pending.begin(), pending.begin() + static_cast<long>(length));
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(length));
        serve(request, arrival);
    }
}

PtyPeer::Clock::time_point KD48PServer::due()
{
    // The point at which the buffered bytes go stale; with nothing buffered, there is none.
    return pending.empty() ? Clock::time_point::max() : last + quietGap();
}

void KD48PServer::tick()
{
    if (pending.empty() || Clock::now() - last < quietGap())
        return;
    // Silence ends a frame of a function whose length we do not know; anything else
    // still incomplete is a broken frame.
    if (frameLength(pending) == 0 && pending.size() >= SHORTEST_FRAME)
        serve(pending, arrival);
    else if (trace)
        show("drop", pending.data(), pending.size());
    pending.clear();
}

void KD48PServer::serve(const std::vector<unsigned char>& request, Clock::time_point arrival)
{
    if (trace)
        show("rx", request.data(), request.size());
    const std::size_t n = request.size();
    // Callers pass at least 4 bytes, so n - 2 cannot underflow.
    const std::uint16_t sum = crc16(request.data(), n - 2);
    if (request[n - 2] != (sum & 0xFF) || request[n - 1] != (sum >> 8))
        return; // a slave ignores what it cannot trust
    const std::uint8_t own = model.slaveAddress();
    if (request[0] != own && request[0] != BROADCAST)
        return;
    ++received;
    if (options.realTime) {
        const auto now = Clock::now();
        // Time is advanced before the fault is chosen, so even an unheard request moves the model
        // forward.
        model.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastAdvance));
        lastAdvance = now;
    }
    const std::uint16_t address = static_cast<std::uint16_t>(request[2] << 8 | request[3]);
    const Planned planned = plan(request[1], address);
    if (planned.fault == Fault::Silence)
        return;
    std::vector<unsigned char> reply;
    if (planned.fault == Fault::Exception) {
        // The model is not touched, so a refused write has no effect.
        reply = {request[0], static_cast<unsigned char>(request[1] | EXCEPTION_FLAG), planned.code};
        appendCrc(reply);
    } else {
        reply = answer(request);
    }
    ++served;
    // A broadcast has already been carried out by answer(), but it never gets a reply.
    if (request[0] == BROADCAST)
        return;
    if (planned.fault == Fault::BadCrc) {
        // Flips bits in the CRC's high byte.
        reply.back() ^= 0x5A;
    } else if (planned.fault == Fault::WrongAddress) {
        // Gives another address in 1 to 247: 1 becomes 2 and 247 becomes 1. The CRC is recomputed
        // so the reply is well formed but names another slave.
        reply[0] = static_cast<unsigned char>(own % 247 + 1);
        reply.resize(reply.size() - 2);
        appendCrc(reply);
    }
    if (options.lineTime) {
        // The request took its time on the line, then the reply takes its own.
        const auto tc = charTime();
        // Sending is due once the request would have finished on the line, or now if that is
        // later, plus the reply's own time. The reply is dropped when stoppedBefore returns true.
        const auto sendAt =
            std::max(arrival + tc * static_cast<long>(n), Clock::now()) + tc * static_cast<long>(reply.size());
        if (stoppedBefore(sendAt))
            return;
    }
    if (trace)
        show("tx", reply.data(), reply.size());
    send(reply.data(), reply.size());
}

std::vector<unsigned char> KD48PServer::answer(const std::vector<unsigned char>& request)
{
    const unsigned char function = request[1];
    const std::uint16_t address = static_cast<std::uint16_t>(request[2] << 8 | request[3]);
    const std::uint16_t word = static_cast<std::uint16_t>(request[4] << 8 | request[5]);
    std::vector<unsigned char> reply = {request[0], function};
    unsigned char code = KD48PModel::ILLEGAL_FUNCTION;
    if ((function == READ_HOLDING || function == READ_INPUT) && request[0] != BROADCAST) {
        std::uint16_t values[256];
        // Quantities above 125 are refused before the model is asked, so the byte count of 2 *
        // word fits in one byte.
        code = word > 125 ? KD48PModel::ILLEGAL_VALUE : model.read(address, word, values);
        if (code == 0) {
            reply.push_back(static_cast<unsigned char>(2 * word));
            for (unsigned i = 0; i < word; ++i) {
                reply.push_back(static_cast<unsigned char>(values[i] >> 8));
                reply.push_back(static_cast<unsigned char>(values[i] & 0xFF));
            }
        }
    } else if (function == WRITE_SINGLE && request.size() == 8) {
        code = model.write(address, word);
        if (code == 0)
            reply.assign(request.begin(), request.begin() + 6);
    }
    // Any failure becomes a 3-byte exception. Functions other than 3, 4 and 6, and reads sent as
    // broadcasts, get code 1.
    if (code != 0)
        reply = {request[0], static_cast<unsigned char>(function | EXCEPTION_FLAG), code};
    appendCrc(reply);
    return reply;
}

void KD48PServer::show(const char* direction, const unsigned char* bytes, std::size_t count) const
{
    std::string note;
    // Register names are added only to received requests, whose function byte has no exception
    // flag.
    if (count >= 4 && bytes[1] < EXCEPTION_FLAG && std::string(direction) == "rx") {
        const auto named = KD48PModel::name(static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]));
        if (!named.empty())
            note = "  (" + named + ")";
    }
    dump(direction, bytes, count, note);
}

} // namespace sim
