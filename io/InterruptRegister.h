#pragma once

#include "camac/Camac.h"
#include "io/InterruptHandle.h"

#include <atomic>
#include <cstdint>

namespace IOOperation {

// An interrupt register module: it latches which input lines toggled and raises a LAM.
// There is no interrupt thread; whoever needs fresh line states calls poll().
class InterruptRegister : public InterruptHandle {
public:
    InterruptRegister(Camac& crate, unsigned char station);

    // Disarms the module if armed, then (mask not 0) arms it to raise its LAM for the
    // lines in mask, reads the lines that toggled meanwhile and notifies. False at the
    // first command without the required answer.
    bool reset(std::uint32_t mask);
    // When the module has a LAM, reads the toggled lines and notifies their receivers
    // with the new state of all lines.
    void poll();

    // The state of the input lines as known to the software.
    std::uint32_t getState() const { return state; }
    bool isArmed() const { return armed; }
    Camac& getCamac() const { return crate; }
    unsigned char getStation() const { return station; }

private:
    bool disarm();
    void takeToggles(std::uint32_t toggled);

    Camac& crate;
    unsigned char station;
    // Polled from a motor's watcher thread and from the main thread.
    std::atomic<bool> armed{false};
    std::atomic<std::uint32_t> state{0};
};

} // namespace IOOperation
