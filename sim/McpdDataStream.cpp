/*
 * Generates MCPD data buffers deterministically. The constructor draws a pool of neutron words
 * from the image's count distribution and lists the periodic trigger sources. build() merges
 * neutron times and trigger times into one buffer, bounded by its capacity, its time window and
 * the next monitor edge. next() hands that buffer out once the caller's elapsed time reaches its
 * closing time. dueAt() builds lazily, and the built buffer is reused until it is handed out.
 * Times are 100 ns ticks since the start: neutron k comes at k × ticksPerEvent, and each trigger
 * keeps its own count k.
 */
#include "sim/McpdDataStream.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace sim {

namespace {

constexpr std::uint64_t MASK48 = (std::uint64_t{1} << 48) - 1;
constexpr std::uint64_t MASK21 = (std::uint64_t{1} << 21) - 1;
constexpr std::uint64_t NEVER = ~std::uint64_t{0};
constexpr std::uint64_t TRIGGER_BIT = std::uint64_t{1} << 47;
constexpr std::uint16_t DATA_BUFFER = 0;
constexpr std::uint16_t DAQ_RUNNING = 1;
constexpr std::size_t POOL_SIZE = 1 << 16;
// The monitor inputs count 100, 200, 300 and 400 pulses a second.
constexpr double TICKS_PER_MONITOR_COUNT = 100'000;
constexpr std::uint16_t TIMER_FIRST = 1, TIMER_LAST = 4, REAR_0 = 5, REAR_1 = 6, COMPARE = 7;
constexpr std::uint16_t EACH_EDGE = 22;

std::uint64_t ticks(double ms)
{
    // Milliseconds to 100 ns ticks: 2.5 ms gives 25000; zero or negative gives 0.
    return ms > 0 ? static_cast<std::uint64_t>(std::llround(ms * 1e4)) : 0;
}

std::uint64_t neutronBits(const McpdImage::Cell& cell)
{
    // Packs position from bit 19, amplitude from bit 29, the tube's low three bits from bit 39 and
    // the rest from bit 44, leaving bits 0 to 18 for the time offset added in build().
    return std::uint64_t{cell.position} << 19 | std::uint64_t{cell.amplitude} << 29 |
           std::uint64_t{cell.tube % 8u} << 39 | std::uint64_t{cell.tube / 8u} << 44;
}

void put48(std::vector<std::uint16_t>& words, std::size_t at, std::uint64_t value)
{
    // The 48 bits go into three words, least significant first.
    words[at] = static_cast<std::uint16_t>(value & 0xFFFF);
    words[at + 1] = static_cast<std::uint16_t>((value >> 16) & 0xFFFF);
    words[at + 2] = static_cast<std::uint16_t>((value >> 32) & 0xFFFF);
}

} // namespace

std::uint64_t McpdDataStream::Trigger::at() const
{
    // With phase 500 and period 500, k = 0, 1, 2 fire at 500, 1000 and 1500; ceil rounds a
    // fractional time up to a whole tick.
    return static_cast<std::uint64_t>(std::ceil(phase + static_cast<double>(k) * period));
}

McpdDataStream::McpdDataStream(const Options& o, const Setup& s)
    : options(o), setup(s), image(o.image ? o.image : std::make_shared<const McpdImage>(McpdImage::standard())),
      number(s.firstNumber)
{
    const std::size_t bytes = std::clamp(options.bufferBytes, SMALLEST_BYTES, LARGEST_BYTES);
    // With the default 1472 bytes, 736 words minus 21 header words leaves 715, room for 238
    // three-word events.
    capacity = (bytes / 2 - HEADER_WORDS) / 3;
    if (options.rate > 0)
        ticksPerEvent = static_cast<double>(TICKS_PER_SECOND) / options.rate;
    closedTicks = ticks(options.monitorClosedMs);
    periodTicks = closedTicks + ticks(options.monitorOpenMs);
    // A pulse that is never closed, or never open, has no edges and counts as no monitor pulse.
    if (closedTicks == 0 || closedTicks == periodTicks)
        periodTicks = 0;

    if (image->total() > 0) {
        std::vector<std::uint64_t> cumulative;
        std::uint64_t sum = 0;
        for (const auto& cell : image->cells())
            cumulative.push_back(sum += cell.count);
        std::mt19937_64 random(options.seed);
        std::uniform_int_distribution<std::uint64_t> draw(0, sum - 1);
        pool.reserve(POOL_SIZE);
        for (std::size_t i = 0; i < POOL_SIZE; ++i) {
            const std::uint64_t x = draw(random);
            const auto cell = std::upper_bound(cumulative.begin(), cumulative.end(), x) - cumulative.begin();
            pool.push_back(neutronBits(image->cells()[static_cast<std::size_t>(cell)]));
        }
        if (!image->cells().empty())
            exactLeftInCell = image->cells()[0].count;
    }
    addTriggers();
}

