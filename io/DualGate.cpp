/*
 * Keeps a copy of a dual gate module's control register and converts between it and setting texts.
 * The constructor fills the copy from the module; SetConfiguration and SelectiveConfiguration go
 * through change, which writes only when the value differs from the copy; GetConfiguration renders
 * the copy, re-reading it first on request. str2bit and bit2str do the text conversions.
 */
#include "io/DualGate.h"

#include <iostream>

namespace Logic {

namespace {
constexpr unsigned char READ_SUBADDRESS = 0, READ_FUNCTION = 0;
constexpr unsigned char WRITE_SUBADDRESS = 15, WRITE_FUNCTION = 16;
// The module's answer is not judged.
constexpr unsigned char ANY_ANSWER = 0;
constexpr unsigned INPUTS = 8;
} // namespace

DualGate::DualGate(Camac& crate, unsigned char station) : crate(&crate), station(station)
{
    // A failed read is only reported: the copy stays 0.
    read_control_register();
}

bool DualGate::read_control_register()
{
    unsigned int value = 0;
    // Any answer will do, but a transfer that failed brought no register.
    if (!crate->getData(READ_SUBADDRESS, READ_FUNCTION, station, value, ANY_ANSWER)) {
        std::cerr << "ERROR: logic::DualGate reading the control register has not been succeeded!" << std::endl;
        return false;
    }
    control = static_cast<std::uint16_t>(value);
    return true;
}

bool DualGate::set_control_register(std::uint16_t value)
{
    // The write's result is not checked: the copy is updated and true returned whatever the module
    // answered.
    crate->setData(WRITE_SUBADDRESS, WRITE_FUNCTION, station, value, ANY_ANSWER);
    control = value;
    return true;
}

bool DualGate::change(std::uint16_t value)
{
    if (value == control)
        return true;
    return set_control_register(value);
}

bool DualGate::SetConfiguration(const std::string& text)
{
    return change(str2bit(text));
}

bool DualGate::SelectiveConfiguration(const std::string& text, bool set)
{
    const std::uint32_t bits = str2bit(text);
    // Removing clears each named input's select bit and inversion bit: control 0x0105 with text
    // "1" gives 0x0004, and adding "N1" back gives 0x0105.
    const std::uint32_t value = set ? control | bits : control & ~(bits | bits << 8);
    return change(static_cast<std::uint16_t>(value));
}

std::string DualGate::GetConfiguration(bool read)
{
    if (read && !read_control_register())
        return "ERROR";
    return bit2str(control);
}

std::uint16_t DualGate::str2bit(const std::string& text)
{
    // "N9" names bit 16, beyond the register: it is dropped.
    std::uint32_t bits = 0;
    bool invert = false;
    for (const char c : text) {
        // An N applies only to the next digit; any other character cancels it.
        if (c == 'N' || c == 'n') {
            invert = true;
        } else if (c >= '1' && c <= '9') {
            const unsigned input = static_cast<unsigned>(c - '0');
            // Tracing "N13": N arms the inversion, '1' sets bits 0 and 8, '3' sets bit 2 only,
            // giving 0x0105.
            bits |= 1u << (input - 1);
            if (invert)
                bits |= 1u << (input + 7);
            invert = false;
        } else {
            invert = false;
        }
    }
    return static_cast<std::uint16_t>(bits);
}

std::string DualGate::bit2str(std::uint16_t value)
{
    std::string text;
    for (unsigned input = 1; input <= INPUTS; ++input) {
        // An inversion bit is shown only with its input's select bit, so 0x0100 gives "0".
        if (!(value & (1u << (input - 1))))
            continue;
        if (value & (1u << (input + 7)))
            text += 'N';
        text += static_cast<char>('0' + input);
    }
    return text.empty() ? "0" : text;
}

} // namespace Logic
