// The Modbus master's reply checks over arbitrary line bytes: the kind of a reply of
// any expected length and the register values of a complete read reply.
#include "thermo/Modbus.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    // First byte: register count of the read (the reply length follows from it);
    // second: slave address and function of the request; the rest arrived on the line.
    const auto count = static_cast<std::uint16_t>(data[0] & 0x7F);
    const unsigned char function = (data[1] & 0x80) ? Modbus::READ_INPUT : Modbus::READ_HOLDING;
    const auto request = Modbus::readRequest(data[1] & 0x7F, function, 0x0100, count);
    const int expected = Modbus::readReplyLength(count);
    const int received = static_cast<int>(size - 2);
    // The line never delivers more than the buffer holds; the surplus stays queued.
    std::vector<unsigned char> reply(static_cast<std::size_t>(std::max(expected, received)));
    std::copy(data + 2, data + size, reply.begin());

    std::uint16_t values[128];
    switch (Modbus::classify(reply.data(), received, expected)) {
    case Modbus::ReplyKind::Exception:
        if (received != Modbus::EXCEPTION_LENGTH || !(reply[1] & Modbus::EXCEPTION_BIT))
            std::abort();
        break;
    case Modbus::ReplyKind::Short:
        if (received >= expected)
            std::abort();
        break;
    case Modbus::ReplyKind::BadCrc:
        if (Modbus::crccheck(reply.data(), expected, false))
            std::abort();
        break;
    case Modbus::ReplyKind::Complete:
        if (!Modbus::crccheck(reply.data(), expected, false))
            std::abort();
        if (Modbus::decodeRead(request, reply.data(), count, values) &&
            (reply[0] != request[0] || reply[1] != request[1]))
            std::abort();
        break;
    }
    // Setting the CRC makes any frame pass its own check.
    if (Modbus::crccheck(reply.data(), static_cast<int>(reply.size()), true) &&
        !Modbus::crccheck(reply.data(), static_cast<int>(reply.size()), false))
        std::abort();
    return 0;
}
