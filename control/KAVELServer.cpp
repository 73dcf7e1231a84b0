/*
 * Serves the command interpreter over a UNIX-domain stream socket. Run calls initsocket, which
 * refuses a path in use, binds, sets the file mode and listens. accept_and_close_loop then takes
 * one connection at a time, and handle_client reads one line, passes it to KAVELControl::CommandIP
 * and sends one reply line. Every wait goes through waitFor, which also watches the self-pipe made
 * by the constructor, so requestStop ends serving at the next wait. initsocket records the socket
 * file's identity, and removeSocketFile checks it before unlinking.
 */
#include "control/KAVELServer.h"

#include "control/KAVELControl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Works on a zeroed address, so the path stays zero-terminated inside sun_path. length is the
// family field plus the path bytes without the final zero: an 11-byte path gives
// sizeof(sun_family) + 11. A path over MAX_PATH gives false and leaves length unchanged.
bool fillAddress(const std::string& path, sockaddr_un& address, socklen_t& length)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() > KAVELServer::MAX_PATH)
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    length = static_cast<socklen_t>(sizeof(address.sun_family) + path.size());
    return true;
}

// Why nobody listens at the address: 0 when a server accepts connections there (a full
// listen queue is a live server too), ECONNREFUSED for a socket file left over from a
// run that ended, else the error that leaves it unknown.
int probeListener(const sockaddr_un& address, socklen_t length)
{
    // The probe is nonblocking so that a listener with a full queue makes connect report EAGAIN
    // instead of stalling the probe.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0)
        return errno;
    const int result = connect(probe, reinterpret_cast<const sockaddr*>(&address), length);
    const int error = result == 0 || errno == EAGAIN || errno == EINPROGRESS ? 0 : errno;
    close(probe);
    return error;
}

} // namespace

KAVELServer::KAVELServer(std::string path, std::int32_t queue) : socketPath(std::move(path)), backlog(queue)
{
    int ends[2];
    // When pipe2 fails the wake descriptors stay -1. Waits then poll only their own descriptor,
    // and a stop is seen only when a wait returns for another reason.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead = ends[0];
        wakeWrite = ends[1];
    }
}

KAVELServer::~KAVELServer()
{
    // Only the pipe is closed here. Run closes the listening socket, and the socket file is left
    // for removeSocketFile.
    if (wakeRead >= 0)
        close(wakeRead);
    if (wakeWrite >= 0)
        close(wakeWrite);
}

void KAVELServer::requestStop()
{
    // stopping is set before the byte is written, so the wait that the byte wakes already finds it
    // at the top of its loop.
    stopping = true;
    if (wakeWrite >= 0) {
        const char byte = 1;
        // A full pipe already wakes the waits.
        [[maybe_unused]] const ssize_t written = write(wakeWrite, &byte, 1);
    }
}

bool KAVELServer::freePath(const std::string& path)
{
    struct stat info {};
    // lstat does not follow a symbolic link, so a link at the path counts as not a socket and is
    // refused, even when it points to one.
    if (lstat(path.c_str(), &info) != 0)
        return true; // nothing there, or bind tells why not
    if (!S_ISSOCK(info.st_mode)) {
        std::cerr << "ERROR (KAVELServer::initsocket): " << path << " exists and is not a socket; it is left as it is"
                  << std::endl;
        return false;
    }
    sockaddr_un address;
    socklen_t length = 0;
    // initsocket checks the path length before calling this, so the address is complete.
    fillAddress(path, address, length);
    const int error = probeListener(address, length);
    if (error == 0) {
        std::cerr << "ERROR (KAVELServer::initsocket): a server already listens at " << path << std::endl;
        return false;
    }
    if (error == ENOENT)
        return true; // gone meanwhile
    // Only a refused connection shows the file stale: anything else may hide a live server.
    if (error != ECONNREFUSED) {
        std::cerr << "ERROR (KAVELServer::initsocket): cannot tell whether a server listens at " << path << ": "
                  << std::strerror(error) << "; it is left as it is" << std::endl;
        return false;
    }
    // The file is unlinked only once a refused connection has shown that no server is there. Its
    // result is not checked, because bind reports a file that is still present.
    unlink(path.c_str());
    return true;
}

