/*
 * Drives an interrupt register module in mask mode with CAMAC commands of answer mask 3, and turns
 * the toggled lines it reports into notifications while keeping the software copy of the line
 * states.
 */
#include "io/InterruptRegister.h"

namespace IOOperation {

InterruptRegister::InterruptRegister(Camac& crate, unsigned char station)
    : InterruptHandle(false), crate(crate), station(station)
{
}

bool InterruptRegister::disarm()
{
    // Each pair needs the first command to get the required answer and the second not to; a
    // failure leaves armed unchanged.
    if (!crate.Control(0, 10, station, 3) || crate.Control(0, 8, station, 3))
        return false;
    if (!crate.Control(0, 24, station, 3) || crate.Control(0, 27, station, 3))
        return false;
    armed = false;
    return true;
}

bool InterruptRegister::reset(std::uint32_t mask)
{
    if (armed && !disarm())
        return false;
    // A zero mask leaves the module disarmed and notifies nobody.
    if (mask == 0)
        return true;
    unsigned int word = 0;
    if (!crate.getData(0, 0, station, word, 3) || !crate.setData(1, 16, station, word, 3))
        return false;
    // A 0 bit lets its line raise the LAM.
    if (!crate.setData(0, 16, station, ~mask & 0xFFFF, 3))
        return false;
    unsigned int toggled = 0;
    if (!crate.getData(1, 0, station, toggled, 3))
        return false;
    if (!crate.Control(0, 10, station, 3) || crate.Control(0, 8, station, 3))
        return false;
    if (!crate.Control(0, 26, station, 3) || !crate.Control(0, 27, station, 3))
        return false;
    // armed is set before notifying, so receivers already see the module armed.
    armed = true;
    takeToggles(toggled);
    return true;
}

void InterruptRegister::poll()
{
    if (!crate.Control(0, 8, station, 3))
        return;
    unsigned int toggled = 0;
    if (crate.getData(1, 0, station, toggled, 3))
        takeToggles(toggled);
}

void InterruptRegister::takeToggles(std::uint32_t toggled)
{
    // Receivers get the new state while state still holds the old one: state 0x3 and toggles 0x5
    // notify bits 0 and 2 with 0x6.
    Notify(state ^ toggled, toggled);
    state ^= toggled;
}

} // namespace IOOperation
