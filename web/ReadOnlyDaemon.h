#pragma once

#include "control/DaemonClient.h"

#include <string>

// The daemon as a watcher may ask it: only requests that read. Anything that could move,
// count, stop, rename, set or close is refused here, before it reaches the socket.
class ReadOnlyDaemon {
public:
    explicit ReadOnlyDaemon(DaemonClient client) : client(std::move(client)) {}

    // A request of one line whose command word, as the daemon compares it, only reads.
    static bool isReadRequest(const std::string& request);

    // False with the cause for a request that is not a read request (never sent) or one
    // the daemon did not answer.
    bool ask(const std::string& request, std::string& reply, std::string& cause) const;

    const std::string& path() const { return client.path(); }

private:
    DaemonClient client;
};
