#pragma once

#include <cstdint>
#include <vector>

namespace IOOperation {

class InterruptHandle;

// Anything that wants to hear about interrupt line changes. The handles a receiver
// enabled itself on through EnableInterrupt are unregistered by its destructor;
// receivers that call InterruptHandle::Register directly unregister themselves.
class InterruptReceiver {
public:
    InterruptReceiver() = default;
    virtual ~InterruptReceiver();
    InterruptReceiver(const InterruptReceiver&) = delete;
    InterruptReceiver& operator=(const InterruptReceiver&) = delete;

    // state: the new state of all lines of the handle.
    virtual void Action(InterruptHandle* handle, unsigned int state) = 0;

    void EnableInterrupt(InterruptHandle* handle, std::uint32_t key);
    // all true removes every registration of this receiver on the handle.
    void DisableInterrupt(InterruptHandle* handle, std::uint32_t key, bool all);

private:
    friend class InterruptHandle;
    void forgetHandle(InterruptHandle* handle);

    std::vector<InterruptHandle*> handles;
};

} // namespace IOOperation
