// CAMAC commands per second through SerialCamac over a pty against the simulated
// serial crate controller, beside bare 16-byte round trips over a pty pair: the
// ratio shows what the driver and the peer cost on top of the line itself.
#include "bench/BenchResult.h"
#include "camac/SerialCamac.h"
#include "sim/CrateModel.h"
#include "sim/SerialCrateServer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Short rounds, alternating, best of each: the machine may be busy with other work.
constexpr std::chrono::milliseconds ROUND{100};
constexpr int ROUNDS = 25;
constexpr unsigned STATION = 5;

// Functions 16 to 23 store the data word; every command answers with the stored value, so a read
// after a write returns what was written.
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

// Reads exactly n bytes from a non-blocking descriptor, waiting as needed.
bool readFully(int fd, unsigned char* buf, int n)
{
    int got = 0;
    // Partial reads accumulate in buf. Each wait lasts at most 1000 ms; a timeout, a poll error,
    // end of file (r == 0) or any error but EAGAIN ends it with false, while EAGAIN goes back to
    // poll.
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            return false;
        const ssize_t r = ::read(fd, buf + got, static_cast<size_t>(n - got));
        if (r > 0)
            got += static_cast<int>(r);
        else if (r == 0 || errno != EAGAIN)
            return false;
    }
    return true;
}

// Repeats the command until ROUND has passed and divides by the time actually elapsed, the last
// command's overrun included: 5000 commands in 0.1004 s give about 49800 per second.
template <class Command> double perSecond(Command& command)
{
    long count = 0;
    const auto begin = Clock::now();
    auto now = begin;
    while (now - begin < ROUND) {
        if (!command()) {
            std::fprintf(stderr, "command failed\n");
            std::exit(1);
        }
        ++count;
        now = Clock::now();
    }
    return count / std::chrono::duration<double>(now - begin).count();
}

// A pty pair whose master side sends back every 16 bytes it gets.
class BareEcho {
public:
    // The master side is non-blocking, so the echo thread's reads go through readFully's poll; any
    // failure in getting the pty pair ends the process.
    BareEcho()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        char name[128];
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0)
            std::exit(1);
        slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios raw{};
        tcgetattr(slave, &raw);
        // Raw mode turns off line editing, echo and character translation on the slave, so 16
        // bytes pass unchanged and are readable without a line end.
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        echo = std::thread([this] {
            unsigned char frame[16];
            // Echoes only complete 16-byte frames; after a timed-out wait the loop checks running
            // again.
            while (running) {
                if (readFully(master, frame, 16))
                    (void)!::write(master, frame, 16);
            }
        });
    }
    ~BareEcho()
    {
        // running is cleared before the wake-up frame is written, so the thread finds it false as
        // soon as that frame lets its read finish; without the frame, join could wait up to
        // readFully's one-second poll.
        running = false;
        (void)!::write(slave, FRAME, 16); // wakes the echo thread
        echo.join();
        ::close(slave);
        ::close(master);
    }
    // A short write counts as failure; success needs all 16 bytes back within readFully's waits.
    bool roundTrip()
    {
        unsigned char back[16];
        return ::write(slave, FRAME, 16) == 16 && readFully(slave, back, 16);
    }

private:
    static constexpr unsigned char FRAME[16] = {0x01, 0x00, 0x21, 0x3E, 0x1E, 0x3F, 0x3F, 0x3F,
                                                0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x60, 0x60, 0x60};
    int master = -1, slave = -1;
    // Atomic because the echo thread reads it while the destructor clears it.
    std::atomic<bool> running{true};
    std::thread echo;
};

} // namespace

int main()
{
    BareEcho bareEcho;
    sim::CrateModel crate(1);
    crate.insert(STATION, std::make_shared<Register>());
    sim::SerialCrateServer server(crate);
    if (!server.open() || !server.start())
        return 1;
    // The driver runs on the simulated controller's slave side with the line settings 576000, 8,
    // 'N', 1.
    SerialCamac camac(server.slaveName(), 1, "bench", 0.5, 576000, 8, 'N', 1);

    unsigned int value = 0;
    auto bare = [&] { return bareEcho.roundTrip(); };
    // Values wrap within 24 bits; F16 writes the register at subaddress 0, and mask 3 needs both X
    // and Q in the status.
    auto write = [&] { return camac.setData(0, 16, STATION, ++value & 0xFFFFFF, 3); };
    auto read = [&] {
        unsigned int data = 0;
        return camac.getData(0, 0, STATION, data, 3);
    };
    double bestBare = 0, bestReads = 0, bestWrites = 0;
    std::vector<double> readRatios, writeRatios;
    for (int round = 0; round < ROUNDS; ++round) {
        // The three rates of a round are measured back to back, so each round's ratios compare
        // neighbouring measurements.
        const double b = perSecond(bare), r = perSecond(read), w = perSecond(write);
        bestBare = std::max(bestBare, b);
        bestReads = std::max(bestReads, r);
        bestWrites = std::max(bestWrites, w);
        readRatios.push_back(r / b);
        writeRatios.push_back(w / b);
    }
    // Takes the vector by value; with 25 rounds it returns the sorted element at index 12.
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("best of %d rounds of %lld ms each:\n", ROUNDS, static_cast<long long>(ROUND.count()));
    std::printf("bare 16-byte round trips/s: %.0f\n", bestBare);
    // The ratio of the bests may pair different rounds; the median of the per-round ratios gives
    // the figure from matched rounds.
    std::printf("CAMAC reads/s:              %.0f  (ratio %.2f; median of the rounds' ratios %.2f)\n", bestReads,
                bestReads / bestBare, median(readRatios));
    std::printf("CAMAC writes/s:             %.0f  (ratio %.2f; median of the rounds' ratios %.2f)\n", bestWrites,
                bestWrites / bestBare, median(writeRatios));
    benchResult("serial CAMAC reads, pty to the crate peer", "/s", bestReads, bestBare, ">= 0.7 (bare round trips)");
    benchResult("serial CAMAC writes, pty to the crate peer", "/s", bestWrites, bestBare, ">= 0.7 (bare round trips)");
    return 0;
}
