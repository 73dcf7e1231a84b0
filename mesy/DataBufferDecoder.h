#pragma once

#include "mesy/DataBuffer.h"
#include "mesy/EventSink.h"
#include "mesy/ViveRER.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <iostream>
#include <vector>

namespace Mesy {

// Decodes the data buffers of an acquisition in place and hands their parameters,
// trigger events and neutron events to the event store by its dispatch rules. Keeps
// per module whether it was seen, its last parameter values and its last buffer
// number, so that the lost-buffer check holds for modules sending interleaved.
// Fed by the receive thread; the counters may be read from any thread meanwhile.
class DataBufferDecoder {
public:
    enum class Verdict {
        Decoded,
        Unchanged,     // a header-only buffer whose parameters did not change
        Short,         // fewer words than a header
        UnknownModule, // module id beyond the store's modules
    };

    // Missing-package lines go to report.
    explicit DataBufferDecoder(ViveRER& daq, std::ostream& report = std::cout);
    DataBufferDecoder(const DataBufferDecoder&) = delete;
    DataBufferDecoder& operator=(const DataBufferDecoder&) = delete;

    // Forgets every module and zeroes the counters, for a new acquisition; not while
    // buffers are being fed.
    void restart();
    Verdict feed(const unsigned char* bytes, int size);
    // Also hands every decoded buffer to sink (null: none); not while buffers are fed.
    void setSink(EventSink* to) { sink = to; }
    // A datagram refused before decoding (not from a module).
    void countForeign() { bump(foreign, 1); }

    std::uint64_t buffers() const { return decoded.load(std::memory_order_relaxed); }
    std::uint64_t neutronEvents() const { return neutrons.load(std::memory_order_relaxed); }
    std::uint64_t triggerEvents() const { return triggers.load(std::memory_order_relaxed); }
    // Buffer numbers skipped ahead; a late or repeated buffer is reported but not lost.
    std::uint64_t lostBuffers() const { return lost.load(std::memory_order_relaxed); }
    // Missing-package lines written.
    std::uint64_t gaps() const { return gapReports.load(std::memory_order_relaxed); }
    // Short buffers and buffers of unknown modules.
    std::uint64_t ignoredBuffers() const { return ignored.load(std::memory_order_relaxed); }
    std::uint64_t foreignDatagrams() const { return foreign.load(std::memory_order_relaxed); }

    // The figures of one module, to spot a silent one.
    struct ModuleFigures {
        std::uint64_t buffers = 0;                 // decoded
        std::uint64_t neutrons = 0;                // neutron events of all its tubes
        std::uint64_t kept = 0;                    // neutron events handed to the store: active tubes, gate open
        std::uint64_t lost = 0;                    // buffer numbers skipped ahead
        std::uint64_t firstTime = 0, lastTime = 0; // header time stamps of its first and last buffer
    };
    // All zero for a module beyond the store's modules.
    ModuleFigures moduleFigures(int module) const;
    // Neutron events handed to the store, of all modules.
    std::uint64_t keptEvents() const { return kept.load(std::memory_order_relaxed); }

private:
    struct Module {
        bool seen = false;
        std::uint16_t lastNumber = 0;
        std::array<std::uint64_t, 4> parameters{};
    };
    // Read by other threads while the receive thread counts.
    struct Figures {
        std::atomic<std::uint64_t> buffers{0}, neutrons{0}, kept{0}, lost{0}, firstTime{0}, lastTime{0};
    };

    // One writer: a load and a store, no locked instruction.
    static void bump(std::atomic<std::uint64_t>& counter, std::uint64_t n)
    {
        counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    void checkNumber(Module& module, Figures& counts, std::uint16_t number);

    ViveRER& DAQ;
    std::ostream& report;
    EventSink* sink = nullptr;
    std::vector<Module> modules;
    std::vector<Figures> figures;
    std::atomic<std::uint64_t> decoded{0};
    std::atomic<std::uint64_t> neutrons{0};
    std::atomic<std::uint64_t> kept{0};
    std::atomic<std::uint64_t> triggers{0};
    std::atomic<std::uint64_t> lost{0};
    std::atomic<std::uint64_t> gapReports{0};
    std::atomic<std::uint64_t> ignored{0};
    std::atomic<std::uint64_t> foreign{0};
};

} // namespace Mesy
