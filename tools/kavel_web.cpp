// Shows the instrument in a browser: one page and a small JSON interface, fed by read
// requests to the controller daemon and by the scan tool's data files. It never sends
// the daemon a request that changes anything.
#include "tools/ProgramOptions.h"
#include "web/StatePublisher.h"
#include "web/WebServer.h"

#include <climits>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

const char* const PROGRAM = "kavel_web";
const char* const USAGE =
    "usage: kavel_web [--socket PATH] [--scan-dir DIR] [--port N] [--listen ADDRESS] [--page-dir DIR]\n"
    "  --socket PATH     the daemon's command socket (default /run/kavel/control.sock);\n"
    "                    \"none\" watches no daemon\n"
    "  --scan-dir DIR    the scan tool's working directory: the newest *.dat there is the\n"
    "                    scan followed (default none)\n"
    "  --port N          the HTTP port, 0 for any free one (default 8470)\n"
    "  --listen ADDRESS  the address to listen on (default 127.0.0.1, this computer only);\n"
    "                    any other lets other computers see the instrument, with a warning\n"
    "  --page-dir DIR    the page's files (default: share/kavel/web beside the program, else\n"
    "                    the source tree's web/page)\n"
    "  --help            this text\n"
    "Open http://127.0.0.1:8470/ in a browser. GET /api/state gives one JSON snapshot, GET\n"
    "/api/events the snapshots as server-sent events. The daemon is asked about once a\n"
    "second, with requests that only read (lists, positions, limits, move and count states,\n"
    "counts, presets); no request of the page changes the instrument.\n"
    "Exit status: 0 stopped by SIGINT or SIGTERM, 1 the port or the page cannot be had\n"
    "(named), 2 wrong usage.\n";
// Each text is passed to takeValue as what the option accepts, for the message when a value is
// refused.
const char* const PORT = "a TCP port, 0 to 65535";
const char* const ADDRESS = "a numeric IPv4 or IPv6 address of this computer, such as 127.0.0.1";
const char* const DIRECTORY = "a directory";
const char* const SOCKET = "the path of the daemon's socket, or none";

struct Settings {
    // "none" is stored as an empty path for the publisher.
    std::string socket = "/run/kavel/control.sock";
    std::string scanDir;
    long port = 8470;
    std::string address = "127.0.0.1";
    std::string pageDir;
    // argv[0], from which WebServer::findPageDir looks for the page's files beside the program.
    std::string program;
};

int parse(int argc, char** argv, Settings& s)
{
    s.program = argc > 0 ? argv[0] : PROGRAM;
    const auto take = [&s](const std::string& arg, bool hasValue, const std::string& value) {
        const auto option = [&](const char* accepts, const std::function<bool()>& taken) {
            return takeValue(PROGRAM, arg, hasValue, value, accepts, [&](const std::string&) { return taken(); });
        };
        if (arg == "--socket")
            return option(SOCKET, [&] {
                // The test is on the given value, not on s.socket, so "none" is accepted while an
                // empty value is refused.
                s.socket = value == "none" ? "" : value;
                return !value.empty();
            });
        if (arg == "--scan-dir")
            return option(DIRECTORY, [&] {
                s.scanDir = value;
                return !value.empty();
            });
        if (arg == "--port")
            return option(PORT, [&] { return parseInteger(value, 0, 65535, s.port); });
        if (arg == "--listen")
            return option(ADDRESS, [&] {
                s.address = value;
                return !value.empty();
            });
        if (arg == "--page-dir")
            return option(DIRECTORY, [&] {
                s.pageDir = value;
                return !value.empty();
            });
        return 0;
    };
    return takeArguments(argc, argv, PROGRAM, USAGE, take);
}

bool loopback(const std::string& address)
{
    return address.rfind("127.", 0) == 0 || address == "::1";
}

int run(const Settings& s)
{
    const std::string pageDir = s.pageDir.empty() ? WebServer::findPageDir(s.program) : s.pageDir;
    std::error_code error;
    // The error_code overload makes an unreadable path count as missing instead of throwing.
    if (pageDir.empty() || !std::filesystem::exists(std::filesystem::path(pageDir) / "index.html", error)) {
        std::cerr << "ERROR (kavel_web): the page's files are not there"
                  << (pageDir.empty() ? std::string(": give --page-dir") : ": no index.html in " + pageDir)
                  << std::endl;
        return 1;
    }
    // Only a warning: the scan directory may appear later.
    if (!s.scanDir.empty() && !std::filesystem::is_directory(s.scanDir, error))
        std::cerr << "WARNING (kavel_web): the scan directory " << s.scanDir
                  << " is not there yet; it is looked for again every second" << std::endl;

    // The signals go to one thread that waits for them; the server's threads never see them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    // Blocked before the publisher, server and waiter threads exist, so each inherits the mask;
    // sigwait in the waiter needs the signals blocked, and no other thread is ended by them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A write to a browser that has closed its connection then fails with an error instead of
    // ending the program.
    signal(SIGPIPE, SIG_IGN);

    StatePublisher publisher(s.socket, s.scanDir);
    WebServer server(publisher, pageDir);
    std::string cause;
    // A port that cannot be bound ends the run with status 1 before the publisher is started.
    if (!server.bind(s.address, static_cast<int>(s.port), cause)) {
        std::cerr << "ERROR (kavel_web): " << cause << std::endl;
        return 1;
    }
    if (!loopback(s.address))
        std::cerr << "WARNING (kavel_web): listening on " << s.address
                  << ": other computers can see the instrument's state" << std::endl;
    publisher.start();
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        server.stop();
    });
    const std::string host = s.address.find(':') != std::string::npos ? "[" + s.address + "]" : s.address;
    std::cout << "kavel_web ready on http://" << host << ':' << server.port() << "/ (page from " << pageDir << ")"
              << std::endl;
    server.serve();
    // serve ends only through stop, or a failed accept: the waiter is woken either way.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    // Stopped last, after the server and the waiter have ended.
    publisher.stop();
    std::cout << "kavel_web stopped" << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return runParsedProgram(argc, argv, parse, run);
}
