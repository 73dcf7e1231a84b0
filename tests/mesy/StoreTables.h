#pragma once

#include "mesy/ViveRER.h"

#include <initializer_list>

// The active-table row of one module with the given tubes (8 x MPSD + channel) active.
inline Mesy::ViveRER::ActiveTable::value_type tubes(std::initializer_list<int> list)
{
    Mesy::ViveRER::ActiveTable::value_type module{};
    for (int tube : list)
        module[tube / 8][tube % 8] = true;
    return module;
}

// Two modules' cell events: module 0 cells 1 (each edge) and 6 (every 5 ms), module 1
// cell 0 (each edge of rear digital input 0).
inline Mesy::ViveRER::CellTable cellsOfTwoModules()
{
    Mesy::ViveRER::CellTable table(2);
    table[0].SetEachEdge(Mesy::INPUT_MONITOR_1);
    table[0].SetPeriodicalCheck(Mesy::INPUT_ANALOG_0, 5);
    table[1].SetEachRearDigitEdge(Mesy::INPUT_MONITOR_0, true);
    return table;
}
