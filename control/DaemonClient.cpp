/*
 * Sends one request line over a UNIX stream socket and collects the reply until the daemon closes
 * its end. The send and receive waits share one deadline, so the timeout bounds the whole
 * exchange. Descriptor closes the socket on every return path. waitFor turns the time left into a
 * poll wait and retries after EINTR. ask checks the path length, connects, sends in non-blocking
 * pieces, and then appends received chunks until end of stream; an empty reply counts as a
 * failure.
 */
#include "control/DaemonClient.h"

#include "control/KAVELServer.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Closes the descriptor at the end of the exchange, whichever way it ends.
struct Descriptor {
    int fd;
    ~Descriptor()
    {
        // A failed socket() leaves -1 here, which must not be closed.
        if (fd >= 0)
            close(fd);
    }
};

using Clock = std::chrono::steady_clock;

// Waits for the descriptor until the deadline; false with errno ETIMEDOUT when it passed.
bool waitFor(int fd, short events, bool limited, Clock::time_point deadline)
{
    for (;;) {
        // -1 makes poll wait without limit, which is used when the client has no timeout.
        int wait = -1;
        if (limited) {
            // Rounding up keeps a remainder under a millisecond as a 1 ms wait: 0.4 ms left gives
            // 1, where truncating would give 0 and report a timeout early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return false;
            }
            wait = static_cast<int>(left);
        }
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready > 0)
            return true;
        // An interrupted poll goes round again and recomputes the time left from the same
        // deadline.
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

} // namespace

DaemonClient::DaemonClient(std::string path, std::chrono::milliseconds timeout)
    : socketPath(std::move(path)), timeout(timeout)
{
}

bool DaemonClient::ask(const std::string& request, std::string& reply, std::string& cause) const
{
    reply.clear();
    // The path is copied into the zero-initialised sockaddr_un below; this check bounds it to
    // KAVELServer::MAX_PATH bytes before the copy.
    if (socketPath.empty() || socketPath.size() > KAVELServer::MAX_PATH) {
        cause = "cannot connect to " + socketPath + ": the socket path must have 1 to " +
                std::to_string(KAVELServer::MAX_PATH) + " bytes";
        return false;
    }
    // A zero or negative timeout means no limit; the deadline is still computed but waitFor
    // ignores it.
    const bool limited = timeout.count() > 0;
    const Clock::time_point deadline = Clock::now() + timeout;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, socketPath.size());
    Descriptor socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    // A UNIX socket connects at once or fails at once: a daemon that does not accept still
    // takes the connection into its queue.
    if (socket.fd < 0 || connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        cause = "cannot connect to " + socketPath + ": " + std::strerror(errno);
        return false;
    }
    const std::string line = request + '\n';
    std::size_t sent = 0;
    while (sent < line.size()) {
        if (!waitFor(socket.fd, POLLOUT, limited, deadline)) {
            cause = "cannot send to " + socketPath + ": " + std::strerror(errno);
            return false;
        }
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. MSG_DONTWAIT
        // keeps a full buffer from blocking past the deadline; EAGAIN then goes back to waitFor.
        const ssize_t n = send(socket.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0) {
            cause = "cannot send to " + socketPath + ": " + std::strerror(errno);
            return false;
        }
        // A partial send advances the offset, so the next send carries on from the first unsent
        // byte.
        sent += static_cast<std::size_t>(n);
    }
    char buffer[512];
    for (;;) {
        if (!waitFor(socket.fd, POLLIN, limited, deadline)) {
            cause = errno == ETIMEDOUT ? "no reply from " + socketPath + " within " +
                                             std::to_string(timeout.count()) + " ms"
                                       : "cannot read from " + socketPath + ": " + std::strerror(errno);
            return false;
        }
        const ssize_t got = recv(socket.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            reply.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        // Zero bytes means the daemon closed its end, which is what ends the reply.
        if (got == 0)
            break;
        if (errno == EINTR || errno == EAGAIN)
            continue;
        cause = "cannot read from " + socketPath + ": " + std::strerror(errno);
        return false;
    }
    // A daemon that closes without writing anything counts as no reply.
    if (reply.empty()) {
        cause = "no reply from " + socketPath;
        return false;
    }
    return true;
}
