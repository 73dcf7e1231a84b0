#pragma once

#include "sim/CamacModule.h"

#include <cstdint>
#include <mutex>

namespace sim {

// A Harwell motor unit: takes a target, drives its motor on its own while the unit is
// enabled, reports position and switch state in one word and raises its LAM when a move
// ends. Positions are signed steps from the encoder's zero; on the dataway they are coded
// sign and magnitude (bit 15 the sign, bits 0 to 14 the magnitude).
//   A0 F0   position word: bits 0 to 19 the position, bits 20 to 23 the status nibble
//           (bit 0 high switch touched, bit 1 low switch touched, bit 2 stopped by command,
//           bit 3 ended at a switch)
//   A0 F22  load the target and start        A0 F18  stop
//   A0 F8   LAM test (Q when set)            A0 F10  clear the LAM
//   A1 F10  clear status bit 2               A2 F10  clear status bit 3
class HarwellMotorModel : public CamacModule {
public:
    struct Config {
        int start = 0;
        int lowSwitch = -30000;
        int highSwitch = 30000;
        double stepsPerSecond = 500.0;
    };

    static constexpr std::uint32_t STATUS_HIGH = 0x1;
    static constexpr std::uint32_t STATUS_LOW = 0x2;
    static constexpr std::uint32_t STATUS_STOPPED = 0x4;
    static constexpr std::uint32_t STATUS_AT_SWITCH = 0x8;

    explicit HarwellMotorModel(Config config);

    CamacAnswer command(unsigned a, unsigned f, std::uint32_t data) override;
    void advance(std::chrono::nanoseconds dt) override;
    void initialise() override;
    bool lam() const override;

    // The unit enable line (an output register bit).
    void setEnabled(bool on);

    int position() const;
    void setPosition(int steps);
    bool enabled() const;
    bool moving() const;
    std::uint32_t status() const;

    static std::uint32_t encode(int steps);
    static int decode(std::uint32_t word);

private:
    std::uint32_t statusNibble() const;
    void end(std::uint32_t flag);

    Config config;
    mutable std::mutex mutex;
    double pos;
    int target = 0;
    bool running = false;
    bool enable = false;
    bool lamSet = false;
    std::uint32_t flags = 0;
};

} // namespace sim