// The socket is created before the path is examined, so -1 can come before any check of an
// existing file. Every failure after socket closes the descriptor, and once bind has made the file
// it is unlinked again.
int KAVELServer::initsocket(const std::string& path, std::int32_t queue)
{
    sockaddr_un address;
    socklen_t length = 0;
    if (path.empty() || !fillAddress(path, address, length)) {
        std::cerr << "ERROR (KAVELServer::initsocket): the socket path must have 1 to " << MAX_PATH << " bytes, it has "
                  << path.size() << ": " << path << std::endl;
        return -2;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        perror("Initialisattion of socket");
        return -1;
    }
    if (!freePath(path)) {
        close(fd);
        return -2;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        perror("Bind has not been succeeded!");
        close(fd);
        return -2;
    }
    // Nobody can connect before listen, so the bits are in place before anyone tries.
    struct stat info {};
    // stat runs after chmod because chmod changes the change time. Recording it afterwards keeps
    // the identity that removeSocketFile compares equal to the file as it is left.
    if (chmod(path.c_str(), socketMode) != 0 || stat(path.c_str(), &info) != 0) {
        perror("ERROR (KAVELServer::initsocket): the socket's permissions");
        unlink(path.c_str());
        close(fd);
        return -2;
    }
    if (listen(fd, queue) != 0) {
        perror("Trouble at listen!");
        unlink(path.c_str());
        close(fd);
        return -3;
    }
    boundPath = path;
    boundDevice = info.st_dev;
    boundInode = info.st_ino;
    boundChange = info.st_ctim;
    // Clears a close request from an earlier run so that the new socket is served.
    closing = false;
    return fd;
}

bool KAVELServer::removeSocketFile()
{
    struct stat info {};
    // The file is removed only if it is still the socket bound here: same device, same inode and
    // same change time to the nanosecond. Anything else keeps boundPath and gives false.
    if (boundPath.empty() || lstat(boundPath.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) ||
        info.st_dev != boundDevice || info.st_ino != boundInode || info.st_ctim.tv_sec != boundChange.tv_sec ||
        info.st_ctim.tv_nsec != boundChange.tv_nsec)
        return false;
    const bool removed = unlink(boundPath.c_str()) == 0;
    // boundPath is cleared even when unlink fails, so a second call gives false without touching
    // the path.
    boundPath.clear();
    return removed;
}

KAVELServer::Wait KAVELServer::waitFor(int fd, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so polls restarted after EINTR share one timeout instead of each
    // starting it anew. A negative timeoutMs waits without end and leaves the deadline unused.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (stopping)
            return Wait::Stopped;
        int left = -1;
        if (timeoutMs >= 0) {
            // Rounding up keeps a remainder below one millisecond from becoming a zero-timeout
            // poll, so 0.3 ms left becomes 1. With 10000 ms and an interruption after 2500.4 ms,
            // 7500 remain.
            const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            left = rest > 0 ? static_cast<int>(rest) : 0;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
        const int ready = poll(fds, wakeRead >= 0 ? 2 : 1, left);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return Wait::Failed;
        }
        if (ready == 0)
            return Wait::TimedOut;
        // When only the wake pipe is readable, the loop returns to the stopping check. The pipe's
        // byte is never read, so after requestStop every wait wakes at once.
        if (fds[0].revents != 0)
            return Wait::Ready;
    }
}

