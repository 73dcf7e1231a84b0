// Decoding a 2048-channel spectrum reply of the analyser card, in ns per channel, beside
// a plain loop that combines the same word pairs into the same destination.
#include "bench/BenchResult.h"
#include "mca/TrumpPCI.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned CHANNELS = 2048;
constexpr int REPEATS = 2000;
// Short rounds, alternating, best of each: the machine may be busy with other work.
constexpr int ROUNDS = 41;

// The header text "SPECTRUM 16384\r%000000", then the status checksum and "\n", is packed two
// characters per word, low byte first, into HEADER_WORDS zeroed words. Each channel then adds its
// low and high 16 bits: channel 1's value 0x9E3779B1 gives 0x79B1, then 0x9E37.
std::vector<unsigned> spectrumReply()
{
    std::string text = "SPECTRUM " + std::to_string(CHANNELS * 8) + "\r";
    const std::string status = "%000000";
    unsigned sum = 0;
    for (unsigned char c : status)
        sum += c;
    char digits[8];
    // Sum of the status characters modulo 256 as three digits: 37 + 6 * 48 = 325, and 325 % 256 =
    // 69 gives "069".
    std::snprintf(digits, sizeof digits, "%03u", sum % 256);
    text += status + digits + "\n";
    std::vector<unsigned> words(TrumpPCI::HEADER_WORDS, 0);
    // The 26 header characters fill 13 words, so HEADER_WORDS must be at least 13.
    for (std::size_t i = 0; i < text.size(); ++i)
        words[i / 2] |= static_cast<unsigned>(static_cast<unsigned char>(text[i])) << (8 * (i % 2));
    for (unsigned ch = 0; ch < CHANNELS; ++ch) {
        const unsigned value = ch * 2654435761u;
        words.push_back(value & 0xFFFF);
        words.push_back(value >> 16);
    }
    return words;
}

// Keeps the compiler from dropping the work.
void consume(const unsigned* data)
{
    // The memory clobber makes the compiler assume the array behind data is read here, so the
    // stores into it cannot be dropped.
    asm volatile("" : : "r"(data) : "memory");
}

__attribute__((noinline)) void plainLoop(const unsigned* reply, unsigned* data)
{
    const unsigned* words = reply + TrumpPCI::HEADER_WORDS;
    // Same combination as the decoder is checked against: low word plus 65536 times high word.
    for (unsigned j = 0; j < CHANNELS; ++j)
        data[j] = words[2 * j] + 65536u * words[2 * j + 1];
}

template <class Work> double nsPerChannel(Work work)
{
    const auto begin = Clock::now();
    for (int i = 0; i < REPEATS; ++i)
        work();
    const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
    // Each measurement covers 2000 × 2048 = 4,096,000 channels.
    return elapsed / (static_cast<double>(REPEATS) * CHANNELS);
}

} // namespace

int main()
{
    const auto reply = spectrumReply();
    std::vector<unsigned> decoded(CHANNELS), plain(CHANNELS);
    auto decode = [&] {
        // The call gets nullptr in place of its third argument; any nonzero return aborts the
        // benchmark.
        if (TrumpPCI::process_answer(reply.data(), reply.size(), nullptr, decoded.data(), CHANNELS) != 0)
            std::abort();
        consume(decoded.data());
    };
    auto reference = [&] {
        plainLoop(reply.data(), plain.data());
        consume(plain.data());
    };
    // One untimed run of each, then a comparison, so only decodes that match the reference are
    // timed.
    decode();
    reference();
    if (decoded != plain) {
        std::fprintf(stderr, "the decoded spectrum differs from the plain loop's\n");
        return 1;
    }
    std::vector<double> ours, theirs, ratios;
    for (int round = 0; round < ROUNDS; ++round) {
        ours.push_back(nsPerChannel(decode));
        theirs.push_back(nsPerChannel(reference));
        ratios.push_back(ours.back() / theirs.back());
    }
    const double bestOurs = *std::min_element(ours.begin(), ours.end());
    const double bestTheirs = *std::min_element(theirs.begin(), theirs.end());
    // Sorted for the median, index 20 of 41.
    std::sort(ratios.begin(), ratios.end());
    std::printf("2048-channel spectrum reply, best of %d rounds of %d decodes:\n", ROUNDS, REPEATS);
    std::printf("process_answer:  %.3f ns/channel\n", bestOurs);
    std::printf("plain word-pair loop: %.3f ns/channel\n", bestTheirs);
    std::printf("ratio %.2f (median of the rounds' ratios %.2f; goal within 1.5)\n", bestOurs / bestTheirs,
                ratios[ratios.size() / 2]);
    benchResult("2048-channel spectrum decode, ns per channel", "ns", bestOurs, bestTheirs,
                "<= 1.5 (plain word-pair loop)");
    return 0;
}
