#pragma once

#include <mutex>
#include <vector>

namespace sim {

class McpdModule;

// The bus that ties MCPD modules together: what the timing master does with its
// acquisition (start, stop, continue, reset), the modules that are not masters do too.
class McpdSyncBus {
public:
    enum Signal { RESET = 0, START = 1, STOP = 2, CONTINUE = 3 };

    void join(McpdModule& module);
    void leave(McpdModule& module);
    // Called by a master without its own lock held.
    void signal(const McpdModule& from, Signal what);

private:
    std::mutex mutex;
    std::vector<McpdModule*> modules;
};

} // namespace sim