void McpdDataStream::addTriggers()
{
    const double rotation = static_cast<double>(ticks(options.rotationMs));
    const auto monitorEdges = [&](std::uint16_t cell, std::uint16_t source) {
        if (periodTicks == 0)
            return;
        const auto period = static_cast<double>(periodTicks);
        // Opening edges at closedTicks + k·period carry data 1 and closing edges at (k+1)·period
        // carry 0; a step of 0 keeps each edge's value fixed.
        triggerList.push_back({cell, source, static_cast<double>(closedTicks), period, 1, 0});
        triggerList.push_back({cell, source, period, period, 0, 0});
    };
    const auto rotationPulses = [&](std::uint16_t cell, std::uint16_t source) {
        if (rotation > 0)
            triggerList.push_back({cell, source, rotation, rotation, 1, 1});
    };
    for (std::uint16_t cell = 0; cell < 8; ++cell) {
        const std::uint16_t source = setup.cellSources[cell];
        if (source >= TIMER_FIRST && source <= TIMER_LAST) {
            // Timer values are in 10 µs, 100 ticks each, so a value of 5 fires every 500 ticks.
            const double period = setup.timers[source - TIMER_FIRST] * 100.0;
            if (period > 0)
                triggerList.push_back({cell, source, period, period, 1, 1});
        } else if (source == REAR_0 || (source == COMPARE && cell == 4)) {
            monitorEdges(cell, source);
        } else if (source == REAR_1 || (source == COMPARE && cell == 5)) {
            rotationPulses(cell, source);
        } else if (source == COMPARE && cell < 4) {
            // Every 2^n counts of the cell's monitor input, or every count.
            const unsigned n = std::min<unsigned>(setup.cellCompares[cell], EACH_EDGE);
            const std::uint64_t every = n >= EACH_EDGE ? 1 : std::uint64_t{1} << n;
            // Input i counts i+1 pulses per 100000 ticks, so one count of cell 1 takes 50000
            // ticks.
            const double tick = TICKS_PER_MONITOR_COUNT / (cell + 1);
            // The first trigger is the next multiple of `every` above the count reached before the
            // start. With n = 3 and runTicks 0, cell 0 fires at count 8, 800000 ticks in. The
            // phase subtracts runTicks because the counts continue from the earlier run.
            const std::uint64_t first = (monitorCount(cell, 0) / every + 1) * every;
            triggerList.push_back({cell, source,
                                   static_cast<double>(first) * tick - static_cast<double>(setup.runTicks),
                                   static_cast<double>(every) * tick, first, every});
        }
    }
    findNextTrigger();
}

void McpdDataStream::findNextTrigger()
{
    // Ties go to the earlier entry in the list.
    soonest = -1;
    std::uint64_t best = NEVER;
    for (std::size_t i = 0; i < triggerList.size(); ++i) {
        const std::uint64_t at = triggerList[i].at();
        if (at < best) {
            best = at;
            soonest = static_cast<int>(i);
        }
    }
}

bool McpdDataStream::monitorLevel(std::uint64_t elapsed) const
{
    // With 20000 closed ticks in a 50000 period, elapsed 45000 is open and 60000 (remainder 10000)
    // is closed.
    return periodTicks != 0 && elapsed % periodTicks >= closedTicks;
}

std::uint64_t McpdDataStream::monitorCount(unsigned input, std::uint64_t elapsed) const
{
    return static_cast<std::uint64_t>(static_cast<double>(setup.runTicks + elapsed) * (input + 1) /
                                      TICKS_PER_MONITOR_COUNT);
}

std::uint64_t McpdDataStream::nextEdge(std::uint64_t after) const
{
    if (periodTicks == 0)
        return NEVER;
    // Checks the current period's opening and closing edges and the next opening. With
    // 20000/50000, after 45000 gives 50000 and after 50000 gives 70000.
    const std::uint64_t start = after - after % periodTicks;
    for (std::uint64_t edge : {start + closedTicks, start + periodTicks, start + periodTicks + closedTicks})
        if (edge > after)
            return edge;
    return NEVER;
}

bool McpdDataStream::nextNeutron(std::uint64_t& at) const
{
    // Exact mode stops making neutrons once every count of the image has been built.
    if (ticksPerEvent <= 0 || pool.empty() || (options.exact && exactBuilt == image->total()))
        return false;
    at = static_cast<std::uint64_t>(static_cast<double>(neutronIndex) * ticksPerEvent);
    return true;
}

// Exact mode takes the image cell by cell, but only while the monitor pulse (if any) is
// open: what comes while it is closed is drawn at random, for a gate to throw away.
std::uint64_t McpdDataStream::neutronWord(std::uint64_t at)
{
    if (options.exact && (periodTicks == 0 || monitorLevel(at))) {
        const auto& cells = image->cells();
        // Skips cells whose count is zero.
        while (exactLeftInCell == 0)
            exactLeftInCell = cells[++exactCell].count;
        --exactLeftInCell;
        ++exactBuilt;
        ++pendingExact;
        return neutronBits(cells[exactCell]);
    }
    const std::uint64_t word = pool[poolNext];
    poolNext = (poolNext + 1) % pool.size();
    return word;
}

