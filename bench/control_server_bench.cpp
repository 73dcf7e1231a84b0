// Requests per second through the controller's command socket: 10,000 requests from
// several client processes, one connection each, every reply checked, beside a bare
// UNIX-socket server that answers one line per connection, in the same run.
#include "bench/BenchResult.h"
#include "control/KAVELControl.h"
#include "control/KAVELServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int CLIENTS = 4;
constexpr int REQUESTS = 10000;
constexpr int ROUNDS = 7;
// A client gives up after this long, so that a stalled server cannot hang the run.
constexpr auto CLIENT_LIMIT = std::chrono::seconds(60);

struct Exchange {
    const char* request;
    const char* reply;
};
// Replies of a controller with nothing configured.
const Exchange EXCHANGES[] = {
    {"klist\n", "1 0 \n"}, {"mias\n", "1 0\n"}, {"clist\n", "1 0 \n"}, {"mlist\n", "1 0 \n"}, {"nonsense\n", "0\n"},
};
constexpr int KINDS = sizeof EXCHANGES / sizeof EXCHANGES[0];

sockaddr_un addressOf(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
}

std::string ask(const sockaddr_un& address, const char* request)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string reply;
    if (fd < 0)
        return reply;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, request, std::strlen(request), MSG_NOSIGNAL) > 0) {
        char buffer[64];
        ssize_t got;
        while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0)
            reply.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return reply;
}

// The client processes wait for the go byte, send their share of the requests, and
// leave the number of right replies as their exit status: 0 means all of them.
std::vector<pid_t> forkClients(const std::string& path, bool echo, int goPipe)
{
    std::vector<pid_t> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        const pid_t pid = fork();
        if (pid == 0) {
            char go;
            if (read(goPipe, &go, 1) != 1)
                _exit(2);
            const sockaddr_un address = addressOf(path);
            const auto end = Clock::now() + CLIENT_LIMIT;
            int wrong = 0;
            for (int i = c; i < REQUESTS && Clock::now() < end; i += CLIENTS) {
                const Exchange& e = EXCHANGES[i % KINDS];
                if (ask(address, e.request) != (echo ? e.request : e.reply))
                    ++wrong;
            }
            _exit(Clock::now() < end && wrong == 0 ? 0 : 1);
        }
        clients.push_back(pid);
    }
    return clients;
}

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Requests per second, or 0 when a reply was wrong; serverCpu receives the serving
// thread's processor time per request, a figure that other load on the machine hardly moves.
double round(const std::string& path, bool echo, const std::function<void()>& serve, const std::function<void()>& end,
             double& serverCpu)
{
    int go[2];
    if (pipe(go) != 0)
        return 0;
    const std::vector<pid_t> clients = forkClients(path, echo, go[0]);
    std::thread server([&] {
        const double start = threadCpuSeconds();
        serve();
        serverCpu = (threadCpuSeconds() - start) / REQUESTS;
    });
    const auto begin = Clock::now();
    const char bytes[CLIENTS] = {};
    [[maybe_unused]] const ssize_t written = write(go[1], bytes, CLIENTS);
    bool right = true;
    for (pid_t pid : clients) {
        int status = 0;
        waitpid(pid, &status, 0);
        right = right && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    end();
    server.join();
    close(go[0]);
    close(go[1]);
    return right ? REQUESTS / seconds : 0;
}

// The reference: one read of the line, the line written back, the connection closed.
void bareServer(int listening, const std::atomic<bool>& stop)
{
    while (!stop) {
        const int fd = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        char buffer[4096];
        std::size_t have = 0;
        ssize_t got;
        while (have < sizeof buffer && (got = recv(fd, buffer + have, sizeof buffer - have, 0)) > 0) {
            have += static_cast<std::size_t>(got);
            if (std::memchr(buffer, '\n', have))
                break;
        }
        send(fd, buffer, have, MSG_NOSIGNAL);
        close(fd);
    }
}

} // namespace

int main()
{
    char dir[] = "/tmp/kavel_bench_XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string oursPath = std::string(dir) + "/control.sock";
    const std::string barePath = std::string(dir) + "/bare.sock";

    KAVELControl control;
    KAVELServer server(oursPath, 64);
    std::vector<double> ours, bare, oursCpu, bareCpu;
    for (int r = 0; r < ROUNDS; ++r) {
        const int listening = server.initsocket(oursPath, 64);
        if (listening < 0)
            return 1;
        ours.push_back(round(
            oursPath, false, [&] { server.accept_and_close_loop(listening, control); },
            [&] { ask(addressOf(oursPath), " CLOSE\n"); }, oursCpu.emplace_back()));
        close(listening);

        unlink(barePath.c_str());
        const int bareListening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = addressOf(barePath);
        if (bind(bareListening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(bareListening, 64) != 0)
            return 1;
        std::atomic<bool> stop{false};
        bare.push_back(round(
            barePath, true, [&] { bareServer(bareListening, stop); },
            [&] {
                stop = true;
                ask(address, "\n");
            },
            bareCpu.emplace_back()));
        close(bareListening);
        std::printf("round %d: command socket %.0f requests/s (%.1f us server time each), bare server %.0f "
                    "requests/s (%.1f us)\n",
                    r + 1, ours.back(), oursCpu.back() * 1e6, bare.back(), bareCpu.back() * 1e6);
    }
    unlink(oursPath.c_str());
    unlink(barePath.c_str());
    rmdir(dir);
    if (std::find(ours.begin(), ours.end(), 0.0) != ours.end() ||
        std::find(bare.begin(), bare.end(), 0.0) != bare.end()) {
        std::fprintf(stderr, "a reply was wrong or missing\n");
        return 1;
    }
    const double bestOurs = *std::max_element(ours.begin(), ours.end());
    const double bestBare = *std::max_element(bare.begin(), bare.end());
    std::printf("%d requests from %d client processes, %d rounds, best of each\n", REQUESTS, CLIENTS, ROUNDS);
    benchResult("command socket requests, one per connection", "/s", bestOurs, bestBare, ">= 0.7 (bare server)");
    return 0;
}
