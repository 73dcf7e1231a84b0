/*
 * Models the monitor counter as a CAMAC module that the crate drives through command and advance.
 * command maps each (A, F) to a register read, a register write or a control action; advance hands
 * time to countFor and secondElapsed. countFor draws the Poisson counts and counts the count
 * preset down. secondElapsed runs the intensity check and the time preset. runOut stops counting
 * from either preset and raises that part's flag, which lam reports only when both the part and
 * the module LAM are enabled.
 */
#include "sim/MonitorCounterModel.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

// The monitor counter wraps at this mask rather than saturating.
constexpr std::uint64_t MONITOR_MASK = 0xFFFFFFFFFull; // 36 bits
constexpr std::uint32_t LOW_24 = 0xFFFFFF;
constexpr std::uint32_t HIGH_12 = 0xFFF;
constexpr std::uint32_t COUNT_PRESET_ACTIVE = 1;
constexpr std::uint32_t TIME_PRESET_ACTIVE = 2;
constexpr std::chrono::nanoseconds SECOND = std::chrono::seconds(1);

constexpr CamacAnswer ACCEPTED{true, true, 0};
constexpr CamacAnswer REFUSED{false, false, 0};

// Each accepted command answers with X set; test carries the tested condition as Q.
CamacAnswer answer(std::uint32_t data)
{
    return {true, true, data};
}
CamacAnswer test(bool q)
{
    return {true, q, 0};
}

} // namespace

MonitorCounterModel::MonitorCounterModel(std::uint64_t seed, double countsPerSecond) : random(seed)
{
    setRate(countsPerSecond);
}

void MonitorCounterModel::setRateProvider(RateProvider provider)
{
    rate = std::move(provider);
}

void MonitorCounterModel::setRate(double countsPerSecond)
{
    rate = [countsPerSecond] { return countsPerSecond; };
}

CamacAnswer MonitorCounterModel::command(unsigned a, unsigned f, std::uint32_t data)
{
    // Among F0 to F7 only F0 is decoded; F16 to F23 go to write; the remaining functions act by
    // subaddress.
    if (f < 8)
        return f == 0 ? read(a) : REFUSED;
    if (f >= 16 && f < 24)
        return write(a, f, data);
    switch (a) {
    case 0:
        switch (f) {
        case 8:
            return test(lam());
        case 24:
            isCounting = false;
            return ACCEPTED;
        case 26:
            // A start while not counting begins a fresh second, so the time preset and the
            // intensity check count whole seconds from here; a start while already counting keeps
            // the running phase.
            if (!isCounting) {
                phase = std::chrono::nanoseconds(0);
                countsThisSecond = 0;
                lowSeconds = 0;
            }
            isCounting = true;
            return ACCEPTED;
        default:
            return REFUSED;
        }
    case 1:
        if (f != 9)
            return REFUSED;
        monitor = 0;
        return ACCEPTED;
    case 3:
        return partControl(COUNT_PART, f);
    case 5:
        return partControl(TIME_PART, f);
    case 6:
        return partControl(INTENSITY_PART, f);
    case 11:
        if (f != 24 && f != 26)
            return REFUSED;
        moduleLamEnabled = f == 26;
        return ACCEPTED;
    default:
        return REFUSED;
    }
}

CamacAnswer MonitorCounterModel::read(unsigned a) const
{
    switch (a) {
    case 1:
        // The 36-bit monitor is read in two parts: for 0x123456789, A1 gives 0x456789 and A2 gives
        // 0x123.
        return answer(static_cast<std::uint32_t>(monitor) & LOW_24);
    case 2:
        return answer(static_cast<std::uint32_t>(monitor >> 24) & HIGH_12);
    case 3:
        return answer(static_cast<std::uint32_t>(countPreset) & LOW_24);
    case 4:
        return answer(static_cast<std::uint32_t>(countPreset >> 24) & HIGH_12);
    case 5:
        return answer(timePreset);
    default:
        return REFUSED;
    }
}

CamacAnswer MonitorCounterModel::write(unsigned a, unsigned f, std::uint32_t data)
{
    if (f == 17 && a == 11) {
        controlWord = data;
        return ACCEPTED;
    }
    if (f != 16)
        return REFUSED;
    switch (a) {
    case 3:
        // Replaces the low 24 bits and keeps the upper 12 bits of the preset.
        countPreset = (countPreset & ~std::uint64_t{LOW_24}) | data;
        return ACCEPTED;
    case 4:
        countPreset = (countPreset & LOW_24) | (std::uint64_t{data & HIGH_12} << 24);
        return ACCEPTED;
    case 5:
        timePreset = data;
        return ACCEPTED;
    case 6:
        intensity = data;
        // A new intensity word restarts the count of low seconds in a row.
        lowSeconds = 0;
        return ACCEPTED;
    default:
        return REFUSED;
    }
}

