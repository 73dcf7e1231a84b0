#pragma once

#include "io/OutputRegister.h"
#include "positioner/AngleMotor.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Positioner {

// A motor driven by a Harwell motor unit: the unit takes the target, drives on its own,
// reports position and limit-switch state in one word and raises its LAM when the move
// has ended. The unit is enabled through an output register bit while the motor moves.
class HarwellMotor : public AngleMotor {
public:
    static constexpr int ENCODER_BITS = 16;
    static constexpr ORDER ENCODER_ORDER = ORDER_SIGN_MAGNITUDE;
    static constexpr double ANGLE_SHIFT = 32768.0;
    static constexpr double ANGLE_SLOPE = 0.01;
    static constexpr std::uint32_t UNIT_ENABLE = 0x4000;
    // Status bits of the last position read.
    static constexpr unsigned char HIGH_SWITCH = 0x1;
    static constexpr unsigned char LOW_SWITCH = 0x2;
    static constexpr unsigned char READ_FAILED = 16;

    HarwellMotor(Camac& crate, const std::string& name, unsigned char station, unsigned int limit1, unsigned int limit2,
                 IOOperation::OutputRegister& output, int tolerance);
    ~HarwellMotor() override;

    bool getposHW(unsigned int& raw) override;
    bool setposHW_preparetomove() override;
    bool setposHW(unsigned int machine) override;
    bool setposHW_postmove() override;
    bool isFinished() override;
    bool emergencyStop() override;

    // Limit-switch state of the last position read.
    unsigned char getStatus() const { return status.load(); }
    IOOperation::OutputRegister& getOutputRegister() const { return *output; }

private:
    // The switch in the direction of motion is touched; warns on the standard output.
    bool limitTouched() const;

    IOOperation::OutputRegister* output;
    std::atomic<unsigned char> status{0};
};

} // namespace Positioner
