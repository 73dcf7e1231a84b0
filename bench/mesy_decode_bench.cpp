// Decoding recorded MCPD data buffers and counting their neutron events into the
// steady-sample histograms, in events per second, beside a hand-written loop that does
// the same decode and increments into plain arrays in the same run.
#include "bench/BenchResult.h"
#include "mesy/DataBufferDecoder.h"
#include "mesy/ViveRERCWSteadySample.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int TUBES = 8;
constexpr int BUFFERS = 100;
constexpr int EVENTS = 243; // 750 words: a full MCPD buffer
// 21 header words and then 3 words per event.
constexpr int WORDS = 21 + 3 * EVENTS;
constexpr int LOW = 200, HIGH = 800;
// Short rounds, alternating, best of each: the machine may be busy with other work.
constexpr int ROUNDS = 61;
constexpr int N = 1024;

using Buffer = std::vector<unsigned char>;

// Stores a 16-bit word at a word index, low byte first.
void put(Buffer& b, int word, std::uint16_t value)
{
    b[2 * word] = static_cast<unsigned char>(value);
    b[2 * word + 1] = static_cast<unsigned char>(value >> 8);
}

// Module 0, tubes 0..7 of MPSD 0; peaked amplitudes, positions spread over the tube,
// a trigger event now and then.
std::vector<Buffer> recordedBuffers()
{
    std::mt19937 random(7);
    std::normal_distribution<double> amplitude(500, 150);
    std::uniform_int_distribution<int> position(0, N - 1), tube(0, TUBES - 1), offset(0, 0x7FFFF);
    std::vector<Buffer> buffers;
    for (int b = 0; b < BUFFERS; ++b) {
        Buffer buffer(2 * WORDS, 0);
        put(buffer, 0, WORDS);
        put(buffer, 2, 21);
        put(buffer, 3, static_cast<std::uint16_t>(b));
        put(buffer, 6, static_cast<std::uint16_t>(b * 7));
        for (int e = 0; e < EVENTS; ++e) {
            std::uint64_t event;
            // Events 99 and 199 of each buffer have bit 47 set. The plain loop skips them, so it
            // counts 241 of each buffer's 243 events.
            if (e % 100 == 99) {
                event = std::uint64_t{1} << 47 | std::uint64_t{5} << 44 | std::uint64_t{4} << 40 | offset(random);
            } else {
                const int a = std::clamp(static_cast<int>(amplitude(random)), 0, N - 1);
                // Neutron layout: tube from bit 39, amplitude from bit 29, position from bit 19,
                // offset in the low 19 bits. Bits 44–46 stay zero, which is MPSD 0.
                event = std::uint64_t(tube(random)) << 39 | std::uint64_t(a) << 29 |
                        std::uint64_t(position(random)) << 19 | offset(random);
            }
            // Written as three words, lowest first.
            for (int w = 0; w < 3; ++w)
                put(buffer, 21 + 3 * e + w, static_cast<std::uint16_t>(event >> (16 * w)));
        }
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

struct Plain {
    // Indexed as (tube·N + position)·N + amplitude, which gives 8·1024·1024 counters of 4 bytes,
    // 32 MiB.
    std::vector<std::uint32_t> matrix = std::vector<std::uint32_t>(std::size_t{TUBES} * N * N);
    std::vector<std::uint32_t> amplitudes = std::vector<std::uint32_t>(TUBES * N);
    std::vector<std::uint32_t> positions = std::vector<std::uint32_t>(TUBES * N);
};

// What a programmer would write for this one set-up: no dispatch, no checks beyond
// the window.
__attribute__((noinline)) void plainLoop(const std::vector<Buffer>& buffers, Plain& p)
{
    for (const auto& buffer : buffers) {
        const unsigned char* bytes = buffer.data();
        // Derived from the size rather than the header. For 1500 bytes this is (750 − 21) / 3 =
        // 243.
        const int events = (static_cast<int>(buffer.size()) / 2 - 21) / 3;
        for (int e = 0; e < events; ++e) {
            std::uint16_t w[3];
            // memcpy reads the words whatever the alignment; the byte order is the host's,
            // matching put() on a little-endian machine.
            std::memcpy(w, bytes + 2 * (21 + 3 * e), sizeof w);
            const std::uint64_t event = w[0] | std::uint64_t{w[1]} << 16 | std::uint64_t{w[2]} << 32;
            if (event >> 47)
                continue;
            // MPSD times 8 plus tube; with MPSD 0 this is 0..7.
            const std::size_t tube = 8 * (event >> 44 & 7) + (event >> 39 & 7);
            const int a = event >> 29 & 0x3FF;
            const int pos = event >> 19 & 0x3FF;
            ++p.matrix[(tube * N + pos) * N + a];
            ++p.amplitudes[tube * N + a];
            // The window is inclusive at both ends, the same LOW..HIGH given to the store.
            if (a >= LOW && a <= HIGH)
                ++p.positions[tube * N + pos];
        }
    }
}

__attribute__((noinline)) void decodeAll(const std::vector<Buffer>& buffers, Mesy::DataBufferDecoder& decoder)
{
    for (const auto& buffer : buffers)
        decoder.feed(buffer.data(), static_cast<int>(buffer.size()));
}

// Counts all 243 events of each buffer, triggers included, for both sides, so the ratio is
// unaffected.
template <class Work> double eventsPerSecond(Work work)
{
    const auto begin = Clock::now();
    work();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return BUFFERS * static_cast<double>(EVENTS) / seconds;
}

} // namespace

int main()
{
    const auto buffers = recordedBuffers();
    // One module with tubes 0..7 of MPSD 0 active, matching recordedBuffers().
    Mesy::ViveRER::ActiveTable active(1);
    for (int t = 0; t < TUBES; ++t)
        active[0][0][t] = true;
    Mesy::CellEvents cells;
    cells.SetEachRearDigitEdge(Mesy::INPUT_REAR_DIGITAL_0, true);
    const Mesy::PARAMETER_SRC u = Mesy::PARAMETER_UNUSED;
    // Every tube gets the position window LOW..HIGH.
    Mesy::ViveRERCWSteadySample store(active, {{u, u, u, u}}, {cells},
                                      std::vector<std::array<int, 2>>(TUBES, {LOW, HIGH}), "");
    std::ostringstream report;
    Mesy::DataBufferDecoder decoder(store, report);
    Plain plain;

    // One pass each from zero: both must count the same.
    decodeAll(buffers, decoder);
    plainLoop(buffers, plain);
    // Positions of all tubes first, then amplitudes, in the order the comparison below reads them.
    std::vector<unsigned> recorded(2 * TUBES * N);
    store.GetRecordedData(recorded.data(), -1);
    if (!std::equal(plain.positions.begin(), plain.positions.end(), recorded.begin()) ||
        !std::equal(plain.amplitudes.begin(), plain.amplitudes.end(), recorded.begin() + TUBES * N) ||
        store.matrixCount(3, 100, 500) != plain.matrix[(3 * N + 100) * N + 500]) {
        std::fprintf(stderr, "the decoder and the plain loop disagree\n");
        return 1;
    }

    std::vector<double> ours, theirs;
    // The counts keep growing after the check. Alternating the rounds exposes both sides to the
    // same changes in load.
    for (int round = 0; round < ROUNDS; ++round) {
        ours.push_back(eventsPerSecond([&] { decodeAll(buffers, decoder); }));
        theirs.push_back(eventsPerSecond([&] { plainLoop(buffers, plain); }));
    }
    // Best here means the highest rate.
    const double best = *std::max_element(ours.begin(), ours.end());
    const double bestPlain = *std::max_element(theirs.begin(), theirs.end());
    std::printf("%d buffers of %d events into %d steady-sample tubes, best of %d rounds:\n", BUFFERS, EVENTS, TUBES,
                ROUNDS);
    std::printf("decoder and store: %.1f Mevents/s\n", best / 1e6);
    std::printf("plain loop:        %.1f Mevents/s\n", bestPlain / 1e6);
    benchResult("MCPD buffers decoded into steady-sample histograms", "Mevents/s", best / 1e6, bestPlain / 1e6,
                ">= 0.8");
    return 0;
}
