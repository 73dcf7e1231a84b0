// The highest event rate at which four simulated MCPDs, each sending Ethernet-sized data
// buffers over loopback, lose no buffer to the system's receive thread (decoding into
// steady-sample histograms of 32 tubes) over a 10 s window; beside it the same figure for
// a bare receive loop that only counts the datagrams. Each figure by bisection over the
// total rate; once with the system's default socket receive buffer, once with the 4 MiB
// that the data server asks for.
//   mcpd_loopback_bench [--quick]   1 s windows and a coarser bisection
#include "bench/BenchResult.h"
#include "mesy/MesyCommand.h"
#include "mesy/ViveRERCWSteadySample.h"
#include "platform/Pause.h"
#include "sim/LoopbackUdp.h"
#include "sim/McpdModule.h"
#include "sim/McpdSyncBus.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::Pause;

constexpr int MODULES = 4;
constexpr double HIGHEST = 16e6; // events per second in total
constexpr double GOAL = 8e6;
constexpr int DEEP = 4 << 20; // bytes of socket receive buffer, the usual most the system allows

// The system's default socket receive buffer, in bytes.
int systemDefaultBuffer()
{
    int bytes = 212992;
    if (FILE* f = std::fopen("/proc/sys/net/core/rmem_default", "r")) {
        if (std::fscanf(f, "%d", &bytes) != 1)
            bytes = 212992;
        std::fclose(f);
    }
    return bytes;
}

// The data server with the receive buffer it asks for, or with the system's default.
class DataServer : public UDPServerTimeOut {
public:
    explicit DataServer(bool systemDefault) : UDPServerTimeOut(0, {}, {}, {}, 20)
    {
        if (systemDefault) {
            const int system = systemDefaultBuffer();
            setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &system, sizeof system);
        }
    }
};

struct Trial {
    bool clean = false;
    double eventsPerSecond = 0;
    std::uint64_t sent = 0, received = 0;
    std::uint64_t gapLines = 0; // "Missing data package" lines of the receive thread
};

// The receive thread's lines on the standard output are counted, not shown.
struct Discard : std::streambuf {
    int overflow(int c) override { return c; }
};

// Module 0 is the timing master; the others follow it over the bus.
struct Modules {
    Modules(double totalRate, std::uint16_t dataPort)
    {
        for (int i = 0; i < MODULES; ++i) {
            sim::McpdModule::Options options;
            options.id = static_cast<std::uint8_t>(i);
            options.master = i == 0;
            options.bus = &bus;
            options.dataPort = dataPort;
            options.stream.rate = totalRate / MODULES;
            options.stream.seed = static_cast<std::uint32_t>(i + 1);
            all.push_back(std::make_unique<sim::McpdModule>(options));
            if (!all.back()->open() || !all.back()->start())
                std::abort();
        }
    }
    // Start (1) or stop (2) on the master, as a command buffer would.
    void master(std::uint16_t cmd)
    {
        std::uint16_t w[11] = {10, 0x8000, 10, 0, cmd, 0, 0, 0, 0, 0, 0xFFFF};
        for (int i = 0; i < 9; ++i)
            w[9] ^= w[i];
        unsigned fault = 0;
        all[0]->serve(reinterpret_cast<const unsigned char*>(w), sizeof w, fault);
    }
    void count(Trial& t, std::chrono::duration<double> streamed) const
    {
        std::uint64_t neutrons = 0;
        for (const auto& m : all) {
            const auto c = m->streamCounts();
            t.sent += c.buffers;
            neutrons += c.neutrons;
            if (c.undelivered)
                t.clean = false;
        }
        t.eventsPerSecond = static_cast<double>(neutrons) / streamed.count();
    }

    sim::McpdSyncBus bus;
    std::vector<std::unique_ptr<sim::McpdModule>> all;
};

// Waits until the count stops growing: what is still in flight has arrived.
void drain(const std::function<std::uint64_t()>& count)
{
    std::uint64_t last = count();
    for (int still = 0; still < 4;) {
        Pause::sleep(50ms);
        const std::uint64_t now = count();
        still = now == last ? still + 1 : 0;
        last = now;
    }
}

Trial system(double rate, std::chrono::seconds window, int receiveBuffer, Mesy::ViveRERCWSteadySample& store)
{
    Modules modules(rate, 0);
    std::vector<std::string> ips(MODULES, "127.0.0.1");
    std::vector<int> ports, ids;
    for (int i = 0; i < MODULES; ++i) {
        ports.push_back(modules.all[i]->port());
        ids.push_back(i);
    }
    UDPClient client(0, "127.0.0.1", ips, ports, ids, 400);
    DataServer data(receiveBuffer != DEEP);
    std::vector<unsigned char> mcpds{0, 1, 2, 3}, mpsds{0, 1, 2, 3, 4, 5, 6, 7};
    Mesy::MesyCommand command(client, data, store, mcpds, mpsds, 0);
    // On a busy machine an answer may come after the client's time-out: try again.
    const auto retried = [](const std::function<bool()>& step) {
        for (int attempt = 0; attempt < 3; ++attempt)
            if (step())
                return true;
        return false;
    };
    for (int i = 0; i < MODULES; ++i)
        if (!retried([&] { return command.SetupModule(static_cast<unsigned char>(i)); })) {
            std::printf("module %d refused its set-up\n", i);
            return {};
        }
    const auto begun = std::chrono::steady_clock::now();
    if (!retried([&] { return command.MCPDDAQStart(); })) {
        std::printf("the acquisition did not start\n");
        return {};
    }
    Pause::sleep(window);
    modules.master(2);
    const auto streamed = std::chrono::steady_clock::now() - begun;
    const auto& decoder = command.GetDecoder();
    drain([&] { return decoder.buffers(); });
    command.MCPDDAQStop();
    Trial t;
    t.clean = true;
    modules.count(t, streamed);
    t.received = decoder.buffers();
    t.gapLines = decoder.gaps();
    t.clean = t.clean && t.received == t.sent && decoder.lostBuffers() == 0;
    return t;
}

