/*
 * Keeps a 16-bit buffer per half next to the 32 output lines. command loads buffers and, through
 * drive, puts a half onto the lines; onChange fires only when the lines actually change.
 */
#include "sim/OutputRegisterModel.h"

namespace sim {

OutputRegisterModel::OutputRegisterModel(bool executeOnWrite) : executeOnWrite(executeOnWrite) {}

CamacAnswer OutputRegisterModel::command(unsigned a, unsigned f, std::uint32_t data)
{
    // Only A0 and A1 exist; other subaddresses and undecoded functions get a default answer.
    if (a > 1)
        return {};
    switch (f) {
    case 9:
        buffer[a] = 0;
        drive(a, 0);
        return {true, true, 0};
    case 16:
        buffer[a] = static_cast<std::uint16_t>(data);
        if (executeOnWrite)
            drive(a, buffer[a]);
        return {true, true, 0};
    case 25:
        drive(a, buffer[a]);
        return {true, true, 0};
    default:
        return {};
    }
}

void OutputRegisterModel::initialise()
{
    buffer[0] = buffer[1] = 0;
    drive(0, 0);
    drive(1, 0);
}

void OutputRegisterModel::clear()
{
    initialise();
}

void OutputRegisterModel::drive(unsigned half, std::uint16_t word)
{
    const unsigned shift = 16 * half;
    const std::uint32_t before = lines;
    const std::uint32_t after = (before & ~(0xFFFFu << shift)) | (std::uint32_t{word} << shift);
    if (after == before)
        return;
    lines = after;
    if (onChange)
        onChange(after);
}

} // namespace sim
