/*
 * Keeps the joined modules in a list under a mutex and hands each signal to every joined module
 * except the sender through follow, while still holding that mutex.
 */
#include "sim/McpdSyncBus.h"

#include "sim/McpdModule.h"

#include <algorithm>

namespace sim {

void McpdSyncBus::join(McpdModule& module)
{
    std::lock_guard<std::mutex> lock(mutex);
    modules.push_back(&module);
}

void McpdSyncBus::leave(McpdModule& module)
{
    std::lock_guard<std::mutex> lock(mutex);
    modules.erase(std::remove(modules.begin(), modules.end(), &module), modules.end());
}

void McpdSyncBus::signal(const McpdModule& from, Signal what)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (McpdModule* module : modules)
        if (module != &from)
            module->follow(what);
}

} // namespace sim
