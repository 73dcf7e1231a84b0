#pragma once

#include "mesy/DataBuffer.h"

#include <cstdint>

namespace Mesy {

// Receives the decoded contents of every data buffer beside the event store, on the
// receive thread: the header first, then the trigger events and the neutron events the
// store was handed (active tubes, neutrons enabled), in buffer order, then the end.
// Times are in module clock ticks after the header's time stamp.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void beginBuffer(const DataBuffer::Header& header) = 0;
    // tube = 8 x MPSD + channel within the module.
    virtual void neutron(int tube, int amplitude, int position, std::uint32_t offset) = 0;
    virtual void trigger(unsigned cell, unsigned source, unsigned data, std::uint32_t offset) = 0;
    virtual void endBuffer() = 0;
};

} // namespace Mesy
