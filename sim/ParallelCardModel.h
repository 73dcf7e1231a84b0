#pragma once

#include "platform/PortIO.h"
#include "sim/CrateModel.h"

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

// The parallel CAMAC interface card: 12 I/O ports in front of the crates on its highway.
// Offset 0 selects a crate (offset 1 shows bit 2 while the selection runs); offsets 2 to
// 4 hold the write data, 5 and 6 N and A; writing F to offset 7 runs the dataway cycle
// on the selected crate. Offset 8 is the card status: bit 2 while the cycle runs, bit 4
// X, bit 7 Q, bit 1 when no selected crate answers on the highway, bit 3 the selected
// crate's Inhibit. Offsets 9 to 11 hold the data the last read function (F0 to F7) got.
// One command at a time, as on the card: the driver serialises its callers.
class ParallelCardModel : public platform::PortDevice {
public:
    static constexpr std::uint32_t PORTS = 12;
    static constexpr unsigned MAX_CRATES = 7;
    // Card status bits.
    static constexpr std::uint8_t STATUS_ERROR = 0x02;
    static constexpr std::uint8_t STATUS_BUSY = 0x04;
    static constexpr std::uint8_t STATUS_INHIBIT = 0x08;
    static constexpr std::uint8_t STATUS_X = 0x10;
    static constexpr std::uint8_t STATUS_Q = 0x80;
    static constexpr std::uint8_t SELECT_BUSY = 0x04;

    // A fault for one command, asked for by (N, A, F).
    enum class Fault {
        Stuck,  // the cycle never ends
        Error,  // the card reports its error bit and runs no dataway cycle
        Status, // the cycle runs and ends with the given card status byte
    };

    struct Access {
        enum Kind { In, Out } kind;
        std::uint32_t offset;
        std::uint8_t value;
        bool operator==(const Access&) const = default;
    };

    // The crate on the highway; further ones with addCrate. Each is found by its number.
    explicit ParallelCardModel(CrateModel& crate);
    bool addCrate(CrateModel& crate);

    std::uint8_t inb(std::uint32_t offset) override;
    void outb(std::uint32_t offset, std::uint8_t value) override;

    // A slow card: every cycle and every crate selection stays busy for this many reads
    // of its status port.
    void setBusyReads(unsigned reads) { busyReads = reads; }
    // A stuck card: no cycle and no selection ever ends (as a wrong base port reading
    // all ones would look at offset 1).
    void setStuck(bool on) { stuck = on; }
    // The next command (N, A, F) gets the fault; status is the card status for Fault::Status.
    void failNext(unsigned n, unsigned a, unsigned f, Fault fault, std::uint8_t status = 0);

    // Records every port access while on.
    void setTracing(bool on) { tracing = on; }
    const std::vector<Access>& trace() const { return accesses; }
    void clearTrace() { accesses.clear(); }

    unsigned selectedCrate() const { return selected; }
    // Dataway cycles run so far.
    std::uint64_t cycles() const { return cycleCount; }

private:
    struct PendingFault {
        bool armed = false;
        unsigned n = 0, a = 0, f = 0;
        Fault fault = Fault::Error;
        std::uint8_t status = 0;
    };

    CrateModel* selectedModel() const;
    void runCycle(std::uint8_t function);
    std::uint8_t status();
    std::uint8_t selection();

    std::array<CrateModel*, MAX_CRATES> crates{};
    unsigned selected = 0;
    std::uint8_t data[3] = {0, 0, 0};
    std::uint8_t station = 0;
    std::uint8_t subaddress = 0;
    std::uint8_t cardStatus = 0;
    std::uint8_t readData[3] = {0, 0, 0};
    bool cycleStuck = false;
    bool statusForced = false;
    unsigned cycleBusyLeft = 0;
    unsigned selectBusyLeft = 0;
    unsigned busyReads = 0;
    bool stuck = false;
    PendingFault pending;
    bool tracing = false;
    std::vector<Access> accesses;
    std::uint64_t cycleCount = 0;
};

} // namespace sim
