// CAMAC commands per second through ParallelCamac on the simulated port backend, beside
// the same commands as bare calls into the card model (the same port accesses, without
// the driver and the port routing), in one run: the ratio (bare time / driver time) is
// what the driver and the routing leave of the card's own speed.
// Also shows that a command allocates nothing and makes no system call: a child process
// runs commands under strict seccomp, where any call but read, write and exit kills it.
#include "bench/BenchResult.h"
#include "camac/ParallelCamac.h"
#include "platform/PortIO.h"
#include "sim/CrateModel.h"
#include "sim/ParallelCardModel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <linux/seccomp.h>
#include <new>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
std::atomic<long> allocations{0};
} // namespace

void* operator new(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

// The machine is shared: batches of the two sides alternate, each timed by the thread's
// own CPU clock, so that both see the same load; a round's ratio is the ratio of its sums.
constexpr int ROUNDS = 21;
constexpr int PAIRS = 25;   // batch pairs per round
constexpr int BATCH = 4096; // commands per batch: reading the CPU clock is a system call
constexpr unsigned STATION = 5;
constexpr std::uint32_t PORT = 0x300;
constexpr long SECCOMP_COMMANDS = 100000;

class Register : public sim::CamacModule {
public:
    sim::CamacAnswer command(unsigned, unsigned f, std::uint32_t data) override
    {
        if (f >= 16 && f <= 23)
            value = data;
        return {true, true, value};
    }

private:
    std::uint32_t value = 0;
};

void fail(const char* what)
{
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
}

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class Command> double batch(Command& command)
{
    const double begin = cpuSeconds();
    for (int i = 0; i < BATCH; ++i)
        if (!command())
            fail("command");
    return cpuSeconds() - begin;
}

struct Round {
    double bare = 0, driver = 0; // CPU seconds for PAIRS * BATCH commands each
};

template <class Bare, class Driver> Round round(Bare& bare, Driver& driver)
{
    Round r;
    for (int i = 0; i < PAIRS; ++i) {
        r.bare += batch(bare);
        r.driver += batch(driver);
    }
    return r;
}

// The port accesses of one command, straight into the card.
bool bareWrite(sim::ParallelCardModel& card, std::uint32_t data)
{
    card.outb(2, static_cast<std::uint8_t>(data));
    card.outb(3, static_cast<std::uint8_t>(data >> 8));
    card.outb(4, static_cast<std::uint8_t>(data >> 16));
    card.outb(5, STATION);
    card.outb(6, 0);
    card.outb(7, 16);
    return (card.inb(8) & 0x90) == 0x90;
}

bool bareRead(sim::ParallelCardModel& card, std::uint32_t& data)
{
    card.outb(5, STATION);
    card.outb(6, 0);
    card.outb(7, 0);
    const bool ok = (card.inb(8) & 0x90) == 0x90;
    data = card.inb(9) | std::uint32_t{card.inb(10)} << 8 | std::uint32_t{card.inb(11)} << 16;
    return ok;
}

// Commands in a child under strict seccomp; true when it lived to report them.
bool commandsWithoutSystemCalls(ParallelCamac& camac)
{
    int result[2];
    if (pipe(result) != 0)
        return false;
    const pid_t pid = fork();
    if (pid == 0) {
        close(result[0]);
        if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0)
            syscall(SYS_exit, 2);
        long done = 0;
        unsigned int data = 0;
        for (long i = 0; i < SECCOMP_COMMANDS; ++i)
            if (camac.setData(0, 16, STATION, static_cast<unsigned int>(i) & 0xFFFFFF, 3) &&
                camac.getData(0, 0, STATION, data, 3) && data == (static_cast<unsigned int>(i) & 0xFFFFFF))
                done += 2;
        (void)!write(result[1], &done, sizeof done);
        syscall(SYS_exit, 0);
    }
    close(result[1]);
    long done = 0;
    const bool reported = read(result[0], &done, sizeof done) == sizeof done;
    close(result[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return reported && WIFEXITED(status) && WEXITSTATUS(status) == 0 && done == 2 * SECCOMP_COMMANDS;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main()
{
    platform::PortIO::use(platform::PortIO::Backend::Simulated);
    sim::CrateModel crate(1);
    crate.insert(STATION, std::make_shared<Register>());
    sim::ParallelCardModel card(crate);
    if (!platform::PortIO::attach(PORT, sim::ParallelCardModel::PORTS, card))
        fail("attach");
    ParallelCamac camac("bench", 1, PORT);
    if (!camac.Reset() || !camac.SetResetInhibit(true))
        fail("Reset");

    unsigned int value = 0, data = 0;
    std::uint32_t bareData = 0;
    auto bareWrites = [&] { return bareWrite(card, ++value & 0xFFFFFF); };
    auto bareReads = [&] { return bareRead(card, bareData); };
    auto writes = [&] { return camac.setData(0, 16, STATION, ++value & 0xFFFFFF, 3); };
    auto reads = [&] { return camac.getData(0, 0, STATION, data, 3); };

    std::vector<double> writeRatios, readRatios;
    double bestBareWrites = 0, bestWrites = 0, bestBareReads = 0, bestReads = 0;
    long allocated = 0;
    constexpr double COMMANDS = double{PAIRS} * BATCH;
    for (int i = 0; i < ROUNDS; ++i) {
        const long before = allocations.load();
        const Round w = round(bareWrites, writes);
        const Round r = round(bareReads, reads);
        allocated += allocations.load() - before;
        writeRatios.push_back(w.bare / w.driver);
        readRatios.push_back(r.bare / r.driver);
        bestBareWrites = std::max(bestBareWrites, COMMANDS / w.bare);
        bestWrites = std::max(bestWrites, COMMANDS / w.driver);
        bestBareReads = std::max(bestBareReads, COMMANDS / r.bare);
        bestReads = std::max(bestReads, COMMANDS / r.driver);
    }
    const bool noSystemCalls = commandsWithoutSystemCalls(camac);
    if (platform::PortIO::ungrantedAccesses() != 0)
        fail("port grant");

    std::printf("%d rounds of %d alternating batch pairs of %d commands, thread CPU time:\n", ROUNDS, PAIRS, BATCH);
    std::printf("bare card writes/s:          %.0f (best round)\n", bestBareWrites);
    std::printf("ParallelCamac writes/s:      %.0f (best round); median ratio %.2f\n", bestWrites, median(writeRatios));
    std::printf("bare card reads/s:           %.0f (best round)\n", bestBareReads);
    std::printf("ParallelCamac reads/s:       %.0f (best round); median ratio %.2f\n", bestReads, median(readRatios));
    std::printf("allocations in the driver's rounds: %ld\n", allocated);
    std::printf("%ld commands under strict seccomp (no system call allowed): %s\n", 2 * SECCOMP_COMMANDS,
                noSystemCalls ? "passed" : "FAILED");
    benchResult("ParallelCamac writes, simulated ports", "/s", bestWrites, bestBareWrites,
                "> 0.8 (bare calls into the card model)");
    benchResult("ParallelCamac reads, simulated ports", "/s", bestReads, bestBareReads,
                "> 0.8 (bare calls into the card model)");
    return noSystemCalls && allocated == 0 ? 0 : 1;
}
