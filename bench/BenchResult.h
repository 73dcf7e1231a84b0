#pragma once

#include <cstdio>

// One line per figure for the table of bench/run: what is measured, our value, the
// reference measured in the same run, their ratio and the goal for the ratio.
inline void benchResult(const char* figure, const char* unit, double ours, double reference, const char* goal)
{
    std::printf("RESULT\t%s\t%.4g %s\t%.4g %s\t%.2f\t%s\n", figure, ours, unit, reference, unit,
                reference != 0 ? ours / reference : 0.0, goal);
    std::fflush(stdout);
}
