/*
 * Answers only the read and the write; a pending refusal is used up by the first matching command,
 * which gets an empty answer.
 */
#include "sim/DualGateModel.h"

namespace sim {

CamacAnswer DualGateModel::command(unsigned a, unsigned f, std::uint32_t data)
{
    if (refusing && refusedA == a && refusedF == f) {
        refusing = false;
        return {};
    }
    if (a == 0 && f == 0)
        return {true, true, reg};
    if (a == 15 && f == 16) {
        reg = static_cast<std::uint16_t>(data);
        ++writeCount;
        return {true, true, 0};
    }
    return {};
}

} // namespace sim
