#include "scaler/PSDCounter.h"

#include <cmath>
#include <iostream>
#include <vector>

namespace Scaler {

namespace {

// A discriminator query that failed.
constexpr unsigned short DISCRIMINATOR_FAILED = 65534;
// A time query that failed.
constexpr double TIME_FAILED = -1.0;

bool acceptedChannels(int channels)
{
    return channels == 256 || channels == 512 || channels == 1024 || channels == 2048;
}

// The values are sized before the card is asked: a channel number the card cannot have
// (a negative one, or one that would allocate gigabytes) gives none, and ChangeChannel
// below refuses it with its message.
int valuesFor(int channels)
{
    return channels >= 0 && channels <= 2048 ? channels : 0;
}

} // namespace

PSDCounter::PSDCounter(std::string name, double truePreset, double livePreset, int channels, int lowDiscriminator,
                       int highDiscriminator, GATE_MODE gate, double deadTimeDelay, int serialNumber,
                       double timeoutMs, unsigned short adcOffset)
    : Counter<unsigned int>({std::move(name)}, valuesFor(channels), {valuesFor(channels)}),
      TrumpPCI(serialNumber, timeoutMs)
{
    const bool initialised = clearAll() && setDTimeDelay(deadTimeDelay) && setOffset(adcOffset) &&
                             getDTimeDelay() == deadTimeDelay && getOffset() == adcOffset;
    if (!initialised)
        std::cerr << "ERROR: PSDCounter class is not initialized correctly!\n";
    if (!ChangePresets(truePreset, livePreset))
        std::cerr << "ERROR: PSDCounter::PDSCounter: trouble with setup of presets!\n";
    if (!ChangeChannel(channels, lowDiscriminator, highDiscriminator))
        std::cerr << "ERROR: PSDCounter::PDSCounter: trouble with setup of channels!\n";
    if (!ChangeGate(gate))
        std::cerr << "ERROR: PSDCounter::PDSCounter: trouble with setup of gates!\n";
}

double PSDCounter::quantise(double seconds)
{
    return std::round(seconds * TICKS_PER_SECOND) / TICKS_PER_SECOND;
}

bool PSDCounter::SetupHW()
{
    return clearTimeData();
}

bool PSDCounter::StartHW()
{
    return StopStart(false);
}

bool PSDCounter::StopHW()
{
    return StopStart(true);
}

// A card that cannot be asked is taken as not acquiring, so that no poll waits on it.
bool PSDCounter::isFinishedHW()
{
    return !getStatus();
}

// The spectrum goes through a scratch buffer so that a failed read never leaves a
// partial spectrum in counts.
bool PSDCounter::ReadCountsHW(unsigned int* counts, double* remaining)
{
    const int n = getCounterNo();
    if (!counts)
        return false;
    std::vector<unsigned int> spectrum(static_cast<std::size_t>(n));
    if (!getDataSet(0, n, spectrum.data(), nullptr))
        return false;
    double t1 = 0, t2 = 0;
    unsigned short u = 0;
    std::string word;
    if (!getStatus(&t1, &t2, &u, word))
        return false;
    std::copy(spectrum.begin(), spectrum.end(), counts);
    if (!remaining)
        return true;
    if (truePresetSet && livePresetSet)
        *remaining = std::min(getTime(true, false, true), getTime(true, true, true));
    else if (truePresetSet)
        *remaining = getTime(true, true, true);
    else if (livePresetSet)
        *remaining = getTime(true, false, true);
    else
        *remaining = NO_PRESET_REMAINING;
    return *remaining > TIME_FAILED;
}

bool PSDCounter::ChangePresets(double truePreset, double livePreset)
{
    // Written so that a preset that is not a number is refused as well.
    if (getState() != IDLE || !(truePreset >= 0) || !(livePreset >= 0))
        return false;
    const double t = quantise(truePreset);
    const double l = quantise(livePreset);
    if (!clearPresets())
        return false;
    // The flags follow what the card holds, also when a later step fails, so that the
    // remaining time never asks for a preset that is not loaded.
    truePresetSet = false;
    livePresetSet = false;
    if (t > 0) {
        if (!setTime(t, true, false))
            return false;
        truePresetSet = true;
    }
    if (l > 0) {
        if (!setTime(l, false, false))
            return false;
        livePresetSet = true;
    }
    if (getTime(true, true, false) != t)
        return false;
    const double liveBack = getTime(true, false, false);
    if (!(liveBack >= 0) || liveBack != l)
        return false;
    return true;
}

bool PSDCounter::GetPresets(double* truePreset, double* livePreset)
{
    bool ok = true;
    if (truePreset) {
        *truePreset = getTime(true, true, false);
        ok = ok && *truePreset >= 0;
    }
    if (livePreset) {
        *livePreset = getTime(true, false, false);
        ok = ok && *livePreset >= 0;
    }
    return ok;
}

bool PSDCounter::ChangeGate(GATE_MODE gate)
{
    if (getState() != IDLE)
        return false;
    if (gate != GATE_OFF && gate != GATE_COINCIDENT && gate != GATE_ANTICOINCIDENT)
        return false;
    if (!setGate(gate))
        return false;
    return getGate() == gate;
}

bool PSDCounter::ChangeChannel(int channels, int low, int high)
{
    if (getState() != IDLE || !acceptedChannels(channels))
        return false;
    if (!(0 <= low && low < high && high < channels))
        return false;
    if (channels != getCounterNo() && !changeCounterNo(channels, {channels}))
        return false;
    if (!setGainConv(channels) || !setDataRange(0, channels) || !setDiscriminator(low, true) ||
        !setDiscriminator(high, false))
        return false;
    int c = 0, l = 0, h = 0;
    return GetChannel(&c, &l, &h) && c == channels && l == low && h == high;
}

bool PSDCounter::GetChannel(int* channels, int* low, int* high)
{
    if (!channels || !low || !high)
        return false;
    int n = 0;
    if (!getGainConv(&n, nullptr))
        return false;
    *channels = n;
    if (n != getCounterNo()) {
        // The card is the authority on its channel number; the caller asks again.
        if (getState() == IDLE)
            changeCounterNo(n, {n});
        return false;
    }
    int first = 0, length = 0;
    if (!getDataRange(&first, &length) || length != n || first != 0)
        return false;
    const unsigned short l = getDiscriminator(true);
    const unsigned short h = getDiscriminator(false);
    *low = l;
    *high = h;
    return l != DISCRIMINATOR_FAILED && h != DISCRIMINATOR_FAILED;
}

bool PSDCounter::TestWriteTimeData(unsigned int data, double trueTime, double liveTime)
{
    if (getState() != ARMED)
        return false;
    return setData(data) && setTime(trueTime, true, true) && setTime(liveTime, false, true);
}

} // namespace Scaler
