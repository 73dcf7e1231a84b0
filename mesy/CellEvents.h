#pragma once

#include "mesy/Mesy.h"

#include <array>

namespace Mesy {

// Which input cells of one MCPD module produce trigger events, with its four
// periodic timers and the compare values.
class CellEvents {
public:
    CellEvents();

    bool input_cell_conformity(INPUT_TYP cell);
    // Triggered by a periodic timer of period ms (0.01 to 655.36, on a 0.01 ms grid);
    // cells of the same period share a timer.
    bool SetPeriodicalCheck(INPUT_TYP cell, double ms);
    bool SetEachEdge(INPUT_TYP cell);
    bool SetEachRearDigitEdge(INPUT_TYP cell, bool first);
    bool SetEachTwoPowerCnts(INPUT_TYP cell, int n);

    std::array<double, 4> timers;              // ms; 0: timer not in use
    std::array<TRIGGER_SRC, 8> triggerSources; // 0: the cell produces no events
    std::array<unsigned short, 8> compareValues;

private:
    void set(INPUT_TYP cell, TRIGGER_SRC source, unsigned short compare);
};

} // namespace Mesy
