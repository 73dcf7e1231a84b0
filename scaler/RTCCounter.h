#pragma once

#include "scaler/CamacCounter.h"

#include <string>

namespace Scaler {

// The SEN RTC timer: a 16-bit timer on a clock with a selectable division. A read
// gives one value, the clock ticks since the start.
class RTCCounter : public CamacCounter<unsigned short> {
public:
    // The division of the clock; the factor of code d >= 1 is 8 to the power d - 1.
    enum DIVISOR : int {
        DIV_STOP = 0,
        DIV_1 = 1,
        DIV_8 = 2,
        DIV_64 = 3,
        DIV_512 = 4,
        DIV_4096 = 5,
        DIV_32768 = 6,
        DIV_262144 = 7,
    };
    // The count of a preset-free run that ran through the whole range.
    static constexpr unsigned short FULL_RUN = 65535;

    RTCCounter(std::string name, Camac& crate, unsigned char station, unsigned short preset, DIVISOR division,
               bool lamUse);

    bool SetupHW() override;
    bool StartHW() override;
    bool StopHW() override;
    bool ReadCountsHW(unsigned short* values, double* remaining) override;
    bool isFinishedHW() override;

    // The code of the largest division factor not above factor; below 1 the stopped clock.
    static DIVISOR num2div(int factor);
    // The one-hot form the module takes: 0 for DIV_STOP, else 1 shifted left by code - 1.
    static unsigned short divisorBitsOf(DIVISOR division);
    DIVISOR GetFrequencyDivisor() const;
    // Stored as given; the module gets it at the next set-up.
    void setDivisorBits(unsigned short bits) { divisorBits = bits; }
    unsigned short getDivisorBits() const { return divisorBits; }

private:
    // True when the module reports the end of the run: its LAM, or its status without Q.
    bool endReported();

    unsigned short divisorBits;
    bool finishedSeen = false;
};

} // namespace Scaler