int KAVELServer::accept_and_close_loop(int listening, KAVELControl& control)
{
    if (closing)
        return 1;
    int result = 1;
    for (;;) {
        if (waitFor(listening, -1) != Wait::Ready)
            break;
        // The listening socket is nonblocking, so a client that left between poll and accept gives
        // EAGAIN rather than a hang. The accepted socket is made without SOCK_NONBLOCK, which is
        // why handle_client passes MSG_DONTWAIT on each read.
        const int connection = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            // A client that gave up while queued, or a wake-up: nothing failed.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                continue;
            break;
        }
        result = handle_client(connection, control);
        close(connection);
        // A read error (0) or a close request ends the loop. An answered or dropped client lets
        // the loop take the next connection.
        if (result != 1 || closing)
            break;
    }
    return result;
}

int KAVELServer::handle_client(int connection, KAVELControl& control)
{
    std::string request;
    // What has arrived is looked at first and only the bytes up to the line feed are
    // taken: nothing beyond it leaves the connection, in two calls however long the line.
    char bytes[MAX_REQUEST];
    bool complete = false;
    while (!complete) {
        if (request.size() >= MAX_REQUEST) {
            std::cerr << "WARNING (KAVELServer::handle_client): a request of more than " << MAX_REQUEST
                      << " bytes without a line feed, answered 0" << std::endl;
            send(connection, "0\n", 2, MSG_NOSIGNAL);
            return 1;
        }
        // The room for the peek shrinks as the line grows, so request never passes MAX_REQUEST.
        // With mpp A, a line feed and mpp B queued, the peek sees all of it and finds the line
        // feed at index 5. The second recv then takes 6 bytes and leaves mpp B queued.
        ssize_t got = recv(connection, bytes, MAX_REQUEST - request.size(), MSG_PEEK | MSG_DONTWAIT);
        if (got > 0) {
            const void* end = std::memchr(bytes, '\n', static_cast<std::size_t>(got));
            const std::size_t wanted = end ? static_cast<std::size_t>(static_cast<const char*>(end) - bytes) + 1
                                           : static_cast<std::size_t>(got);
            got = recv(connection, bytes, wanted, MSG_DONTWAIT);
            if (got > 0) {
                request.append(bytes, static_cast<std::size_t>(got));
                // A read shorter than wanted leaves the line feed unread, and the next round peeks
                // for it again.
                complete = end != nullptr && static_cast<std::size_t>(got) == wanted;
                continue;
            }
        }
        // An orderly shutdown by the client ends reading, and whatever arrived, with or without a
        // line feed, is still answered.
        if (got == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const Wait wait = waitFor(connection, static_cast<int>(clientTimeout.count()));
            if (wait == Wait::Ready)
                continue;
            if (wait == Wait::TimedOut) {
                std::cerr << "WARNING (KAVELServer::handle_client): a client sent nothing for "
                          << clientTimeout.count() / 1000.0 << " s and was dropped" << std::endl;
                return 1;
            }
            if (wait == Wait::Stopped)
                return 1;
        }
        // Wait::Failed and any read error other than EINTR or EAGAIN end here with 0, which ends
        // the serving loop.
        perror("Trouble at reading from socket!");
        return 0;
    }
    std::string reply;
    // Only CLOSE right after exactly one character sets closing: xCLOSE does, while CLOSE at
    // position 0 goes to CommandIP. The request passed on keeps its line feed, and a close request
    // reaches the observer with an empty reply.
    if (request.find("CLOSE") == 1)
        closing = true;
    else
        reply = control.CommandIP(request);
    if (exchanged)
        exchanged(request, reply);
    reply += '\n';
    // A client that has gone must not end the server: no SIGPIPE, the result is not needed.
    send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    return 1;
}

bool KAVELServer::Run(KAVELControl& control)
{
    // Gives true whenever the socket was set up, whatever ended the loop. The socket file stays in
    // place until removeSocketFile.
    const int listening = initsocket(socketPath, backlog);
    if (listening < 0)
        return false;
    accept_and_close_loop(listening, control);
    close(listening);
    return true;
}
