#pragma once

#include "mca/TrumpPCI.h"
#include "scaler/Counter.h"

#include <string>

class KAVELControl;

namespace Scaler {

// The detector's pulse-height spectrum on the analyser card as a counter: one value per
// spectrum channel. Presets are true and live times on the card's tick of 1/50 s; the
// card ends the run by itself when one runs out.
class PSDCounter : public Counter<unsigned int>, private TrumpPCI {
public:
    static constexpr double TICKS_PER_SECOND = 50.0;
    // The remaining time of a run without presets.
    static constexpr double NO_PRESET_REMAINING = -0.5;

    PSDCounter(std::string name, double truePreset, double livePreset, int channels, int lowDiscriminator,
               int highDiscriminator, GATE_MODE gate, double deadTimeDelay, int serialNumber, double timeoutMs,
               unsigned short adcOffset);

    bool SetupHW() override;
    bool StartHW() override;
    bool StopHW() override;
    bool ReadCountsHW(unsigned int* counts, double* remaining) override;
    bool isFinishedHW() override;

    bool ChangePresets(double truePreset, double livePreset);
    bool GetPresets(double* truePreset, double* livePreset);
    bool ChangeGate(GATE_MODE gate);
    bool ChangeChannel(int channels, int low, int high);
    bool GetChannel(int* channels, int* low, int* high);
    bool TestWriteTimeData(unsigned int data, double trueTime, double liveTime);

    bool isTruePresetSet() const { return truePresetSet; }
    bool isLivePresetSet() const { return livePresetSet; }

    // A time in seconds as the card holds it: the nearest whole tick, halves away from zero.
    static double quantise(double seconds);

private:
    // The configuration writer reads the card's settings back.
    friend class ::KAVELControl;

    bool truePresetSet = false;
    bool livePresetSet = false;
};

} // namespace Scaler
