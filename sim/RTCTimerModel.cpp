/*
 * Emulates a CAMAC timer module whose 16-bit down-counter ticks at 1 µs times 8 to the power of
 * the set division bit. command() decodes subaddress and function, and start() loads the counter
 * and resets the run state. advance() consumes elapsed time in whole ticks, keeping the remainder
 * in phase. When the ticks pass zero, the run ends with the counter at 0xFFFF and the LAM latched.
 * initialise() resets everything, and clear() drops only the latch.
 */
#include "sim/RTCTimerModel.h"

namespace sim {

namespace {

constexpr std::uint32_t LOW_16 = 0xFFFF;
constexpr unsigned DIVISION_BITS = 7;

// ACCEPTED answers X and Q, REFUSED neither, and test() answers X with the given Q.
constexpr CamacAnswer ACCEPTED{true, true, 0};
constexpr CamacAnswer REFUSED{false, false, 0};

CamacAnswer test(bool q)
{
    return {true, q, 0};
}

// True only for a single set bit below 0x80; word & (word - 1) clears the lowest set bit, leaving
// 0 only for a power of two.
bool oneHot(std::uint32_t word)
{
    return word != 0 && (word & (word - 1)) == 0 && word < (1u << DIVISION_BITS);
}

} // namespace

CamacAnswer RTCTimerModel::command(unsigned a, unsigned f, std::uint32_t data)
{
    // An injected fault refuses the command before it is decoded and leaves the module's state as
    // it was.
    if (commandFaults.take(a, f))
        return REFUSED;
    if (a == 1) {
        if (f != 16)
            return REFUSED;
        // A word that is not one-hot still answers X but no Q, and the division stays unchanged.
        if (data != STOPPED && !oneHot(data))
            return test(false);
        divisionWord = data;
        return ACCEPTED;
    }
    if (a != 0)
        return REFUSED;
    switch (f) {
    case 0:
        return {true, true, readout()};
    case 8:
        return test(lam());
    case 10:
        lamLatched = false;
        return ACCEPTED;
    case 16:
        // Only the low 16 bits of the write form the preset.
        start(data & LOW_16);
        return ACCEPTED;
    case 24:
        lamEnabled = false;
        return ACCEPTED;
    case 26:
        lamEnabled = true;
        return ACCEPTED;
    case 27:
        return test(isRunning);
    case 28:
        start(LOW_16);
        return ACCEPTED;
    default:
        return REFUSED;
    }
}

std::chrono::nanoseconds RTCTimerModel::tick() const
{
    if (divisionWord == STOPPED)
        return std::chrono::nanoseconds(0);
    std::chrono::nanoseconds t = BASE_TICK;
    // Multiplies by 8 once per bit position below the set bit: word 1 gives 1 µs, and word 4 gives
    // 1 µs * 8 * 8 = 64 µs.
    for (std::uint32_t bit = 1; bit < divisionWord; bit <<= 1)
        t *= 8;
    return t;
}

void RTCTimerModel::start(std::uint32_t counter)
{
    down = counter;
    isRunning = true;
    lamLatched = false;
    phase = std::chrono::nanoseconds(0);
    elapsed = 0;
}

void RTCTimerModel::advance(std::chrono::nanoseconds dt)
{
    const auto period = tick();
    if (!isRunning || period.count() == 0 || dt <= std::chrono::nanoseconds(0))
        return;
    phase += dt;
    // With a 64 µs tick, a dt of 150 µs plus a stored 0 gives n = 2 and leaves 22 µs in phase for
    // the next call.
    const std::uint64_t n = static_cast<std::uint64_t>(phase / period);
    phase %= period;
    if (n <= down) {
        down -= static_cast<std::uint32_t>(n);
        elapsed += n;
        return;
    }
    // The borrow: the run ends with the counter at all ones.
    elapsed += down + 1;
    down = LOW_16;
    isRunning = false;
    lamLatched = true;
}

void RTCTimerModel::initialise()
{
    down = LOW_16;
    divisionWord = STOPPED;
    isRunning = false;
    lamLatched = false;
    lamEnabled = false;
    phase = std::chrono::nanoseconds(0);
    elapsed = 0;
}

void RTCTimerModel::clear()
{
    lamLatched = false;
}

} // namespace sim
