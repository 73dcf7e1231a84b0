#pragma once

#include <atomic>
#include <memory>
#include <string>

class StatePublisher;
namespace httplib {
class Server;
}

// The page and its JSON interface over HTTP: GET /api/state one snapshot, GET /api/events
// the snapshots as server-sent events, the page's files from its directory. Nothing a
// request asks changes the instrument: every method but GET and HEAD is refused.
class WebServer {
public:
    // Event streams held at once; more readers are told to poll /api/state.
    static constexpr int MAX_STREAMS = 4;

    WebServer(StatePublisher& publisher, std::string pageDir);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds to the address and port (0: any free one); false with the cause in the system's
    // words ("cannot listen on 127.0.0.1:8470: Address already in use").
    bool bind(const std::string& address, int port, std::string& cause);
    int port() const { return boundPort; }
    // Serves until stop.
    bool serve();
    // From any thread: ends serve and the event streams.
    void stop();

    // The page's directory: the installed one beside the program, else the source tree's.
    static std::string findPageDir(const std::string& programPath);

private:
    void routes();

    StatePublisher& publisher;
    std::string pageDir;
    std::unique_ptr<httplib::Server> server;
    std::atomic<int> streams{0};
    int boundPort = -1;
};
