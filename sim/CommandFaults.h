#pragma once

#include <map>
#include <utility>

namespace sim {

// Faults a test asks a module model for by command: the next calls of (A, F) are not
// answered (no X, no Q) and change nothing.
class CommandFaults {
public:
    static constexpr int ALWAYS = -1;

    // times: how many of the next calls fail; ALWAYS until cleared; 0 clears.
    void refuse(unsigned a, unsigned f, int times = 1)
    {
        if (times == 0)
            pending.erase({a, f});
        else
            pending[{a, f}] = times;
    }
    void clear() { pending.clear(); }

    // True when this call is to fail; counts it off.
    bool take(unsigned a, unsigned f)
    {
        const auto it = pending.find({a, f});
        if (it == pending.end())
            return false;
        if (it->second > 0 && --it->second == 0)
            pending.erase(it);
        return true;
    }

private:
    std::map<std::pair<unsigned, unsigned>, int> pending;
};

} // namespace sim
