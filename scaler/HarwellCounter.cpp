/*
 * Drives a 24-bit CAMAC preset counter at one station. The 9-bit control word can change only in
 * IDLE and is written at set-up, and the preset is loaded at the start. A read turns the
 * down-counted register back into counts since the start. SetupHW must come before StartHW,
 * because it fixes the status answer that isFinishedHW compares against and sets awaitingStart.
 * ReadCountsHW clears awaitingStart once a count appears, and isFinishedHW waits on that when no
 * LAM is used.
 */
#include "scaler/HarwellCounter.h"

namespace Scaler {

namespace {

struct Mnemonic {
    unsigned short bit;
    const char* text;
};
// Table order sets the order of code2str's output, so word 257 gives "A0N|LAE".
constexpr Mnemonic MNEMONICS[] = {
    {HarwellCounter::A0N, "A0N"}, {HarwellCounter::A1N, "A1N"}, {HarwellCounter::BPU, "BPU"},
    {HarwellCounter::A0X, "A0X"}, {HarwellCounter::A1X, "A1X"}, {HarwellCounter::LAX, "LAX"},
    {HarwellCounter::A0C, "A0C"}, {HarwellCounter::A1C, "A1C"}, {HarwellCounter::LAE, "LAE"},
};

constexpr unsigned int WRAP = HarwellCounter::COUNTER_MASK + 1;

} // namespace

HarwellCounter::HarwellCounter(std::string name, Camac& crate, unsigned char station, unsigned int preset,
                               unsigned short controlWord, bool lamUse)
    : CamacCounter<unsigned int>({std::move(name)}, 1, {1}, crate, station, preset, lamUse, false)
{
    SetControlRegister(controlWord);
}

bool HarwellCounter::SetupHW()
{
    // The counter would count down from the cut value while the reads use the whole one.
    if (preset > COUNTER_MASK)
        return false;
    // LAE turns LAM use on, but only at a set-up from IDLE, and nothing here turns it off again.
    if ((controlWord & LAE) && getState() == IDLE)
        lamUse = true;
    awaitingStart = true;
    // A1C wins over A0C when both are set. With neither, the status Q seen now, before the start,
    // becomes the answer isFinishedHW waits for, and a failed test ends the set-up with false.
    if (controlWord & A1C)
        finishedAnswer = true;
    else if (controlWord & A0C)
        finishedAnswer = false;
    else if (const auto q = test(0, 27))
        finishedAnswer = *q;
    else
        return false;
    if (lamUse && !camac.Control(0, 26, station, controlMask()))
        return false;
    if (preset == 0)
        return true;
    return camac.setData(2, 17, station, controlWord & CONTROL_BITS, controlMask());
}

bool HarwellCounter::StartHW()
{
    if (preset != 0)
        return camac.setData(0, 16, station, preset & COUNTER_MASK, writeMask());
    return camac.setData(0, 17, station, controlWord & CONTROL_BITS, controlMask());
}

bool HarwellCounter::StopHW()
{
    if (!camac.Control(2, 10, station, controlMask()))
        return false;
    return !lamUse || camac.Control(0, 24, station, controlMask());
}

bool HarwellCounter::ReadCountsHW(unsigned int* values, double* remaining)
{
    unsigned int word = 0;
    if (!values || !camac.getData(0, 0, station, word, readMask()))
        return false;
    const unsigned int toGo = word & COUNTER_MASK;
    double left = 0.0;
    // With preset 100, a register of 30 gives 70 counts and 30 left. A register of 0xFFFFF0 is
    // above the preset, so the counts are 100 + (0x1000000 - 0xFFFFF0) = 116 and nothing is left.
    if (preset >= toGo) {
        values[0] = preset - toGo;
        if (values[0] != 0)
            awaitingStart = false;
        left = toGo;
    } else {
        // Through zero: the counter went on from the top of its range.
        values[0] = preset + (WRAP - toGo);
        awaitingStart = false;
    }
    if (remaining)
        *remaining = left;
    return true;
}

bool HarwellCounter::isFinishedHW()
{
    if (lamUse)
        return test(0, 8).value_or(false);
    // Until a read shows a count, the status is not asked, so a counter that has not begun is not
    // taken as finished.
    if (awaitingStart) {
        unsigned int scratch = 0;
        if (!ReadCountsHW(&scratch, nullptr) || awaitingStart)
            return false;
    }
    const auto q = test(0, 27);
    return q && *q == finishedAnswer;
}

bool HarwellCounter::SetPreset(unsigned int value)
{
    return value <= COUNTER_MASK && CamacCounter<unsigned int>::SetPreset(value);
}

bool HarwellCounter::SetControlRegister(unsigned short word)
{
    if (getState() != IDLE)
        return false;
    controlWord = word & CONTROL_BITS;
    return true;
}

// The search is by substring, so separators and order do not matter and a repeated mnemonic sets
// its bit once.
unsigned short HarwellCounter::str2code(const std::string& text)
{
    unsigned short word = 0;
    for (const Mnemonic& m : MNEMONICS)
        if (text.find(m.text) != std::string::npos)
            word |= m.bit;
    return word;
}

std::string HarwellCounter::code2str(unsigned short word)
{
    std::string text;
    for (const Mnemonic& m : MNEMONICS) {
        if (word & m.bit) {
            text += '|';
            text += m.text;
        }
    }
    return text.empty() ? text : text.substr(1);
}

} // namespace Scaler
