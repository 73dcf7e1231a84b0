#pragma once

#include "camac/Camac.h"

#include <cstdint>
#include <string>

namespace Logic {

// A CAMAC dual gate (logic) module set by one 16-bit control register: bit i - 1 selects
// input i (1 to 8), bit i + 7 inverts it. Settings are texts such as "N13" (inputs 1 and
// 3, input 1 inverted). The object remembers the register and writes the module only
// when a setting changes it. The module's X and Q are not required (mask 0).
class DualGate {
public:
    // Reads the module's register.
    DualGate(Camac& crate, unsigned char station);

    bool read_control_register();
    bool set_control_register(std::uint16_t value);
    // Makes the register the text's value; no command when it already is.
    bool SetConfiguration(const std::string& text);
    // set true adds the text's inputs and inversions; false removes the named inputs
    // together with their inversions. No command when nothing changes.
    bool SelectiveConfiguration(const std::string& text, bool set);
    // The text of the register, read from the module first when read is true.
    std::string GetConfiguration(bool read);

    static std::uint16_t str2bit(const std::string& text);
    static std::string bit2str(std::uint16_t value);

    std::uint16_t getControlRegister() const { return control; }
    Camac& getCamac() const { return *crate; }
    unsigned char getStation() const { return station; }

private:
    bool change(std::uint16_t value);

    std::uint16_t control = 0;
    Camac* crate;
    unsigned char station;
};

} // namespace Logic
