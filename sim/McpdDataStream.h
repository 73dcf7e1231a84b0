#pragma once

#include "sim/McpdImage.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

// The data buffers an MCPD sends while its acquisition runs, built from the module's
// set-up at the start: neutron events from an image at a steady rate, the trigger events
// of the input cells (periodic timers, the two rear inputs, the compare register on the
// monitor inputs), the four header parameters and the buffer numbers. All of it, module
// time included, follows from the set-up, the options and the seed, so a stream is
// exactly reproducible; the module only decides when a buffer goes out. A buffer is
// complete when it is full or its time window is over; one without events is not sent.
//
// Rear input 0 carries the monitor pulse (closed, then open, repeating), rear input 1 a
// short rotation pulse once per period. A buffer never spans an edge of the monitor
// pulse, so the level in its header holds for all its events.
class McpdDataStream {
public:
    static constexpr std::size_t HEADER_WORDS = 21;
    static constexpr std::uint64_t TICKS_PER_SECOND = 10'000'000; // the module clock counts 100 ns
    static constexpr std::size_t ETHERNET_BYTES = 1472;           // UDP payload of one Ethernet frame
    static constexpr std::size_t SMALLEST_BYTES = 48;             // the header and one event
    static constexpr std::size_t LARGEST_BYTES = 65502;           // the largest UDP payload of whole events
    // A buffer goes out at the latest this long after it was opened, well inside the
    // 19-bit time offset of an event.
    static constexpr std::uint64_t WINDOW_TICKS = 200'000;

    struct Options {
        std::shared_ptr<const McpdImage> image;   // null: the standard image
        double rate = 0;                          // neutron events per second
        bool exact = false;                       // each cell's count exactly once, then no more neutrons
        std::uint32_t gaps = 0;                   // one buffer number left out after every gaps buffers
        std::size_t bufferBytes = ETHERNET_BYTES; // largest datagram
        std::uint32_t seed = 1;
        double monitorClosedMs = 0; // rear input 0, level 0 ...
        double monitorOpenMs = 0;   // ... then level 1; both 0: no monitor pulse
        double rotationMs = 0;      // rear input 1: one pulse per period; 0: none
    };

    // The module's state at the start.
    struct Setup {
        std::uint8_t id = 0;
        std::uint16_t runNumber = 0;
        std::uint16_t firstNumber = 0; // buffer number of the first buffer
        std::uint64_t clock = 0;       // module clock at the start
        std::uint64_t runTicks = 0;    // time the acquisition ran before (the monitor counters)
        std::uint64_t events = 0;      // the event counter
        std::array<std::uint16_t, 8> cellSources{};
        std::array<std::uint16_t, 8> cellCompares{};
        std::array<std::uint16_t, 4> timers{}; // periods in 10 us
        std::array<std::uint16_t, 4> parameterSources{};
    };

    McpdDataStream(const Options& options, const Setup& setup);

    // The next buffer, once the module time since the start (in clock ticks) has reached
    // the moment it is complete: full, or its time window over.
    bool next(std::uint64_t elapsed, std::vector<std::uint16_t>& words);
    // The elapsed time at which the next buffer is complete.
    std::uint64_t dueAt();

    std::uint64_t buffers() const { return handedOut; }
    std::uint64_t neutrons() const { return neutronsOut; }
    std::uint64_t triggers() const { return triggersOut; }
    std::uint16_t nextNumber() const { return number; }
    std::size_t eventsPerBuffer() const { return capacity; }
    // Exact mode: every event of the image has gone out.
    bool imageDone() const { return options.exact && exactOut == image->total(); }

    // Levels of the rear inputs and the monitor counter values at an elapsed time.
    bool monitorLevel(std::uint64_t elapsed) const;
    std::uint64_t monitorCount(unsigned input, std::uint64_t elapsed) const;

private:
    struct Trigger {
        std::uint16_t cell, source;
        double phase, period; // event k at ceil(phase + k × period)
        std::uint64_t data, step;
        std::uint64_t k = 0;
        std::uint64_t at() const;
    };

    void addTriggers();
    void build();
    std::uint64_t nextEdge(std::uint64_t after) const;
    bool nextNeutron(std::uint64_t& at) const;
    std::uint64_t neutronWord(std::uint64_t at);
    void findNextTrigger();
    std::uint64_t parameter(std::uint16_t source, std::uint64_t at, std::uint64_t eventsBefore) const;

    Options options;
    Setup setup;
    std::shared_ptr<const McpdImage> image;
    std::size_t capacity;
    double ticksPerEvent = 0;
    std::uint64_t closedTicks = 0, periodTicks = 0; // the monitor pulse

    std::vector<std::uint64_t> pool; // neutron events drawn from the image, without time
    std::size_t poolNext = 0;
    std::size_t exactCell = 0;
    std::uint64_t exactLeftInCell = 0;
    std::uint64_t exactBuilt = 0, exactOut = 0;

    std::vector<Trigger> triggerList;
    int soonest = -1; // the trigger that fires next

    std::uint64_t neutronIndex = 0;
    std::uint64_t opensAt = 0; // elapsed time of the buffer being built
    std::vector<std::uint16_t> pending;
    bool built = false;
    std::uint64_t closesAt = 0;
    std::uint64_t pendingNeutrons = 0, pendingTriggers = 0, pendingExact = 0;
    std::uint64_t neutronsBuilt = 0;

    std::uint16_t number;
    std::uint64_t handedOut = 0, neutronsOut = 0, triggersOut = 0;
};

} // namespace sim
