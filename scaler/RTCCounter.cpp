/*
 * Drives a 16-bit CAMAC timer. SetupHW writes the one-hot division to subaddress 1 and enables the
 * LAM; StartHW loads the preset or starts a preset-free run, and StopHW stops the clock by writing
 * 0 division bits. finishedSeen is reset at each set-up and set by isFinishedHW or StopHW.
 * ReadCountsHW uses it to tell a preset-free run that wrapped to 0 from one that never ticked.
 */
#include "scaler/RTCCounter.h"

namespace Scaler {

namespace {

constexpr unsigned int WORD_MASK = 0xFFFFFF;
constexpr unsigned int LOW_16 = 0xFFFF;

} // namespace

RTCCounter::RTCCounter(std::string name, Camac& crate, unsigned char station, unsigned short preset, DIVISOR division,
                       bool lamUse)
    : CamacCounter<unsigned short>({std::move(name)}, 1, {1}, crate, station, preset, lamUse, false),
      divisorBits(divisorBitsOf(division))
{
}

bool RTCCounter::SetupHW()
{
    finishedSeen = false;
    if (lamUse && !camac.Control(0, 26, station, controlMask()))
        return false;
    return camac.setData(1, 16, station, divisorBits, writeMask());
}

bool RTCCounter::StartHW()
{
    if (preset != 0)
        return camac.setData(0, 16, station, preset, writeMask());
    return camac.Control(0, 28, station, readMask());
}

// A preset-free run that ran full while nobody polled reads 0 after the stop, like one
// that never ticked: the end is asked for before the LAM is cleared.
bool RTCCounter::StopHW()
{
    if (!camac.setData(1, 16, station, 0, writeMask()))
        return false;
    if (preset == 0 && !finishedSeen)
        finishedSeen = endReported();
    if (!lamUse)
        return true;
    return camac.Control(0, 10, station, controlMask()) && camac.Control(0, 24, station, controlMask());
}

bool RTCCounter::ReadCountsHW(unsigned short* values, double* remaining)
{
    unsigned int word = 0;
    if (!values || !camac.getData(0, 0, station, word, readMask()))
        return false;
    const unsigned int v = word & WORD_MASK;
    if (preset != 0) {
        // With a preset the register holds 65535 minus the ticks left. Preset 100 with a register
        // of 65445 gives (100 + 65445 + 1) & 0xFFFF = 10 ticks and 90 remaining.
        values[0] = static_cast<unsigned short>((preset + v + 1) & LOW_16);
    } else {
        values[0] = static_cast<unsigned short>(v & LOW_16);
        if (values[0] == 0 && finishedSeen)
            values[0] = FULL_RUN;
    }
    if (remaining)
        *remaining = static_cast<double>(LOW_16 - (v & LOW_16));
    return true;
}

bool RTCCounter::isFinishedHW()
{
    finishedSeen = endReported();
    return finishedSeen;
}

bool RTCCounter::endReported()
{
    // The end is a missing Q at F27: a failed transfer must not pass for it.
    const auto q = test(0, lamUse ? 8 : 27);
    // With a LAM the end is Q at F8; without one it is no Q at F27.
    return q && *q == lamUse;
}

RTCCounter::DIVISOR RTCCounter::num2div(int factor)
{
    if (factor < 1)
        return DIV_STOP;
    int code = DIV_1;
    // Factor 100 passes 8 and 64 but not 512, which gives DIV_64. Factors from 262144 up stop at
    // DIV_262144, and long long keeps the multiplying from overflowing.
    for (long long next = 8; next <= factor && code < DIV_262144; next *= 8)
        ++code;
    return static_cast<DIVISOR>(code);
}

unsigned short RTCCounter::divisorBitsOf(DIVISOR division)
{
    if (division < DIV_1 || division > DIV_262144)
        return 0;
    return static_cast<unsigned short>(1u << (division - 1));
}

RTCCounter::DIVISOR RTCCounter::GetFrequencyDivisor() const
{
    for (int code = DIV_1; code <= DIV_262144; ++code)
        if (divisorBits == (1u << (code - 1)))
            return static_cast<DIVISOR>(code);
    return DIV_STOP;
}

} // namespace Scaler
