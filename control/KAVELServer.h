#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <sys/types.h>

class KAVELControl;

// Makes the command interpreter reachable from other programs on this computer: a
// UNIX-domain stream socket, one connection at a time, one request line and one reply
// line per connection. A request of one character and "CLOSE" ends the server.
class KAVELServer {
public:
    // The path field of a UNIX-domain socket address holds 108 bytes with the final zero.
    static constexpr std::size_t MAX_PATH = 107;
    // A request this long without a line feed is no request of this protocol.
    static constexpr std::size_t MAX_REQUEST = 4096;
    // Owner and group: the instrument's group may operate it, nobody else.
    static constexpr mode_t DEFAULT_MODE = 0660;
    static constexpr std::chrono::milliseconds DEFAULT_CLIENT_TIMEOUT{10000};

    explicit KAVELServer(std::string path, std::int32_t queue = 5);
    ~KAVELServer();
    KAVELServer(const KAVELServer&) = delete;
    KAVELServer& operator=(const KAVELServer&) = delete;

    // The listening descriptor; -1 when no socket can be created, -2 when the path is
    // refused or binding fails, -3 when listening fails.
    int initsocket(const std::string& path, std::int32_t queue);
    // Serves until a close request, a read error, a failed accept or requestStop. 1 when
    // the loop ended normally or the server was already closing, 0 after a read error.
    int accept_and_close_loop(int listening, KAVELControl& control);
    // 1 when the request was answered (a close request too) or the client was dropped,
    // 0 after a read error.
    int handle_client(int connection, KAVELControl& control);
    // Sets up socketPath, serves, closes the listening socket; false when the socket
    // could not be set up.
    bool Run(KAVELControl& control);

    void setSocketMode(mode_t mode) { socketMode = mode; }
    // A client silent this long is dropped; the server goes on.
    void setClientTimeout(std::chrono::milliseconds timeout) { clientTimeout = timeout; }

    // Told of each request answered and its reply (without the line feed).
    void setExchangeObserver(std::function<void(const std::string&, const std::string&)> observer)
    {
        exchanged = std::move(observer);
    }

    // Ends the serving loop at the next wait, also a later one. Safe in a signal handler.
    void requestStop();
    bool stopRequested() const { return stopping.load(); }

    // Removes the socket file of the last set-up, unless something else took its place.
    bool removeSocketFile();

    std::string socketPath;
    std::int32_t backlog;
    bool closing = false;

private:
    enum class Wait { Ready, TimedOut, Stopped, Failed };
    Wait waitFor(int fd, int timeoutMs);
    // Frees the path for binding: removes a socket nobody listens at, refuses anything else.
    bool freePath(const std::string& path);

    std::function<void(const std::string&, const std::string&)> exchanged;
    mode_t socketMode = DEFAULT_MODE;
    std::chrono::milliseconds clientTimeout = DEFAULT_CLIENT_TIMEOUT;
    std::atomic<bool> stopping{false};
    // Self-pipe: requestStop writes a byte that wakes the waits of the serving thread.
    int wakeRead = -1;
    int wakeWrite = -1;
    std::string boundPath;
    // Inode numbers are reused at once; the change time tells a successor's socket apart.
    dev_t boundDevice = 0;
    ino_t boundInode = 0;
    timespec boundChange{};
};
