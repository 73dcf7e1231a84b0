/*
 * Checks requests that make one of the eight input cells (0 to 7) produce trigger events, and
 * records each as a trigger source and compare value for that cell. Periodic requests draw on a
 * pool of four timers. Every public setter validates the cell first, then calls the private set,
 * which overwrites both arrays for that cell. Rejected requests print to std::cerr, return false
 * and change nothing.
 */
#include "mesy/CellEvents.h"

#include <cmath>
#include <iostream>

namespace Mesy {

CellEvents::CellEvents() : timers{}, triggerSources{}, compareValues{} {}

bool CellEvents::input_cell_conformity(INPUT_TYP cell)
{
    // Only cells 0 to 7 index the eight-entry arrays, and set does no check of its own, so every
    // caller must pass this test first.
    if (cell <= 7)
        return true;
    std::cerr << "ERROR (CellEvents::input_cell_conformity): The input cell no (" << cell
              << ") is out from valid range (0..7)!" << std::endl;
    return false;
}

void CellEvents::set(INPUT_TYP cell, TRIGGER_SRC source, unsigned short compare)
{
    triggerSources[cell] = source;
    compareValues[cell] = compare;
}

bool CellEvents::SetPeriodicalCheck(INPUT_TYP cell, double ms)
{
    if (!input_cell_conformity(cell))
        return false;
    // Written as a negated range, so a NaN period also fails.
    if (!(ms >= 0.01 && ms <= 655.36)) {
        std::cerr << "ERROR (CellEvents::SetPeriodicalCheck): The period (" << ms
                  << ") is out from valid range (0.01..655.36ms)!" << std::endl;
        return false;
    }
    // Truncates to the 0.01 ms grid, for example 1.239 gives floor(123.9) = 123, which is 1.23.
    const double period = std::floor(100 * ms) / 100;
    for (unsigned t = 0; t < timers.size(); ++t) {
        // First fit: the first timer that already holds this period is shared, or else the first
        // unused one. Timer t becomes trigger source t + 1, so with timers {1.0, 0, 0, 0} a period
        // of 2.5 takes timer 1 as source 2.
        if (timers[t] == period || timers[t] == 0) {
            timers[t] = period;
            set(cell, static_cast<TRIGGER_SRC>(t + 1), 0);
            return true;
        }
    }
    // Reached only when all four timers hold other periods.
    std::cerr << "ERROR (CellEvents::SetPeriodicalCheck): The present period (" << ms
              << ") does not conform any of the allocated timers! Skipping the present one!" << std::endl;
    return false;
}

bool CellEvents::SetEachEdge(INPUT_TYP cell)
{
    if (!input_cell_conformity(cell))
        return false;
    set(cell, TRIGGER_COMPARE, 22);
    return true;
}

bool CellEvents::SetEachRearDigitEdge(INPUT_TYP cell, bool first)
{
    if (!input_cell_conformity(cell))
        return false;
    set(cell, first ? TRIGGER_REAR_DIGITAL_0 : TRIGGER_REAR_DIGITAL_1, 0);
    return true;
}

bool CellEvents::SetEachTwoPowerCnts(INPUT_TYP cell, int n)
{
    if (!input_cell_conformity(cell))
        return false;
    // n is stored directly as the compare value, so it must fit the 0 to 21 range.
    if (n < 0 || n > 21) {
        std::cerr << "ERROR (CellEvents::SetEachTwoPowerCnts): The power of 2 (" << n
                  << ") is out from valid range (0..21)!" << std::endl;
        return false;
    }
    set(cell, TRIGGER_COMPARE, static_cast<unsigned short>(n));
    return true;
}

} // namespace Mesy
