/*
 * Keeps a multimap from keys to receivers under one mutex, with an atomic mask of the bits that
 * have a receiver and a flag telling whether the last change added or emptied a key. Register and
 * UnRegister go through addEntry and removeEntry, which refuse duplicates and set the flag, and
 * dropBitIfUnused clears a mask bit once its key is empty. Notify collects its receivers under the
 * lock and calls them after unlocking. The destructor and InterruptReceiver keep each other's
 * lists in step through forgetHandle.
 */
#include "io/InterruptHandle.h"

#include "io/InterruptReceiver.h"

#include <vector>

namespace IOOperation {

InterruptHandle::InterruptHandle(bool numbered) : numbered(numbered) {}

InterruptHandle::~InterruptHandle()
{
    // One receiver is taken under the lock, which is released before UnRegister, because
    // UnRegister locks the same non-recursive mutex.
    for (;;) {
        InterruptReceiver* receiver = nullptr;
        {
            std::lock_guard<std::mutex> lock(tableMutex);
            if (table.empty())
                return;
            receiver = table.begin()->second;
        }
        UnRegister(receiver);
        // Dropping this handle from the receiver's list keeps the receiver's destructor from
        // calling back into a destroyed handle.
        receiver->forgetHandle(this);
    }
}

void InterruptHandle::Register(InterruptReceiver* receiver, std::uint32_t key)
{
    std::lock_guard<std::mutex> lock(tableMutex);
    // The flag is cleared first so that it describes only this call; a null receiver leaves it
    // false.
    changed = false;
    if (!receiver)
        return;
    if (numbered) {
        // bitOf maps key 5 to 0x20, and keys of 32 or more to no bit, so those entries are stored
        // but never enabled.
        if (addEntry(key, receiver))
            mask |= bitOf(key);
        return;
    }
    // Key 0x05 makes two entries, under 0x01 and under 0x04.
    for (unsigned b = 0; b < 32; ++b) {
        const std::uint32_t bit = 1u << b;
        if ((key & bit) && addEntry(bit, receiver))
            mask |= bit;
    }
}

bool InterruptHandle::UnRegister(InterruptReceiver* receiver, std::uint32_t key)
{
    std::lock_guard<std::mutex> lock(tableMutex);
    changed = false;
    if (numbered) {
        if (removeEntry(key, receiver))
            dropBitIfUnused(key);
    } else {
        for (unsigned b = 0; b < 32; ++b) {
            const std::uint32_t bit = 1u << b;
            if ((key & bit) && removeEntry(bit, receiver))
                dropBitIfUnused(bit);
        }
    }
    return !names(receiver);
}

bool InterruptHandle::UnRegister(InterruptReceiver* receiver)
{
    std::lock_guard<std::mutex> lock(tableMutex);
    changed = false;
    for (auto it = table.begin(); it != table.end();) {
        if (it->second != receiver) {
            ++it;
            continue;
        }
        const std::uint32_t key = it->first;
        it = table.erase(it);
        // The flag and mask change only when the erased entry was the key's last.
        if (!table.contains(key)) {
            changed = true;
            dropBitIfUnused(key);
        }
    }
    return true;
}

void InterruptHandle::Notify(std::uint32_t state, std::uint32_t pattern)
{
    // The call list is built first: an Action may register or unregister.
    std::vector<InterruptReceiver*> calls;
    std::unique_lock<std::mutex> lock(tableMutex);
    if (numbered) {
        // In numbered mode the pattern is compared with the key as a whole.
        const auto [first, last] = table.equal_range(pattern);
        for (auto it = first; it != last; ++it)
            calls.push_back(it->second);
    } else {
        for (unsigned b = 0; b < 32; ++b) {
            if (!(pattern & (1u << b)))
                continue;
            const auto [first, last] = table.equal_range(1u << b);
            for (auto it = first; it != last; ++it)
                if (calls.empty() || calls.back() != it->second)
                    calls.push_back(it->second);
        }
    }
    // The lock is released before any Action so that receivers may register or unregister from
    // within it.
    lock.unlock();
    for (InterruptReceiver* receiver : calls)
        receiver->Action(this, state);
}

bool InterruptHandle::addEntry(std::uint32_t key, InterruptReceiver* receiver)
{
    const auto [first, last] = table.equal_range(key);
    for (auto it = first; it != last; ++it)
        if (it->second == receiver)
            return false;
    // Inserting at the end of the key's range keeps registration order; the flag is set only for a
    // key's first receiver.
    if (first == last)
        changed = true;
    table.emplace_hint(last, key, receiver);
    return true;
}

bool InterruptHandle::removeEntry(std::uint32_t key, InterruptReceiver* receiver)
{
    const auto [first, last] = table.equal_range(key);
    for (auto it = first; it != last; ++it) {
        if (it->second == receiver) {
            table.erase(it);
            if (!table.contains(key))
                changed = true;
            return true;
        }
    }
    return false;
}

void InterruptHandle::dropBitIfUnused(std::uint32_t key)
{
    if (!table.contains(key))
        mask &= ~bitOf(key);
}

std::uint32_t InterruptHandle::bitOf(std::uint32_t key) const
{
    if (!numbered)
        return key;
    return key < 32 ? 1u << key : 0;
}

bool InterruptHandle::names(const InterruptReceiver* receiver) const
{
    for (const auto& entry : table)
        if (entry.second == receiver)
            return true;
    return false;
}

} // namespace IOOperation