CamacAnswer MonitorCounterModel::partControl(Part part, unsigned f)
{
    // F8 tests the part's LAM (flag and enable), F27 its flag alone, F10 clears the flag, and
    // F24/F26 disable or enable the part.
    switch (f) {
    case 8:
        return test(partLam(part));
    case 10:
        flags[part] = false;
        if (part == INTENSITY_PART)
            lowSeconds = 0;
        return ACCEPTED;
    case 24:
        enables[part] = false;
        return ACCEPTED;
    case 26:
        enables[part] = true;
        return ACCEPTED;
    case 27:
        return test(flags[part]);
    default:
        return REFUSED;
    }
}

bool MonitorCounterModel::lam() const
{
    return moduleLamEnabled && (partLam(COUNT_PART) || partLam(TIME_PART) || partLam(INTENSITY_PART));
}

// Counting is cut into spans that end at the whole seconds, where the time preset and
// the intensity monitor act.
void MonitorCounterModel::advance(std::chrono::nanoseconds dt)
{
    while (isCounting && dt > std::chrono::nanoseconds(0)) {
        // Spans stop at each whole second: with phase 0.7 s and dt 0.5 s, a 0.3 s span ends the
        // second, then a 0.2 s span follows. A run-out inside a span drops the rest of dt.
        const auto span = std::min(dt, SECOND - phase);
        countFor(span);
        if (!isCounting)
            return;
        dt -= span;
        phase += span;
        if (phase >= SECOND) {
            phase = std::chrono::nanoseconds(0);
            secondElapsed();
        }
    }
}

void MonitorCounterModel::countFor(std::chrono::nanoseconds span)
{
    // A missing provider, or a rate that is zero, negative or not finite, yields no counts.
    const double perSecond = rate ? rate() : 0.0;
    const double mean =
        perSecond > 0.0 && std::isfinite(perSecond) ? perSecond * std::chrono::duration<double>(span).count() : 0.0;
    std::uint64_t arrived = 0;
    if (mean > 0.0)
        arrived = std::poisson_distribution<std::uint64_t>(mean)(random);
    if (controlWord & COUNT_PRESET_ACTIVE) {
        // The register runs out on the count that takes it to zero (or past it).
        const std::uint64_t toRunOut = countPreset == 0 ? 1 : countPreset;
        if (arrived >= toRunOut) {
            arrived = toRunOut;
            countPreset = MONITOR_MASK;
            runOut(COUNT_PART);
        } else {
            countPreset -= arrived;
        }
    }
    monitor = (monitor + arrived) & MONITOR_MASK;
    countsThisSecond += arrived;
}

void MonitorCounterModel::secondElapsed()
{
    if (intensity != 0) {
        // The low 16 bits give the warning level and bits 16 to 19 the repeat count (at least 1).
        // For example, 0x30064 sets the flag after three seconds in a row with fewer than 100
        // counts.
        const std::uint64_t level = intensity & 0xFFFF;
        const unsigned repeat = std::max(1u, (intensity >> 16) & 15u);
        if (countsThisSecond < level) {
            if (++lowSeconds >= repeat)
                flags[INTENSITY_PART] = true;
        } else {
            lowSeconds = 0;
        }
    }
    countsThisSecond = 0;
    if (controlWord & TIME_PRESET_ACTIVE) {
        // A preset of 1 or 0 runs out at the end of the current second and then reads 0xFFFFFF.
        if (timePreset <= 1) {
            timePreset = LOW_24;
            runOut(TIME_PART);
        } else {
            --timePreset;
        }
    }
}

void MonitorCounterModel::runOut(Part part)
{
    flags[part] = true;
    isCounting = false;
}

void MonitorCounterModel::initialise()
{
    isCounting = false;
    monitor = countPreset = 0;
    timePreset = intensity = controlWord = 0;
    moduleLamEnabled = false;
    std::fill(std::begin(flags), std::end(flags), false);
    std::fill(std::begin(enables), std::end(enables), false);
    phase = std::chrono::nanoseconds(0);
    countsThisSecond = 0;
    lowSeconds = 0;
}

void MonitorCounterModel::clear()
{
    // Unlike initialise, this keeps the presets, the control word, the enables, the intensity word
    // and whether the module counts.
    monitor = 0;
    std::fill(std::begin(flags), std::end(flags), false);
    countsThisSecond = 0;
    lowSeconds = 0;
}

} // namespace sim
