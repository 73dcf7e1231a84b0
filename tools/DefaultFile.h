#pragma once

#include <string>

// The "default" file in the working directory: the instrument's set-up texts, the
// snapshot period, one line per motor and a trailing block. Rewrites the line of the
// named motor and keeps every other line as it was; false when the file cannot be
// read or written (a failed write leaves the old file untouched).
bool update_default_file(std::string name, int position, bool angle_motor, double angle, unsigned int low,
                         unsigned int high);