std::uint64_t McpdDataStream::parameter(std::uint16_t source, std::uint64_t at, std::uint64_t eventsBefore) const
{
    switch (source) {
    case 0:
    case 1:
    case 2:
    case 3:
        return monitorCount(source, at) & MASK48;
    case 4:
    case 6: // the rear inputs as bits; the rotation pulse is too short to be seen
        return monitorLevel(at) ? 1 : 0;
    case 7:
        return eventsBefore & MASK48;
    case 8:
        return (setup.clock + at) & MASK48;
    default:
        return 0;
    }
}

void McpdDataStream::build()
{
    const std::uint64_t opened = opensAt;
    // Opened at 45000 with an edge at 50000, the buffer ends at 50000 rather than 245000.
    const std::uint64_t end = std::min(opened + WINDOW_TICKS, nextEdge(opened));
    // Parameter source 7 reports the events counted before this buffer: the start counter plus
    // every neutron built so far.
    const std::uint64_t eventsBefore = setup.events + neutronsBuilt;
    pending.assign(HEADER_WORDS + 3 * capacity, 0);
    pendingNeutrons = pendingTriggers = pendingExact = 0;
    std::size_t count = 0;
    std::uint64_t last = opened;
    std::uint64_t following = NEVER; // the first item after this buffer
    while (true) {
        std::uint64_t neutronAt = NEVER;
        nextNeutron(neutronAt);
        const std::uint64_t triggerAt = soonest >= 0 ? triggerList[soonest].at() : NEVER;
        const std::uint64_t at = std::min(neutronAt, triggerAt);
        // Stops when nothing is left, when the window ends or when the buffer is full; the first
        // item not taken is kept so the next buffer can open there.
        if (at == NEVER || at >= end || count == capacity) {
            following = at;
            break;
        }
        std::uint64_t word;
        // On equal times the trigger goes first.
        if (triggerAt <= neutronAt) {
            Trigger& t = triggerList[soonest];
            // Bit 47 marks a trigger, with source from bit 44, cell from bit 40 and 21 data bits
            // from bit 19. data + k·step makes a timer count 1, 2, 3 and a compare trigger report
            // its count.
            word = TRIGGER_BIT | std::uint64_t{t.source} << 44 | std::uint64_t{t.cell} << 40 |
                   ((t.data + t.k * t.step) & MASK21) << 19;
            ++t.k;
            findNextTrigger();
            ++pendingTriggers;
        } else {
            word = neutronWord(at);
            ++neutronIndex;
            ++pendingNeutrons;
        }
        // The offset from the opening stays below end - opened, at most WINDOW_TICKS, so it fits
        // the low 19 bits.
        put48(pending, HEADER_WORDS + 3 * count, word | (at - opened));
        last = at;
        ++count;
    }
    neutronsBuilt += pendingNeutrons;
    pending.resize(HEADER_WORDS + 3 * count);
    // A full buffer closes at its last item's time and the next opens at the first item not taken.
    // Otherwise the buffer waits for its window's end.
    if (count == capacity) {
        closesAt = last;
        opensAt = std::min(following, end);
    } else {
        closesAt = opensAt = end;
    }

    // Header words: total length, buffer type, header length, number (set when handed out), run
    // number, id with status, opening time in words 6 to 8, and the four parameters in words 9 to
    // 20.
    pending[0] = static_cast<std::uint16_t>(pending.size());
    pending[1] = DATA_BUFFER;
    pending[2] = HEADER_WORDS;
    pending[4] = setup.runNumber;
    pending[5] = static_cast<std::uint16_t>(setup.id << 8 | DAQ_RUNNING);
    put48(pending, 6, (setup.clock + opened) & MASK48);
    for (std::size_t p = 0; p < 4; ++p)
        put48(pending, 9 + 3 * p, parameter(setup.parameterSources[p], opened, eventsBefore));
    built = true;
}

std::uint64_t McpdDataStream::dueAt()
{
    if (!built)
        build();
    return closesAt;
}

// A buffer without events is not sent; its parameters go out with the next events.
bool McpdDataStream::next(std::uint64_t elapsed, std::vector<std::uint16_t>& words)
{
    // An empty buffer is dropped by rebuilding from its end, repeatedly, until a buffer has events
    // or is not yet due.
    while (dueAt() <= elapsed && pending.size() == HEADER_WORDS)
        built = false;
    if (dueAt() > elapsed)
        return false;
    // The number is set only here, so skipped empty buffers use no number.
    pending[3] = number;
    words.swap(pending);
    built = false;
    ++handedOut;
    neutronsOut += pendingNeutrons;
    triggersOut += pendingTriggers;
    exactOut += pendingExact;
    ++number;
    // With gaps 3 and first number 0, the numbers run 0, 1, 2, 4, 5, 6, 8.
    if (options.gaps != 0 && handedOut % options.gaps == 0)
        ++number;
    return true;
}

} // namespace sim
