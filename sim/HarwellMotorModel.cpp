/*
 * Simulates one motor unit under its own mutex: command sets a target or stops, advance moves the
 * position at the configured speed while the unit is running and enabled, and end finishes a move
 * by setting the LAM and any status flag. The switch bits of the status come from the position on
 * every read. The stopped and at-switch bits stay set until F10 clears them.
 */
#include "sim/HarwellMotorModel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace sim {

namespace {
constexpr std::uint32_t SIGN = 0x8000;
constexpr std::uint32_t MAGNITUDE = 0x7FFF;
} // namespace

HarwellMotorModel::HarwellMotorModel(Config config) : config(config), pos(config.start) {}

std::uint32_t HarwellMotorModel::encode(int steps)
{
    // Magnitudes beyond 32767 saturate; for example -5 codes as 0x8005 and 40000 as 0x7FFF.
    const auto magnitude = std::min<std::uint32_t>(std::abs(steps), MAGNITUDE);
    return steps < 0 ? SIGN | magnitude : magnitude;
}

int HarwellMotorModel::decode(std::uint32_t word)
{
    const int magnitude = int(word & MAGNITUDE);
    // A set sign with zero magnitude decodes to 0.
    return word & SIGN ? -magnitude : magnitude;
}

CamacAnswer HarwellMotorModel::command(unsigned a, unsigned f, std::uint32_t data)
{
    std::lock_guard<std::mutex> guard(mutex);
    const CamacAnswer done{true, true, 0};
    switch (f) {
    case 0:
        if (a == 0)
            return {true, true, (statusNibble() << 20) | encode(int(std::lround(pos)))};
        break;
    case 8:
        if (a == 0)
            return {true, lamSet, 0};
        break;
    case 10:
        if (a == 0)
            lamSet = false;
        else if (a == 1)
            flags &= ~STATUS_STOPPED;
        else if (a == 2)
            flags &= ~STATUS_AT_SWITCH;
        else
            break;
        return done;
    case 18:
        if (a != 0)
            break;
        // A stop with no move running still answers X and Q but sets no flag and no LAM.
        if (running)
            end(STATUS_STOPPED);
        return done;
    case 22:
        if (a != 0)
            break;
        // Position and status flags stay as they are; only the LAM is cleared for the new move.
        target = decode(data);
        running = true;
        lamSet = false;
        return done;
    default:
        break;
    }
    return {}; // no such command in this unit: no X
}

void HarwellMotorModel::advance(std::chrono::nanoseconds dt)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (!running || !enable)
        return;
    // At 500 steps per second a 10 ms step covers 5 steps.
    const double step = config.stepsPerSecond * std::chrono::duration<double>(dt).count();
    const bool up = pos < target;
    const double next = up ? std::min(pos + step, double(target)) : std::max(pos - step, double(target));
    if (up && next >= config.highSwitch) {
        pos = std::max(pos, double(config.highSwitch));
        end(STATUS_AT_SWITCH);
    } else if (!up && pos != target && next <= config.lowSwitch) {
        pos = std::min(pos, double(config.lowSwitch));
        end(STATUS_AT_SWITCH);
    } else {
        pos = next;
        if (pos == target)
            end(0);
    }
}

void HarwellMotorModel::end(std::uint32_t flag)
{
    running = false;
    lamSet = true;
    flags |= flag;
}

void HarwellMotorModel::initialise()
{
    std::lock_guard<std::mutex> guard(mutex);
    running = false;
    lamSet = false;
    flags = 0;
}

bool HarwellMotorModel::lam() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return lamSet;
}

void HarwellMotorModel::setEnabled(bool on)
{
    std::lock_guard<std::mutex> guard(mutex);
    enable = on;
}

std::uint32_t HarwellMotorModel::statusNibble() const
{
    std::uint32_t nibble = flags;
    if (pos >= config.highSwitch)
        nibble |= STATUS_HIGH;
    if (pos <= config.lowSwitch)
        nibble |= STATUS_LOW;
    return nibble;
}

int HarwellMotorModel::position() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return int(std::lround(pos));
}

void HarwellMotorModel::setPosition(int steps)
{
    std::lock_guard<std::mutex> guard(mutex);
    pos = steps;
}

bool HarwellMotorModel::enabled() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return enable;
}

bool HarwellMotorModel::moving() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return running;
}

std::uint32_t HarwellMotorModel::status() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return statusNibble();
}

} // namespace sim
