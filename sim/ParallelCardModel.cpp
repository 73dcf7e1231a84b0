/*
 * Models the card's port file for a port-I/O driver. outb fills the selection and the N, A and
 * write data, and a write to the function port runs runCycle at once on the crate whose number
 * matches the selection. inb reads back the selection busy bit, the card status and the read data.
 * Both status reads count down the busy reads that a slow card configures. An armed fault is
 * matched against the cycle's (N, A, F) and taken by that one cycle.
 */
#include "sim/ParallelCardModel.h"

namespace sim {

namespace {
// Ports of the card.
constexpr std::uint32_t CRATE_SELECT = 0, SELECT_STATUS = 1, DATA_LOW = 2, DATA_HIGH = 4, STATION = 5, SUBADDRESS = 6,
                        FUNCTION = 7, CARD_STATUS = 8, READ_LOW = 9, READ_HIGH = 11;
// Reads put data on the dataway's R lines, writes take it from the W lines; other
// functions leave both at 0.
constexpr unsigned LAST_READ_FUNCTION = 7;
constexpr unsigned FIRST_WRITE_FUNCTION = 16, LAST_WRITE_FUNCTION = 23;
} // namespace

ParallelCardModel::ParallelCardModel(CrateModel& crate)
{
    crates[0] = &crate;
}

bool ParallelCardModel::addCrate(CrateModel& crate)
{
    // Takes the first free of the seven slots; false when all are used.
    for (auto& slot : crates)
        if (!slot) {
            slot = &crate;
            return true;
        }
    return false;
}

void ParallelCardModel::failNext(unsigned n, unsigned a, unsigned f, Fault fault, std::uint8_t status)
{
    pending = PendingFault{true, n, a, f, fault, status};
}

CrateModel* ParallelCardModel::selectedModel() const
{
    // The first crate whose own number equals the selection; none makes a cycle report
    // STATUS_ERROR.
    for (CrateModel* c : crates)
        if (c && c->crate() == selected)
            return c;
    return nullptr;
}

std::uint8_t ParallelCardModel::inb(std::uint32_t offset)
{
    std::uint8_t value = 0xFF; // write-only ports are not decoded for reading
    if (offset == SELECT_STATUS)
        value = selection();
    else if (offset == CARD_STATUS)
        value = status();
    else if (offset >= READ_LOW && offset <= READ_HIGH)
        value = readData[offset - READ_LOW];
    if (tracing)
        accesses.push_back({Access::In, offset, value});
    return value;
}

void ParallelCardModel::outb(std::uint32_t offset, std::uint8_t value)
{
    if (tracing)
        accesses.push_back({Access::Out, offset, value});
    if (offset == CRATE_SELECT) {
        selected = value;
        // Each selection restarts the busy countdown that the select-status port shows.
        selectBusyLeft = busyReads;
    } else if (offset >= DATA_LOW && offset <= DATA_HIGH) {
        data[offset - DATA_LOW] = value;
    } else if (offset == STATION) {
        station = value;
    } else if (offset == SUBADDRESS) {
        subaddress = value;
    } else if (offset == FUNCTION) {
        // A cycle uses whatever N, A and data were written before; the function byte must come
        // last.
        runCycle(value);
    }
}

std::uint8_t ParallelCardModel::selection()
{
    if (stuck)
        return SELECT_BUSY;
    // Each read uses up one busy read: with busyReads 2, two reads show busy and the third shows
    // 0.
    if (selectBusyLeft > 0) {
        --selectBusyLeft;
        return SELECT_BUSY;
    }
    return 0;
}

std::uint8_t ParallelCardModel::status()
{
    if (stuck || cycleStuck)
        return STATUS_BUSY;
    if (cycleBusyLeft > 0) {
        --cycleBusyLeft;
        return STATUS_BUSY;
    }
    // A forced status from Fault::Status is shown as it is, without the inhibit bit.
    if (statusForced)
        return cardStatus;
    CrateModel* crate = selectedModel();
    return static_cast<std::uint8_t>(cardStatus | (crate && crate->inhibit() ? STATUS_INHIBIT : 0));
}

void ParallelCardModel::runCycle(std::uint8_t function)
{
    ++cycleCount;
    const unsigned n = station & 0x1F, a = subaddress & 0x0F, f = function & 0x1F;
    cycleBusyLeft = busyReads;
    cycleStuck = false;
    statusForced = false;
    readData[0] = readData[1] = readData[2] = 0;
    PendingFault fault;
    // The fault is compared against the masked N, A, F and is disarmed by the one cycle that takes
    // it.
    if (pending.armed && pending.n == n && pending.a == a && pending.f == f) {
        fault = pending;
        pending = PendingFault{};
    }
    if (fault.armed && fault.fault == Fault::Stuck) {
        cycleStuck = true;
        return;
    }
    CrateModel* crate = selectedModel();
    if (!crate || (fault.armed && fault.fault == Fault::Error)) {
        cardStatus = STATUS_ERROR;
        return;
    }
    const bool writes = f >= FIRST_WRITE_FUNCTION && f <= LAST_WRITE_FUNCTION;
    // Write data is little-endian: bytes 0x34, 0x12, 0x00 give 0x001234. Non-write functions pass
    // 0.
    const std::uint32_t word =
        writes ? data[0] | std::uint32_t{data[1]} << 8 | std::uint32_t{data[2]} << 16 : std::uint32_t{0};
    const CamacAnswer answer = crate->execute(n, a, f, word);
    // Only reads fill the read ports; other functions leave them at the 0 set above.
    if (f <= LAST_READ_FUNCTION) {
        readData[0] = static_cast<std::uint8_t>(answer.data);
        readData[1] = static_cast<std::uint8_t>(answer.data >> 8);
        readData[2] = static_cast<std::uint8_t>(answer.data >> 16);
    }
    cardStatus = static_cast<std::uint8_t>((answer.x ? STATUS_X : 0) | (answer.q ? STATUS_Q : 0));
    if (fault.armed && fault.fault == Fault::Status) {
        cardStatus = fault.status;
        statusForced = true;
    }
}

} // namespace sim
