// Modbus transactions per second through our master against the simulated KD48P
// regulator at 19200 baud, 8E1, with the line time emulated, beside the line-time limit
// of the same frames: 11 bits per character and a 3.5-character gap before each frame.
#include "bench/BenchResult.h"
#include "camac/Serial.h"
#include "sim/KD48PModel.h"
#include "sim/KD48PServer.h"
#include "thermo/Modbus.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int BAUD = 19200;
constexpr double BITS_PER_CHARACTER = 11.0;
constexpr double GAP_CHARACTERS = 3.5;
constexpr int ROUNDS = 7;
constexpr int PER_ROUND = 40;

// For the 8+7 bytes of a one-register read: 15 + 7 gap characters = 22 characters of 11 bits, 242
// bits, so 19200 / 242 ≈ 79.3 transactions per second; a write of 8+8 bytes gives 253 bits, about
// 75.9 per second.
double lineLimit(int requestBytes, int replyBytes)
{
    const double characters = requestBytes + replyBytes + 2 * GAP_CHARACTERS;
    return BAUD / (characters * BITS_PER_CHARACTER);
}

// Times PER_ROUND back-to-back transactions on the steady clock. A failed transaction ends the
// process with status 1, so a rate is never taken from a partial round.
template <class Transaction> double perSecond(Transaction& transaction)
{
    const auto begin = Clock::now();
    for (int i = 0; i < PER_ROUND; ++i) {
        if (!transaction()) {
            std::fprintf(stderr, "transaction failed\n");
            std::exit(1);
        }
    }
    return PER_ROUND / std::chrono::duration<double>(Clock::now() - begin).count();
}

// Takes the rates by value, so sorting leaves the caller's vector alone. best is the largest rate;
// with ROUNDS 7 the median is index 3, the middle round.
void report(const char* what, const char* figure, std::vector<double> rates, double limit)
{
    std::sort(rates.begin(), rates.end());
    const double best = rates.back(), median = rates[rates.size() / 2];
    std::printf("%-28s %6.1f/s  line-time limit %6.1f/s  ratio %.3f (median of the rounds %.3f)\n", what, best, limit,
                best / limit, median / limit);
    benchResult(figure, "/s", best, limit, ">= 0.9 (line-time limit)");
}

} // namespace

int main()
{
    sim::KD48PModel model;
    sim::KD48PServer::Options options;
    options.lineTime = true;
    options.realTime = false;
    sim::KD48PServer server(model, options);
    Serial line;
    // Short-circuit order: the line is opened only once the server has opened and started, on its
    // slave side at BAUD with 8 data bits, even parity and 1 stop bit. Any failure exits with 1.
    if (!server.open() || !server.start() || !line.Open(server.slaveName(), BAUD, 8, 'E', 1, true, false, false))
        return 1;
    line.setTimeout(0.5);
    Modbus master(line);

    std::uint16_t value = 0;
    // read stores register 128 of slave 1 in value, so the next writes continue from that content:
    // they send 20 to 119, cycling through value++ % 100, to register 256.
    auto read = [&] { return master.getValue(1, 128, 1, &value, true); };
    auto write = [&] { return master.setValue(1, 256, static_cast<std::uint16_t>(20 + value++ % 100)); };
    read(); // the line settles
    std::vector<double> reads, writes;
    // Each round measures a read batch and then a write batch.
    for (int round = 0; round < ROUNDS; ++round) {
        reads.push_back(perSecond(read));
        writes.push_back(perSecond(write));
    }
    std::printf("best of %d rounds of %d transactions, %d baud 8E1:\n", ROUNDS, PER_ROUND, BAUD);
    report("read one register (8+7 B):", "Modbus reads of one register, 19200 baud 8E1", reads, lineLimit(8, 7));
    report("write one register (8+8 B):", "Modbus writes of one register, 19200 baud 8E1", writes, lineLimit(8, 8));
    return 0;
}