// A socket and a thread that only counts what arrives.
Trial bareLoop(double rate, std::chrono::seconds window, int receiveBuffer)
{
    std::uint16_t port = 0;
    const int fd = sim::openLoopbackUdp(0, port);
    timeval limit{0, 20000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (receiveBuffer)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    std::atomic<bool> receiving{true};
    std::atomic<std::uint64_t> datagrams{0};
    std::thread counter([&] {
        std::vector<unsigned char> buffer(65508);
        while (receiving.load())
            if (recv(fd, buffer.data(), buffer.size(), 0) > 0)
                datagrams.store(datagrams.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    });
    Modules modules(rate, port);
    const auto begun = std::chrono::steady_clock::now();
    modules.master(1);
    Pause::sleep(window);
    modules.master(2);
    const auto streamed = std::chrono::steady_clock::now() - begun;
    drain([&] { return datagrams.load(); });
    receiving = false;
    counter.join();
    close(fd);
    Trial t;
    t.clean = true;
    modules.count(t, streamed);
    t.received = datagrams.load();
    t.clean = t.clean && t.received == t.sent;
    return t;
}

// The highest total rate that runs clean, by bisection; the delivered rate of that trial.
double highestClean(const char* who, const std::function<Trial(double)>& trial, int steps)
{
    double low = 0, high = HIGHEST, delivered = 0;
    auto report = [&](double rate, const Trial& t) {
        std::printf("%-9s %5.2f M events/s asked, %5.2f M delivered: %llu buffers sent, %llu received, %llu gap "
                    "lines%s\n",
                    who, rate / 1e6, t.eventsPerSecond / 1e6, static_cast<unsigned long long>(t.sent),
                    static_cast<unsigned long long>(t.received), static_cast<unsigned long long>(t.gapLines),
                    t.clean ? "" : "  LOSS");
        std::fflush(stdout);
    };
    const Trial top = trial(HIGHEST);
    report(HIGHEST, top);
    if (top.clean)
        return top.eventsPerSecond;
    for (int i = 0; i < steps; ++i) {
        const double rate = (low + high) / 2;
        const Trial t = trial(rate);
        report(rate, t);
        if (t.clean) {
            low = rate;
            delivered = t.eventsPerSecond;
        } else {
            high = rate;
        }
    }
    return delivered;
}

} // namespace

int main(int argc, char** argv)
{
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const std::chrono::seconds window = quick ? 1s : 10s;
    const int steps = quick ? 4 : 6;
    Discard discard;
    std::streambuf* shown = std::cout.rdbuf(&discard);

    Mesy::ViveRER::ActiveTable active(MODULES);
    for (auto& module : active)
        for (int t = 0; t < 8; ++t)
            module[0][t] = true; // the tubes of the built-in image
    const auto u = Mesy::PARAMETER_UNUSED;
    Mesy::ViveRERCWSteadySample store(active, Mesy::ViveRER::SourceTable(MODULES, {u, u, u, u}),
                                      Mesy::ViveRER::CellTable(MODULES),
                                      std::vector<std::array<int, 2>>(MODULES * 8, {0, 1023}), "");

    std::printf("4 simulated MCPDs, 1470-byte buffers (238 events), %lld s without a lost buffer\n",
                static_cast<long long>(window.count()));
    for (const int buffer : {0, DEEP}) {
        std::printf("socket receive buffer: %s\n", buffer ? "4 MiB" : "the system's default");
        const double ours = highestClean(
            "system", [&](double rate) { return system(rate, window, buffer, store); }, steps);
        const double reference = highestClean(
            "bare loop", [&](double rate) { return bareLoop(rate, window, buffer); }, steps);
        const std::string figure = std::string("MCPD loopback: events/s of 4 modules without loss for ") +
                                   (quick ? "1 s (quick)" : "10 s") +
                                   (buffer ? ", 4 MiB receive buffer" : ", default receive buffer");
        benchResult(figure.c_str(), "M events/s", ours / 1e6, reference / 1e6, ">= 8 M events/s in total");
        std::printf("goal %.0f M events/s in total: %s\n", GOAL / 1e6, ours >= GOAL * 0.99 ? "met" : "not met");
    }
    std::cout.rdbuf(shown);
    return 0;
}
