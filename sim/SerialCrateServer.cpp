/*
 * Serves CAMAC commands from 16-byte frames arriving on a pty, for one crate. arrived() buffers
 * the bytes and slides a frame-sized window over them. classify() validates each window; invalid
 * windows drop one byte and valid ones go to serve(). serve() runs the command on the crate,
 * writes status and data into a copy of the frame, and draws an optional fault. A LATE fault holds
 * the reply back until the next one. The line-time option delays the reply by the characters the
 * frame and the reply take.
 */
#include "sim/SerialCrateServer.h"

#include "platform/Pause.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace sim {

namespace {

constexpr int FRAME = 16;
constexpr unsigned char PLACEHOLDER = 0x3F;
constexpr unsigned char FILLER = 0x60;
constexpr unsigned char CHECK_BIT = 0x40;
constexpr unsigned char LEAD = 0x00;
constexpr int WRITE_REPLY_OFFSET = 10;
constexpr int READ_REPLY_OFFSET = 6;
constexpr unsigned char STATUS_ERROR = 0x01;
constexpr unsigned char STATUS_X = 0x02;
constexpr unsigned char STATUS_Q = 0x04;

} // namespace

SerialCrateServer::SerialCrateServer(CrateModel& crate) : SerialCrateServer(crate, Options{}) {}

SerialCrateServer::SerialCrateServer(CrateModel& crate, Options options)
    : PtyPeer("serial crate " + std::to_string(crate.crate()), options.trace), crate(crate), options(options),
      random(options.seed)
{
}

SerialCrateServer::~SerialCrateServer()
{
    stop();
}

void SerialCrateServer::starting()
{
    lastAdvance = std::chrono::steady_clock::now();
    pending.clear();
}

// A frame of sixteen filler bytes is idle space. Otherwise the frame needs A up to 15, F and N
// bytes in 0x20..0x3F, filler at bytes 13..15, a correct XOR check and placeholders up to byte 12.
SerialCrateServer::FrameKind SerialCrateServer::classify(const unsigned char* f)
{
    if (std::all_of(f, f + FRAME, [](unsigned char b) { return b == FILLER; }))
        return FrameKind::Space;
    if (f[1] > 0x0F || (f[2] & 0xE0) != 0x20 || (f[3] & 0xE0) != 0x20)
        return FrameKind::Invalid;
    for (int i = 13; i < FRAME; ++i)
        if (f[i] != FILLER)
            return FrameKind::Invalid;
    const unsigned function = f[2] & 0x1F;
    const bool write = function >= 16 && function <= 23;
    // Writes carry four data bytes at 4..7, so their check sits at byte 8; reads check at byte 4.
    const int checkAt = write ? 8 : 4;
    // Bits above 0x3F of the crate byte are left out of the check; every byte after it must be
    // below 0x40.
    unsigned char check = f[0] & 0x3F;
    for (int i = 1; i < checkAt; ++i) {
        if (f[i] >= CHECK_BIT)
            return FrameKind::Invalid;
        check ^= f[i];
    }
    if (f[checkAt] != check)
        return FrameKind::Invalid;
    for (int i = checkAt + 1; i < 13; ++i)
        if (f[i] != PLACEHOLDER)
            return FrameKind::Invalid;
    return write ? FrameKind::Write : FrameKind::Read;
}

void SerialCrateServer::arrived(const unsigned char* bytes, std::size_t count)
{
    pending.insert(pending.end(), bytes, bytes + count);
    std::size_t pos = 0;
    // Resynchronises one byte at a time after an invalid window. Valid frames, and filler, move on
    // by a full frame.
    while (pending.size() - pos >= FRAME) {
        const FrameKind kind = classify(&pending[pos]);
        if (kind == FrameKind::Invalid) {
            if (trace)
                dump("skip", &pending[pos], 1);
            ++pos;
            continue;
        }
        if (trace)
            dump("rx", &pending[pos], FRAME);
        if (kind != FrameKind::Space)
            serve(&pending[pos], kind == FrameKind::Write);
        pos += FRAME;
    }
    // Bytes after the last whole window stay in pending for the next arrival.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pos));
}

unsigned SerialCrateServer::drawFault()
{
    const unsigned kinds = options.faults & ALL_FAULTS;
    // No fault is drawn at a zero rate or with no fault kinds enabled.
    if (options.faultRate <= 0.0 || kinds == 0)
        return 0;
    if (std::uniform_real_distribution<double>(0.0, 1.0)(random) >= options.faultRate)
        return 0;
    unsigned choices[6];
    int count = 0;
    // Collects the enabled kinds as single bits up to FAULT_DUPLICATE, and one of them is chosen
    // uniformly.
    for (unsigned bit = 1; bit <= FAULT_DUPLICATE; bit <<= 1)
        if (kinds & bit)
            choices[count++] = bit;
    ++injected;
    return choices[std::uniform_int_distribution<int>(0, count - 1)(random)];
}

