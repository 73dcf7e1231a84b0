#pragma once

#include "sim/CamacModule.h"
#include "sim/StepperAxis.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

namespace sim {

// The six-channel step motor controller module. Writing a channel's target starts its
// move; when the move ends the channel sets status bit 0 (with bit 16 at a limit switch,
// bit 17 on the stop command) and the module raises its LAM while any bit 0 is set.
// Channels without an attached axis move an ideal one at the coded top speed.
class StepMotorControllerModel : public CamacModule {
public:
    static constexpr unsigned CHANNELS = 6;
    static constexpr std::uint32_t END = 0x1;
    static constexpr std::uint32_t LIMIT = 0x10000;
    static constexpr std::uint32_t STOPPED = 0x20000;

    StepMotorControllerModel();
    ~StepMotorControllerModel() override;

    // Motor numbers 1 to 6 as on the module; a null axis brings back the ideal one.
    void attach(unsigned motor, std::shared_ptr<StepperAxis> axis);

    CamacAnswer command(unsigned a, unsigned f, std::uint32_t data) override;
    void advance(std::chrono::nanoseconds dt) override;
    void initialise() override;
    void clear() override;
    bool lam() const override;

    // For tests and the instrument's display, under the crate's lock; motor numbers 1 to 6.
    std::uint32_t status(unsigned motor) const;
    std::uint32_t control(unsigned motor) const;
    std::uint32_t target(unsigned motor) const;
    std::uint32_t runningParameters(unsigned motor) const;
    // The top speed in steps per second coded in the channel's running parameters.
    double topSpeed(unsigned motor) const;
    // The pair register word of channels 2k and 2k + 1.
    std::uint32_t pairRegister(unsigned pair) const;
    // The position of the ideal axis of a channel without an attached axis (machine units).
    std::uint32_t idealPosition(unsigned motor) const;
    bool moving(unsigned motor) const;

private:
    class IdealAxis;
    struct Channel {
        std::uint32_t target = 0;
        std::uint32_t control = 0;
        std::uint32_t status = 0;
        std::uint32_t parameters = 0;
        std::shared_ptr<StepperAxis> axis;
        std::shared_ptr<IdealAxis> ideal;
    };

    StepperAxis& axis(Channel& channel);
    void ended(Channel& channel, StepperAxis::Outcome outcome);
    std::uint32_t statusHigh(unsigned pair) const;

    std::array<Channel, CHANNELS> channels;
    std::array<std::uint32_t, CHANNELS / 2> pairs{};
};

} // namespace sim
