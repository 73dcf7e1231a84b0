/*
 * Keeps a copy of the two 16-bit halves in words and drives the module through crate's setData and
 * Control at this station, using subaddress 0 or 1 for each half. Set and Reset work out each
 * half's new word from that copy. writeHalf skips any half that has not changed, so one call may
 * write only one half. clearModule writes zeros to the module without touching words, which starts
 * at zero.
 */
#include "io/OutputRegister.h"

#include <iostream>

namespace IOOperation {

OutputRegister::OutputRegister(Camac& crate, unsigned char station, bool commandAndExecute)
    : crate(crate), station(station), commandAndExecute(commandAndExecute)
{
    if (!clearModule())
        std::cerr << "ERROR: IOOperation::IOOperation: clearing the buffer was unsuccessful" << std::endl;
}

OutputRegister::~OutputRegister()
{
    if (!clearModule())
        std::cerr << "ERROR: IOOperation::~IOOperation: clearing the buffer was unsuccessful" << std::endl;
}

bool OutputRegister::clearModule()
{
    for (unsigned char a = 0; a < 2; ++a) {
        // In command-and-execute mode the clear is a function-16 write of zero; otherwise it is a
        // function-9 control on each subaddress.
        const bool ok = commandAndExecute ? crate.setData(a, 16, station, 0, 3) : crate.Control(a, 9, station, 3);
        if (!ok)
            return false;
    }
    return true;
}

std::uint16_t OutputRegister::halfOf(std::uint32_t bits, unsigned half)
{
    return static_cast<std::uint16_t>(bits >> (16 * half));
}

bool OutputRegister::writeHalf(unsigned half, std::uint16_t word)
{
    // Skipping an unchanged word also skips the crate, so a call that changes nothing reports
    // success even when the crate would fail.
    if (word == words[half])
        return true;
    const auto a = static_cast<unsigned char>(half);
    if (!crate.setData(a, 16, station, word, 3))
        return false;
    if (!commandAndExecute && !crate.Control(a, 25, station, 3))
        return false;
    // The copy is updated only after the write, and the execute when one is needed, have
    // succeeded.
    words[half] = word;
    return true;
}

bool OutputRegister::Set(std::uint32_t bits, bool exact)
{
    for (unsigned half = 0; half < 2; ++half) {
        std::uint16_t word = halfOf(bits, half);
        // Example: with 0x0004 remembered in half 0 and bits 0x0001, the word is 0x0005 when not
        // exact and 0x0001 when exact.
        if (!exact)
            word |= words[half];
        if (!writeHalf(half, word))
            return false;
    }
    return true;
}

bool OutputRegister::Reset(std::uint32_t bits)
{
    // Example: with 0x0005 remembered and bits 0x0004, half 0 becomes 0x0005 & 0xFFFB = 0x0001.
    for (unsigned half = 0; half < 2; ++half)
        if (!writeHalf(half, words[half] & static_cast<std::uint16_t>(~halfOf(bits, half))))
            return false;
    return true;
}

bool OutputRegister::Read(std::uint32_t* value, bool flag) const
{
    // words[1] is the upper half: 0x8000 there and 0x4000 in words[0] read back as 0x80004000.
    if (value)
        *value = (static_cast<std::uint32_t>(words[1]) << 16) | words[0];
    return flag;
}

} // namespace IOOperation
