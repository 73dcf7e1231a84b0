/*
 * Serves the instrument's state and page over HTTP with httplib, refusing every method that could
 * change anything. The constructor sets socket options and the worker pool, then registers routes;
 * bind must succeed before serve. Event streams share the atomic stream count with their release
 * callback. stop ends the publisher's waits before the server, so that open streams can return.
 */
#include "web/WebServer.h"

#include "web/StatePublisher.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char* const READ_ONLY = "kavel_web only shows the instrument: it takes no orders\n";

// Why binding failed: httplib keeps the system's reason to itself, so a socket of our own
// tries the same address once more.
std::string bindFailure(const std::string& address, int port)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage); inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
               inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof(sockaddr_in6);
    } else {
        return "not a numeric IPv4 or IPv6 address";
    }
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::strerror(errno);
    const int yes = 1;
    // This probe uses the same SO_REUSEADDR as the server, so it binds under the same conditions.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Kept only if the probe binds after the server could not, such as when the port was freed in
    // between.
    std::string reason = "refused";
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0)
        reason = std::strerror(errno);
    close(fd);
    return reason;
}

} // namespace

WebServer::WebServer(StatePublisher& publisher, std::string pageDir)
    : publisher(publisher), pageDir(std::move(pageDir)), server(std::make_unique<httplib::Server>())
{
    // httplib's default lets a second program bind the same port and take half the
    // requests; only a port in TIME_WAIT may be taken again.
    server->set_socket_options([](int fd) {
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Each open event stream holds one worker thread, so 8 workers leave at least 4 free for other
    // requests while all 4 streams are open.
    server->new_task_queue = [] { return new httplib::ThreadPool(MAX_STREAMS + 4); };
    routes();
}

WebServer::~WebServer() = default;

void WebServer::routes()
{
    httplib::Server& s = *server;
    s.set_default_headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
    s.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(publisher.snapshot().second, "application/json");
    });
    s.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
        // The increment comes before the check, so two requests at once cannot both pass the
        // limit; the refused one undoes its own increment.
        if (++streams > MAX_STREAMS) {
            --streams;
            res.status = 503;
            res.set_content("too many event streams: poll /api/state\n", "text/plain");
            return;
        }
        // Shared so the version last sent survives from one provider call to the next; starting at
        // 0 means the first write sends any version above 0.
        auto seen = std::make_shared<std::uint64_t>(0);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, seen](std::size_t, httplib::DataSink& sink) {
                const auto [version, json] = publisher.waitForNewer(*seen, std::chrono::seconds(10));
                // stop() stops the publisher first so this returns false and ends the stream
                // instead of waiting another 10 s.
                if (publisher.stopping())
                    return false;
                std::string message;
                if (version > *seen) {
                    *seen = version;
                    message = "event: state\nid: " + std::to_string(version) + "\ndata: " + json + "\n\n";
                } else {
                    // An SSE comment line, sent when 10 s pass without a newer version; sink.write
                    // returns false once the client has gone, which ends the stream.
                    message = ": still here\n\n";
                }
                return sink.write(message.data(), message.size());
            },
            [this](bool) { --streams; });
    });
    // With no page directory only the API is served.
    if (!pageDir.empty())
        s.set_mount_point("/", pageDir);
    const auto refuse = [](const httplib::Request&, httplib::Response& res) {
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
        res.set_content(READ_ONLY, "text/plain");
    };
    s.Post(".*", refuse);
    s.Put(".*", refuse);
    s.Patch(".*", refuse);
    s.Delete(".*", refuse);
    s.Options(".*", refuse);
}

bool WebServer::bind(const std::string& address, int port, std::string& cause)
{
    // IPv6 gets brackets: "::1" with 8470 gives "[::1]:8470".
    const std::string where = (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
                              std::to_string(port);
    if (port == 0) {
        // Returns the port the system chose, or a negative number on failure.
        boundPort = server->bind_to_any_port(address);
        if (boundPort < 0) {
            cause = "cannot listen on " + where + ": " + bindFailure(address, 0);
            return false;
        }
        return true;
    }
    if (!server->bind_to_port(address, port)) {
        cause = "cannot listen on " + where + ": " + bindFailure(address, port);
        return false;
    }
    boundPort = port;
    return true;
}

bool WebServer::serve()
{
    return server->listen_after_bind();
}

void WebServer::stop()
{
    publisher.stop();
    server->stop();
}

std::string WebServer::findPageDir(const std::string& programPath)
{
    std::error_code error;
    // Follows the real executable even when started through a symlink; falls back to the given
    // path.
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error)
        program = programPath;
    // For example /usr/bin/kavel_web gives /usr/share/kavel/web.
    const fs::path installed = program.parent_path().parent_path() / "share" / "kavel" / "web";
    if (fs::exists(installed / "index.html", error))
        return installed.string();
#ifdef KAVEL_WEB_PAGE_DIR
    if (fs::exists(fs::path(KAVEL_WEB_PAGE_DIR) / "index.html", error))
        return KAVEL_WEB_PAGE_DIR;
#endif
    return "";
}
