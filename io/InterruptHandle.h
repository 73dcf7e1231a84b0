#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

namespace IOOperation {

class InterruptReceiver;

// Maps interrupt bits to receivers and notifies them. In mask mode a key is a bit mask
// and a registration is split into one entry per set bit; in numbered mode a key is a
// bit number. Entries of one key keep their registration order.
class InterruptHandle {
public:
    explicit InterruptHandle(bool numbered);
    // Unregisters every remaining receiver.
    ~InterruptHandle();
    InterruptHandle(const InterruptHandle&) = delete;
    InterruptHandle& operator=(const InterruptHandle&) = delete;

    void Register(InterruptReceiver* receiver, std::uint32_t key);
    // True when the receiver has no entry left in this handle.
    bool UnRegister(InterruptReceiver* receiver, std::uint32_t key);
    // Removes every entry of the receiver; always true.
    bool UnRegister(InterruptReceiver* receiver);
    // Calls Action(this, state) on the receivers selected by pattern: in mask mode those
    // of each set bit, a receiver once per run of adjacent entries; in numbered mode
    // those registered under the key equal to pattern.
    void Notify(std::uint32_t state, std::uint32_t pattern);

    // Set by the last Register or UnRegister when a key gained its first or lost its last
    // receiver: the owner of a register then re-arms it with enabledMask().
    bool keySetChanged() const { return changed; }
    // The bits that have at least one receiver.
    std::uint32_t enabledMask() const { return mask; }
    bool isNumbered() const { return numbered; }

private:
    bool addEntry(std::uint32_t key, InterruptReceiver* receiver);
    bool removeEntry(std::uint32_t key, InterruptReceiver* receiver);
    void dropBitIfUnused(std::uint32_t key);
    std::uint32_t bitOf(std::uint32_t key) const;
    bool names(const InterruptReceiver* receiver) const;

    bool numbered;
    // A watcher thread notifies while a request may register: the table is shared.
    mutable std::mutex tableMutex;
    std::multimap<std::uint32_t, InterruptReceiver*> table;
    // Read by a motor's watcher thread while the main thread registers.
    std::atomic<bool> changed{false};
    std::atomic<std::uint32_t> mask{0};
};

} // namespace IOOperation
