#pragma once

#include "io/InterruptReceiver.h"
#include "io/InterruptRegister.h"
#include "io/OutputRegister.h"
#include "positioner/Motor.h"
#include "positioner/StepMotorController.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace Positioner {

// One of several step motors sharing channel 1 of a step motor controller, an output
// register with the drivers' power bits, an interrupt register with the limit-switch
// lines of the powered motor and an encoder read-out module with one display. A move
// powers this motor's driver, shows its encoder and lets the controller drive it.
class ParallelMotor : public IOOperation::InterruptReceiver, public virtual Motor {
public:
    // Driver power bit of unit index i (unit number - 1): output bits 16 to 27.
    static constexpr std::array<std::uint32_t, 12> mot_pow_arr{0x10000,   0x20000,   0x40000,   0x80000,
                                                               0x100000,  0x200000,  0x400000,  0x800000,
                                                               0x1000000, 0x2000000, 0x4000000, 0x8000000};
    // Switched together with every unit bit.
    static constexpr std::uint32_t COMMON_POWER = 0x80000000;
    // The controller's limit and error LAM sources, off while a motor moves.
    static constexpr unsigned int MOVE_LAM_SOURCES = 0xC0010;

    // Limit-switch lines of the powered motor: true while that switch is free.
    static std::atomic<bool> HILIM_off;
    static std::atomic<bool> LOLIM_off;
    // The motor whose encoder the read-out module shows.
    static std::atomic<ParallelMotor*> ACTUAL_display;

    // unitNumber 1 to 12 selects the power bit; readoutSub is the encoder's subaddress in
    // the read-out module at readoutStation.
    ParallelMotor(Camac& crate, std::string name, unsigned char readoutSub, unsigned char unitNumber,
                  unsigned int limit1, unsigned int limit2, IOOperation::OutputRegister& output,
                  IOOperation::InterruptRegister& interrupts, StepMotorController& controller, double rampTime,
                  int startSpeed, int topSpeed, unsigned char readoutStation, int tolerance, int encoderBits);
    ~ParallelMotor() override;

    // Connects the read-out module's display to this motor; false while another motor moves.
    bool change_display();
    // Switches this motor's driver on or off and waits for the limit lines to follow;
    // only for the motor that holds the moving-motor slot.
    bool powerOnOff(bool on);

    void Action(IOOperation::InterruptHandle* handle, unsigned int state) override;
    bool setposHW_preparetomove() override;
    bool setposHW_postmove() override;
    bool emergencyStop() override;
    bool setposHW(unsigned int machine) override;
    bool getposHW(unsigned int& raw) override;
    bool isFinished() override;

    // Unit bit OR the common power bit; 0 for a unit number outside 1 to 12.
    std::uint32_t powerWord() const;
    unsigned char getReadoutStation() const { return readoutStation; }
    unsigned char getUnitIndex() const { return unitIndex; }
    IOOperation::OutputRegister& getOutputRegister() const { return *output; }
    IOOperation::InterruptRegister& getInterruptRegister() const { return *interrupts; }
    StepMotorController& getController() const { return *controller; }
    double getRampTime() const { return rampTime; }
    int getStartSpeed() const { return startSpeed; }
    int getTopSpeed() const { return topSpeed; }

protected:
    bool holdsSlot() const { return MOVING_motor.load() == this; }
    bool anotherMoves() const;
    void takeLimitLines(unsigned int state);
    bool disableMoveLamSources();
    // Power off, LAM sources back on, the controller's end flags cleared.
    bool finishMove();
    // The registration that follows a Register or UnRegister on the interrupt register.
    void rearmInterrupts();

    IOOperation::OutputRegister* output;
    IOOperation::InterruptRegister* interrupts;
    StepMotorController* controller;
    unsigned char readoutStation;
    unsigned char unitIndex;
    double rampTime;
    int startSpeed;
    int topSpeed;

private:
    bool switchDisplay();
    bool waitForLines(bool on);
};

} // namespace Positioner
