/*
 * Records the handles a receiver enabled itself on, so that its destructor can remove all its
 * registrations; receiver and handle each unregister and then drop the link from the other's list.
 */
#include "io/InterruptReceiver.h"

#include "io/InterruptHandle.h"

#include <algorithm>

namespace IOOperation {

InterruptReceiver::~InterruptReceiver()
{
    // Each pass removes the front handle, so the loop ends.
    while (!handles.empty()) {
        InterruptHandle* handle = handles.front();
        handle->UnRegister(this);
        forgetHandle(handle);
    }
}

void InterruptReceiver::EnableInterrupt(InterruptHandle* handle, std::uint32_t key)
{
    if (!handle)
        return;
    handle->Register(this, key);
    // A handle is recorded once, however often it is enabled.
    if (std::find(handles.begin(), handles.end(), handle) == handles.end())
        handles.push_back(handle);
}

void InterruptReceiver::DisableInterrupt(InterruptHandle* handle, std::uint32_t key, bool all)
{
    if (!handle)
        return;
    const bool gone = all ? handle->UnRegister(this) : handle->UnRegister(this, key);
    // A handle is forgotten only once no entry of this receiver is left on it, which with all true
    // is always.
    if (gone)
        forgetHandle(handle);
}

void InterruptReceiver::forgetHandle(InterruptHandle* handle)
{
    handles.erase(std::remove(handles.begin(), handles.end(), handle), handles.end());
}

} // namespace IOOperation
