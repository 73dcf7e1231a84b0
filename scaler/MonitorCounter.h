#pragma once

#include "scaler/CamacCounter.h"

#include <string>

namespace Scaler {

// The beam monitor counter: a 36-bit monitor counter, a 36-bit count preset and a
// 24-bit time preset (the active one ends the run), an intensity monitor that flags
// a low count rate, and a control register. A read gives two values: the monitor
// count and the elapsed part of the active preset.
class MonitorCounter : public CamacCounter<unsigned long> {
public:
    // The module's parts; scode gives each one's subaddress.
    enum MODES : int { MODULE = 0, MONITOR = 1, COUNT_PRESET = 2, TIME_PRESET = 3, INTENSITY = 4, CONTROL = 5 };
    static constexpr unsigned char scode[6] = {0, 1, 3, 5, 6, 11};

    // A read that failed every attempt.
    static constexpr unsigned long READ_FAILED = 0xFFFFFFFFFFFFFFFEul;
    static constexpr unsigned long ALL_ONES = 0xFFFFFFFFFFFFFFFFul;
    static constexpr int READ_ATTEMPTS = 10;
    static constexpr int DISABLE_ATTEMPTS = 11;

    MonitorCounter(std::string name, Camac& crate, unsigned char station, bool opMode, unsigned long preset,
                   bool intensityOn, unsigned short level, unsigned char repeatCount, bool stopOnLowIntensity,
                   bool lamUse);
    ~MonitorCounter() override;

    bool SetupHW() override;
    bool StartHW() override;
    bool StopHW() override;
    bool ReadCountsHW(unsigned long* values, double* remaining) override;
    bool isFinishedHW() override;

    // In ARMED the value also goes to the module at once. A value wider than the
    // active preset register is refused.
    bool SetPreset(unsigned long value) override;
    bool ChangeOpMode(bool opMode);
    bool SetIntensityParameters(bool on, unsigned short level, unsigned char repeatCount, bool stopOnLow);
    bool SetLAMUse(bool use);

    unsigned long readLL(MODES which);
    bool writeLL(MODES which, unsigned long value);
    bool testLAM(MODES which);
    bool clearLAM(MODES which);
    bool enableDisable(MODES which, bool enable);
    bool testLFlag(MODES which);

    bool getOpMode() const { return opMode; }
    bool getStopOnLowIntensity() const { return stopOnLowIntensity; }
    unsigned int getIntensityWord() const { return intensityWord; }
    unsigned short getLevel() const { return static_cast<unsigned short>(intensityWord & 0xFFFF); }
    unsigned char getRepeatCount() const { return static_cast<unsigned char>(intensityWord >> 16); }

private:
    MODES activePreset() const { return opMode ? COUNT_PRESET : TIME_PRESET; }
    // All ones in the active preset register: the preset has run out.
    unsigned long runOutValue() const { return opMode ? 0xFFFFFFFFFul : 0xFFFFFFul; }
    bool readWord(unsigned char a, unsigned int& word);
    bool control(unsigned char a, unsigned char f, unsigned char mask);
    void disableWithRetries(MODES which);

    bool opMode;
    bool stopOnLowIntensity;
    unsigned int intensityWord;
};

} // namespace Scaler