void SerialCrateServer::serve(const unsigned char* frame, bool write)
{
    // Frames for another crate, or any frame while silent is set, get no reply at all.
    if (frame[0] != static_cast<unsigned char>(crate.crate()) || silent)
        return;
    if (options.commandTime.count() > 0)
        platform::Pause::sleep(options.commandTime);
    // In real-time mode the crate's models advance by the wall time since the last command or
    // since starting().
    if (options.realTime) {
        const auto now = std::chrono::steady_clock::now();
        crate.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastAdvance));
        lastAdvance = now;
    }
    const unsigned a = frame[1] & 0x0F;
    const unsigned f = frame[2] & 0x1F;
    const unsigned n = frame[3] & 0x1F;
    std::uint32_t data = 0;
    // Four 6-bit groups make a 24-bit word, with byte 4 holding bits 23..18.
    if (write)
        data = (std::uint32_t(frame[4]) << 18) | (std::uint32_t(frame[5]) << 12) | (std::uint32_t(frame[6]) << 6) |
               frame[7];
    const CamacAnswer answer = crate.execute(n, a, f, data);
    ++served;

    // Reads (F0 to F7) answer with data; writes and controls with the status only.
    const bool withData = !write && f < 8;
    // A reply is lead, status, four data bytes and check for a read; lead, status and check
    // otherwise.
    const int length = withData ? 7 : 3;
    unsigned char reply[FRAME];
    std::memcpy(reply, frame, FRAME);
    // The reply overwrites the placeholders in a copy of the frame. A read fills bytes 6..12 and a
    // write fills bytes 10..12, so the whole frame comes back as an echo carrying the answer.
    unsigned char* r = reply + (write ? WRITE_REPLY_OFFSET : READ_REPLY_OFFSET);
    r[0] = LEAD;
    r[1] = (answer.x ? STATUS_X : 0) | (answer.q ? STATUS_Q : 0);
    if (withData) {
        r[2] = (answer.data >> 18) & 0x3F;
        r[3] = (answer.data >> 12) & 0x3F;
        r[4] = (answer.data >> 6) & 0x3F;
        r[5] = answer.data & 0x3F;
    }
    const unsigned fault = drawFault();
    if (fault == FAULT_ERROR_BIT)
        r[1] |= STATUS_ERROR;
    // The reply check starts from 0x40 and XORs the bytes before it, which keeps it at 0x40 or
    // above; flipping bit 0 gives a bad-check fault.
    unsigned char check = CHECK_BIT;
    for (int i = 0; i < length - 1; ++i)
        check ^= r[i];
    r[length - 1] = fault == FAULT_BAD_CHECK ? check ^ 0x01 : check;
    if (fault == FAULT_NO_REPLY)
        return;
    // Any reply held back by an earlier LATE fault goes out ahead of this one. A LATE fault sends
    // that older reply alone and holds this one.
    std::string out;
    out.swap(heldBack);
    if (fault == FAULT_LATE) {
        heldBack.assign(reinterpret_cast<const char*>(reply), FRAME);
        if (!out.empty())
            send(out.data(), out.size());
        return;
    }
    if (fault == FAULT_NOISE)
        addNoise(out, reply);
    out.append(reinterpret_cast<const char*>(reply), FRAME);
    if (fault == FAULT_DUPLICATE)
        out.append(reinterpret_cast<const char*>(reply), FRAME);
    if (options.lineTime) {
        // The frame came in and its echo goes out at the line's pace.
        const auto delay = charTime() * static_cast<long>(FRAME + out.size());
        if (stoppedBefore(Clock::now() + delay))
            return;
    }
    if (trace)
        dump("tx", out.data(), out.size());
    send(out.data(), out.size());
}

void SerialCrateServer::addNoise(std::string& out, const unsigned char* reply)
{
    const auto crateByte = static_cast<unsigned char>(crate.crate());
    std::uniform_int_distribution<int> count(1, 12), value(0, 0x7F), kind(0, 2);
    // Noise that holds the crate byte followed by the frame's A, F and N bytes (alone
    // or together with the start of the echo) could pass for an echo: that would be a
    // wrong answer, not noise. Such draws are drawn again.
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string noise;
        const int n = count(random);
        for (int i = 0; i < n; ++i)
            noise.push_back(static_cast<char>(kind(random) == 0 ? crateByte : value(random)));
        // Four echo bytes are appended, so a match that runs from the noise into the echo's start
        // is also found.
        const std::string line = noise + std::string(reinterpret_cast<const char*>(reply), 4);
        bool echoLike = false;
        for (int i = 0; i < n && !echoLike; ++i)
            echoLike =
                static_cast<unsigned char>(line[i]) == crateByte && std::memcmp(line.data() + i + 1, reply + 1, 3) == 0;
        if (!echoLike) {
            out += noise;
            return;
        }
    }
}

} // namespace sim
