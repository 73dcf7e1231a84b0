/*
 * Models a 16-line interrupt register as a CAMAC module whose line states come either from
 * setLines or from a polled provider. Each change goes through follow(now), which compares the new
 * lines with the stored ones, counts each line's toggles in a counter capped at 2 and raises the
 * request when an unmasked line toggled. command() polls the provider first, then serves the A0
 * and A1 functions; A1 F0 takes one toggle from each line and works out the request again from
 * what is left. One mutex guards all state, and follow(now), readToggles and unmaskedPending
 * expect it to be held already.
 */
#include "sim/InterruptRegisterModel.h"

namespace sim {

void InterruptRegisterModel::setLines(std::uint32_t lines)
{
    std::lock_guard<std::mutex> guard(mutex);
    follow(lines);
}

void InterruptRegisterModel::setLineProvider(LineProvider newProvider)
{
    std::lock_guard<std::mutex> guard(mutex);
    provider = std::move(newProvider);
}

std::uint32_t InterruptRegisterModel::lines() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return current;
}

std::uint32_t InterruptRegisterModel::mask() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return maskBits;
}

bool InterruptRegisterModel::lamEnabled() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return enabled;
}

bool InterruptRegisterModel::lam() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return enabled && request;
}

CamacAnswer InterruptRegisterModel::command(unsigned a, unsigned f, std::uint32_t data)
{
    // follow() takes and releases the mutex itself, so it must run before the guard, since
    // std::mutex is not recursive.
    follow();
    std::lock_guard<std::mutex> guard(mutex);
    const CamacAnswer yes{true, true, 0};
    const CamacAnswer no{true, false, 0};
    if (a == 0) {
        switch (f) {
        case 0:
            return {true, true, current};
        case 8:
            return enabled && request ? yes : no;
        case 10:
            request = false;
            return yes;
        case 16:
            maskBits = data & LINES;
            return yes;
        case 24:
            enabled = false;
            return yes;
        case 26:
            enabled = true;
            return yes;
        case 27:
            return enabled ? yes : no;
        default:
            break;
        }
    } else if (a == 1) {
        if (f == 0)
            return {true, true, readToggles()};
        if (f == 16)
            return yes;
    }
    // Any other A and F gets a default-constructed answer.
    return {};
}

void InterruptRegisterModel::advance(std::chrono::nanoseconds)
{
    follow();
}

void InterruptRegisterModel::initialise()
{
    std::lock_guard<std::mutex> guard(mutex);
    // The toggle latches survive, so the software's line state can still catch up.
    maskBits = LINES;
    enabled = false;
    request = false;
}

void InterruptRegisterModel::clear()
{
    std::lock_guard<std::mutex> guard(mutex);
    request = false;
}

void InterruptRegisterModel::follow()
{
    // The provider runs without the lock: it may well call setLines.
    LineProvider poll;
    {
        std::lock_guard<std::mutex> guard(mutex);
        poll = provider;
    }
    if (!poll)
        return;
    const std::uint32_t now = poll();
    std::lock_guard<std::mutex> guard(mutex);
    follow(now);
}

void InterruptRegisterModel::follow(std::uint32_t now)
{
    now &= LINES;
    const std::uint32_t toggled = now ^ current;
    if (toggled == 0)
        return;
    current = now;
    for (unsigned line = 0; line < 16; ++line)
        if (toggled & (1u << line))
            pending[line] = pending[line] == 1 ? 2 : 1;
    // Only toggles of lines whose mask bit is 0 raise the request, and nothing here lowers it.
    if (toggled & ~maskBits)
        request = true;
}

std::uint32_t InterruptRegisterModel::readToggles()
{
    std::uint32_t toggled = 0;
    for (unsigned line = 0; line < 16; ++line) {
        if (pending[line] != 0) {
            toggled |= 1u << line;
            --pending[line];
        }
    }
    // A line that still has a toggle left, and is unmasked, keeps the request up for the next
    // read.
    request = unmaskedPending() != 0;
    return toggled;
}

std::uint32_t InterruptRegisterModel::unmaskedPending() const
{
    std::uint32_t bits = 0;
    for (unsigned line = 0; line < 16; ++line)
        if (pending[line] != 0)
            bits |= 1u << line;
    return bits & ~maskBits & LINES;
}

} // namespace sim
