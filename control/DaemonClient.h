#pragma once

#include <chrono>
#include <string>

// The client side of the daemon's command socket: one request line per connection, the
// reply line read until the daemon closes. Failures come back as a cause in the system's
// words ("cannot connect to PATH: No such file or directory").
class DaemonClient {
public:
    // timeout: how long one exchange may take, zero for no limit.
    explicit DaemonClient(std::string path, std::chrono::milliseconds timeout = std::chrono::milliseconds{0});

    // The reply as it came, with its line feed. False with the cause when the daemon could
    // not be reached, went away before a reply, or did not answer within the timeout.
    bool ask(const std::string& request, std::string& reply, std::string& cause) const;

    const std::string& path() const { return socketPath; }

private:
    std::string socketPath;
    std::chrono::milliseconds timeout;
};
