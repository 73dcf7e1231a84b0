/*
 * Fills a Header from a received data buffer and splits one 48-bit event word into its neutron or
 * trigger fields, using DataBuffer's word and bit accessors.
 */
#include "mesy/DataBuffer.h"

namespace Mesy {

bool DataBuffer::header(const unsigned char* bytes, int size, Header& h)
{
    if (words(size) < HEADER_WORDS)
        return false;
    h.number = word(bytes, 3);
    h.module = word(bytes, 5) >> 8;
    h.time = word48(bytes, 6);
    for (int p = 0; p < 4; ++p)
        h.parameters[p] = word48(bytes, 9 + 3 * p);
    return true;
}

DataBuffer::Event DataBuffer::decode(std::uint64_t e)
{
    Event event{};
    event.trigger = isTrigger(e);
    event.offset = offset(e);
    // Only the fields of the event's kind are set; the other kind's stay zero from the
    // value-initialisation above.
    if (event.trigger) {
        event.cell = cell(e);
        event.source = source(e);
        event.data = data(e);
    } else {
        event.tube = tube(e);
        event.amplitude = amplitude(e);
        event.position = position(e);
    }
    return event;
}

} // namespace Mesy
