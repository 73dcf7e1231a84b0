#pragma once

#include "camac/Camac.h"

#include <array>
#include <cstdint>

namespace Positioner {

// The six-channel CAMAC step motor controller (motors 1 to 6, channel = motor - 1).
// Remembers the control words and pair bits it wrote, so unchanged words cost no
// exchange on the line.
class StepMotorController {
public:
    // Results of ReadStatusRegister besides a status word.
    static constexpr unsigned int STATUS_BAD_MOTOR = 0x40000000;
    static constexpr unsigned int STATUS_READ_FAILED = 0x80000000;
    // A cached control word that could not be read.
    static constexpr unsigned int CONTROL_UNKNOWN = 0x80000000;
    // Control word: the LAM source enables and the master bit set with all of them.
    static constexpr unsigned int LAM_SOURCES = 0x8C00F0;
    static constexpr unsigned int LAM_MASTER = 0x400000;
    // Status word flags: end of move, limit switch, stop command.
    static constexpr unsigned int STATUS_END = 0x1;
    static constexpr unsigned int STATUS_LIMIT = 0x10000;
    static constexpr unsigned int STATUS_STOPPED = 0x20000;

    // Ramp times in seconds by ramp code.
    static constexpr std::array<double, 8> ramptime{0.0, 0.2, 0.5, 1.0, 1.4, 2.0, 2.8, 4.0};
    // Start speeds in steps per second by start-speed code.
    static constexpr std::array<std::uint16_t, 16> minspeed{12,  24,  36,  60,  96,  144, 180, 228,
                                                            276, 336, 396, 456, 516, 588, 684, 792};
    // Top speeds in steps per second at the upper end of each segment of the top-speed code.
    static constexpr std::array<std::uint16_t, 16> maxspeed{180,  365,  550,  740,  930,  1120, 1300, 1490,
                                                            1680, 1870, 2060, 2250, 2440, 2620, 2810, 3000};

    // Reads every channel's status word as its initial control word.
    StepMotorController(Camac& crate, unsigned char station);

    // Status bits 0-15 from A(c) F1, bits 16-23 from the channel pair's word.
    unsigned int ReadStatusRegister(unsigned char motor);
    bool SetRunningParameters(unsigned char motor, double ramp, int startSpeed, int topSpeed, bool pair, bool wordFlag);
    bool EnableDisableLAM(unsigned char motor, unsigned int bits, bool disable);

    static unsigned int ramp2code(double seconds);
    // Code for the start-speed table (top false) or the top-speed table (top true); -1 above
    // the top-speed table, which the running-parameter word carries as 255.
    static int speed2code(int speed, bool top);
    static unsigned int runningParameterWord(double ramp, int startSpeed, int topSpeed, bool wordFlag);
    // The top speed in steps per second that a top-speed code stands for.
    static double code2topspeed(unsigned int code);

    // The remaining register operations of the module, for the motors driving a channel.
    // Writing the target starts the move.
    bool WriteTarget(unsigned char motor, unsigned int machine);
    bool Stop();
    bool TestLAM();
    // Clears the stop, end and limit flags that a status word shows, in that order.
    bool ClearFlags(unsigned int status);

    // The control word last written or read for a motor; CONTROL_UNKNOWN when unknown
    // or the motor is outside 1 to 6.
    unsigned int controlWord(unsigned char motor) const;
    Camac& getCrate() const { return crate; }
    unsigned char getStation() const { return station; }

private:
    static constexpr int CHANNELS = 6;
    static bool validMotor(unsigned char motor) { return motor >= 1 && motor <= CHANNELS; }
    bool write(unsigned char a, unsigned char f, unsigned int data);
    bool clear(unsigned char a);

    Camac& crate;
    unsigned char station;
    std::array<bool, CHANNELS> pairBit{};
    std::array<bool, CHANNELS> pairBitWritten{};
    std::array<unsigned int, CHANNELS> control{};
};

} // namespace Positioner
