#pragma once

#include "sim/CamacModule.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace sim {

// A 32-bit output register: two 16-bit halves at A0 (bits 0-15) and A1 (bits 16-31).
// F16 loads a half's buffer, F25 makes the buffer the outputs, F9 clears the half. With
// execute on write, F16 takes effect at once. Z and C clear all outputs.
class OutputRegisterModel : public CamacModule {
public:
    // Runs under the crate's lock whenever the outputs change, with the new outputs.
    using ChangeCallback = std::function<void(std::uint32_t)>;

    explicit OutputRegisterModel(bool executeOnWrite = true);

    // Set before the crate serves commands.
    void setOnChange(ChangeCallback callback) { onChange = std::move(callback); }
    // The current 32 output lines; safe from any thread.
    std::uint32_t outputs() const { return lines; }

    CamacAnswer command(unsigned a, unsigned f, std::uint32_t data) override;
    void initialise() override;
    void clear() override;

private:
    void drive(unsigned half, std::uint16_t word);

    bool executeOnWrite;
    std::uint16_t buffer[2] = {0, 0};
    std::atomic<std::uint32_t> lines{0};
    ChangeCallback onChange;
};

} // namespace sim
