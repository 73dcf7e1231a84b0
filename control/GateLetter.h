#pragma once

#include "mca/TrumpPCI.h"

// The gate modes as the configuration file and the command protocol write them:
// O(ff), C(oincidence), A(nti-coincidence).

// False for a letter of no mode.
inline bool gateOfLetter(char letter, GATE_MODE& gate)
{
    switch (letter) {
    case 'O':
        gate = GATE_OFF;
        return true;
    case 'C':
        gate = GATE_COINCIDENT;
        return true;
    case 'A':
        gate = GATE_ANTICOINCIDENT;
        return true;
    default:
        return false;
    }
}

// 0 for a mode without a letter.
inline char letterOfGate(GATE_MODE gate)
{
    switch (gate) {
    case GATE_OFF:
        return 'O';
    case GATE_COINCIDENT:
        return 'C';
    case GATE_ANTICOINCIDENT:
        return 'A';
    default:
        return 0;
    }
}
