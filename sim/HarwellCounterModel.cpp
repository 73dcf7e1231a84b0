/*
 * Simulates the preset counter: command dispatches the dataway functions after any injected fault,
 * writeControl and start apply the control word's output bits, and advance draws a Poisson pulse
 * count for each time step and hands it to count, which counts down with wraparound and latches
 * the carry. Every state change happens in these calls, so the crate lock around them is what
 * serialises it.
 */
#include "sim/HarwellCounterModel.h"

#include <cmath>

namespace sim {

namespace {

constexpr std::uint32_t A0_NOW = 1;
constexpr std::uint32_t A1_NOW = 2;
constexpr std::uint32_t A0_NEXT = 8;
constexpr std::uint32_t A1_NEXT = 16;
constexpr std::uint32_t A0_CARRY = 64;
constexpr std::uint32_t A1_CARRY = 128;
constexpr std::uint32_t LAM_ENABLE = 256;
constexpr std::uint32_t WORD_BITS = 0x1FF;
constexpr std::uint64_t RANGE = std::uint64_t{HarwellCounterModel::COUNTER_MASK} + 1;

constexpr CamacAnswer ACCEPTED{true, true, 0};
constexpr CamacAnswer REFUSED{false, false, 0};

CamacAnswer test(bool q)
{
    return {true, q, 0};
}

} // namespace

HarwellCounterModel::HarwellCounterModel(std::uint64_t seed, double pulsesPerSecond) : random(seed)
{
    setRate(pulsesPerSecond);
}

void HarwellCounterModel::setRateProvider(RateProvider provider)
{
    rate = std::move(provider);
}

void HarwellCounterModel::setRate(double pulsesPerSecond)
{
    rate = [pulsesPerSecond] { return pulsesPerSecond; };
}

CamacAnswer HarwellCounterModel::command(unsigned a, unsigned f, std::uint32_t data)
{
    // A fault that is taken returns before any state is touched.
    if (commandFaults.take(a, f))
        return REFUSED;
    if (a == 2) {
        switch (f) {
        case 10:
            isCounting = false;
            return ACCEPTED;
        case 17:
            writeControl(data);
            return ACCEPTED;
        default:
            return REFUSED;
        }
    }
    if (a != 0)
        return REFUSED;
    switch (f) {
    case 0:
        return {true, true, value};
    case 8:
        return test(lam());
    case 16:
        // Loading keeps the current control word, so its next bits apply at this start.
        value = data & COUNTER_MASK;
        start();
        return ACCEPTED;
    case 17:
        // The word is written before start, so the new word's next bits, not the old word's, set
        // the output.
        writeControl(data);
        value = 0;
        start();
        return ACCEPTED;
    case 24:
        lamEnabled = false;
        return ACCEPTED;
    case 26:
        lamEnabled = true;
        return ACCEPTED;
    case 27:
        return test(output);
    default:
        return REFUSED;
    }
}

void HarwellCounterModel::writeControl(std::uint32_t word)
{
    control = word & WORD_BITS;
    // When both now bits are set, A1 wins; LAM_ENABLE can only enable the LAM, never disable it.
    if (control & A1_NOW)
        output = true;
    else if (control & A0_NOW)
        output = false;
    if (control & LAM_ENABLE)
        lamEnabled = true;
}

void HarwellCounterModel::start()
{
    if (control & A1_NEXT)
        output = true;
    else if (control & A0_NEXT)
        output = false;
    lamLatched = false;
    counted = 0;
    isCounting = true;
}

void HarwellCounterModel::advance(std::chrono::nanoseconds dt)
{
    if (!isCounting || dt <= std::chrono::nanoseconds(0))
        return;
    const double perSecond = rate ? rate() : 0.0;
    // A missing provider, or a zero, negative, infinite or NaN rate, gives no pulses; for example
    // 1000 per second over 5 ms gives a mean of 5.
    const double mean =
        perSecond > 0.0 && std::isfinite(perSecond) ? perSecond * std::chrono::duration<double>(dt).count() : 0.0;
    if (mean > 0.0)
        count(std::poisson_distribution<std::uint64_t>(mean)(random));
}

void HarwellCounterModel::count(std::uint64_t arrived)
{
    if (arrived == 0)
        return;
    // From zero the counter has the whole range to go before it reaches zero again.
    const std::uint64_t toZero = value == 0 ? RANGE : value;
    // Example: value 5 and 7 pulses carry and leave 16777214; value 0 and 3 pulses do not carry
    // and leave 16777213.
    if (arrived >= toZero) {
        lamLatched = true;
        if (control & A1_CARRY)
            output = true;
        else if (control & A0_CARRY)
            output = false;
    }
    value = static_cast<std::uint32_t>((value + RANGE - arrived % RANGE) % RANGE);
    counted += arrived;
}

void HarwellCounterModel::initialise()
{
    value = 0;
    control = 0;
    output = false;
    isCounting = false;
    lamLatched = false;
    lamEnabled = false;
    counted = 0;
}

void HarwellCounterModel::clear()
{
    lamLatched = false;
}

} // namespace sim
