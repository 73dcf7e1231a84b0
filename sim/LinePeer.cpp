/*
 * Runs a line-oriented serial instrument over PtyPeer. Received bytes are gathered into CR-ended
 * requests. Each request is answered by the derived device's answer() under the state mutex. The
 * reply may then be spoiled by a fault, either aimed by a test through failNext or drawn at
 * random, before it is sent. Output of the device's own accord comes from idle(), which tick()
 * calls once the time returned by due() is reached; poke() pulls that time to now. The mutex
 * guards aimed, received, the generator and the derived state, while pending and nextIdle are used
 * only by starting, arrived, due and tick.
 */
#include "sim/LinePeer.h"

#include <algorithm>

namespace sim {

namespace {
constexpr char CR = '\r';
} // namespace

LinePeer::LinePeer(std::string device, Options options)
    : PtyPeer(std::move(device), options.trace), options(options), random(options.seed)
{
}

LinePeer::~LinePeer()
{
    stop();
}

void LinePeer::starting()
{
    // A fresh start drops any half request left over and makes idle() due at once.
    pending.clear();
    nextIdle = Clock::now();
}

void LinePeer::failNext(const std::string& command, Fault fault, int times)
{
    std::lock_guard<std::mutex> lock(state);
    // A second call for the same command replaces its fault and count rather than adding to them.
    aimed[command] = {fault, times};
}

void LinePeer::poke()
{
    // due() reads and clears this flag, then reports the idle output as due now.
    idleNow = true;
    wake();
}

std::vector<std::string> LinePeer::requests() const
{
    std::lock_guard<std::mutex> lock(state);
    return received;
}

void LinePeer::arrived(const unsigned char* bytes, std::size_t count)
{
    // Bytes at another speed than the device's arrive as noise: it drops them.
    if (lineMatches(lineSpeed())) {
        pending.append(reinterpret_cast<const char*>(bytes), count);
    } else {
        if (trace)
            show("noise", std::string(reinterpret_cast<const char*>(bytes), count));
        // Dropping the partial request too keeps noise from joining later bytes into a false
        // request; the loop below then finds nothing.
        pending.clear();
    }
    std::size_t end;
    // Each CR ends one request: pending "RP\rLN" yields the request "RP" and keeps "LN" until its
    // CR comes.
    while ((end = pending.find(CR)) != std::string::npos) {
        const std::string request = pending.substr(0, end);
        pending.erase(0, end + 1);
        handle(request);
    }
}

PtyPeer::Clock::time_point LinePeer::due()
{
    // exchange clears the flag in the same step, so one poke brings forward one idle call.
    if (idleNow.exchange(false))
        nextIdle = Clock::now();
    return nextIdle;
}

void LinePeer::tick()
{
    const auto now = Clock::now();
    if (now < nextIdle)
        return;
    std::chrono::nanoseconds next{};
    std::string out;
    {
        std::lock_guard<std::mutex> lock(state);
        out = idle(next);
    }
    if (!out.empty() && !silent) {
        if (trace)
            show("print", out);
        send(out.data(), out.size(), WhenFull::Wait);
    }
    // A zero next means the device wants no further idle call, so the time moves to the far future
    // until poke() brings it back.
    nextIdle = next.count() > 0 ? now + next : Clock::time_point::max();
}

void LinePeer::handle(const std::string& request)
{
    if (trace)
        show("rx", request + CR);
    std::optional<std::string> reply;
    unsigned fault = 0;
    bool isAimed = false;
    {
        std::lock_guard<std::mutex> lock(state);
        received.push_back(request);
        // Requests are recorded even while silent, so a test can see what a switched-off device
        // was sent.
        if (silent)
            return;
        reply = answer(request);
        if (!reply)
            return;
        const std::string command = commandOf(request);
        auto it = aimed.find(command);
        if (it != aimed.end()) {
            fault = it->second.first;
            isAimed = true;
            // An aimed fault applies `times` times; then the entry goes and random draws resume
            // for that command.
            if (--it->second.second <= 0)
                aimed.erase(it);
        } else {
            fault = drawFault(command);
        }
    }
    // Counted whenever a fault was chosen, even when spoil() returns the reply unchanged, as for a
    // garbled reply shorter than two characters.
    if (fault)
        ++injected;
    const std::string out = fault ? spoil(*reply, request, fault, isAimed) : *reply;
    if (out.empty())
        return;
    if (trace)
        show("tx", out);
    send(out.data(), out.size(), WhenFull::Wait);
}

unsigned LinePeer::drawFault(const std::string&)
{
    const unsigned kinds = options.faults & ALL_FAULTS;
    if (options.faultRate <= 0.0 || kinds == 0)
        return 0;
    if (std::uniform_real_distribution<double>(0.0, 1.0)(random) >= options.faultRate)
        return 0;
    unsigned choices[4];
    int count = 0;
    // Collects the enabled kinds among the four bits; faults 5 gives choices 1 and 4, each drawn
    // with equal chance.
    for (unsigned bit = 1; bit <= 8; bit <<= 1)
        if (kinds & bit)
            choices[count++] = bit;
    return choices[std::uniform_int_distribution<int>(0, count - 1)(random)];
}

std::string LinePeer::spoil(const std::string& reply, const std::string& request, unsigned fault, bool isAimed)
{
    switch (fault) {
    case FAULT_NO_REPLY:
        return {};
    case FAULT_SHORT:
        // Keeps about the first half, at least one character: the 6-character "&0412\r" gives
        // (6-1)/2 = 2 characters, "&0", without its CR.
        return reply.substr(0, std::max<std::size_t>(1, (reply.size() - 1) / 2));
    case FAULT_GARBLED: {
        if (reply.size() < 2)
            return reply;
        // An aimed fault always spoils the middle character so a test can predict it; a random one
        // picks any position except the last character.
        std::size_t at = (reply.size() - 1) / 2;
        if (!isAimed) {
            // The generator is shared with drawFault, so it is used under the same mutex.
            std::lock_guard<std::mutex> lock(state);
            at = std::uniform_int_distribution<std::size_t>(0, reply.size() - 2)(random);
        }
        std::string out = reply;
        out[at] = '#';
        return out;
    }
    case FAULT_NEGATIVE: {
        std::lock_guard<std::mutex> lock(state);
        return refusal(request);
    }
    default:
        return reply;
    }
}

void LinePeer::show(const char* direction, const std::string& bytes) const
{
    std::string text = "  \"";
    for (unsigned char c : bytes)
        text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    text += '"';
    dump(direction, bytes.data(), bytes.size(), text);
}

} // namespace sim
