/*
 * Drives a CAMAC beam-monitor module whose parts are reached at the subaddresses in scode. SetupHW
 * writes the mode, the intensity word and the active preset, clears the monitor, and arms and
 * clears the LAMs; StartHW and StopHW enable and disable the whole module. opMode chooses the
 * count or the time preset as the active one, and every read, LAM clear and status test follows
 * that choice. Mode, intensity and LAM settings change only in IDLE and take effect at the next
 * set-up.
 */
#include "scaler/MonitorCounter.h"

#include <iostream>

namespace Scaler {

namespace {

constexpr unsigned long LOW_24 = 0xFFFFFF;
constexpr unsigned long HIGH_12 = 0xFFF;

// The level goes in the low 16 bits and the repeat count's low 4 bits in bits 16-19: level 1000
// with repeat 3 gives 0x303E8, and repeat 19 acts as 3. The class treats a word of 0 as no
// intensity monitoring, so on with level 0 and repeat 0 also counts as off.
unsigned int intensityWordOf(bool on, unsigned short level, unsigned char repeatCount)
{
    return on ? level | ((repeatCount & 15u) << 16) : 0;
}

} // namespace

MonitorCounter::MonitorCounter(std::string name, Camac& crate, unsigned char station, bool opMode, unsigned long preset,
                               bool intensityOn, unsigned short level, unsigned char repeatCount,
                               bool stopOnLowIntensity, bool lamUse)
    : CamacCounter<unsigned long>({std::move(name)}, 2, {2}, crate, station, preset, lamUse, true), opMode(opMode),
      stopOnLowIntensity(stopOnLowIntensity), intensityWord(intensityWordOf(intensityOn, level, repeatCount))
{
}

// Leaves no LAM source armed that could disturb other users of the crate.
MonitorCounter::~MonitorCounter()
{
    if (!lamUse)
        return;
    disableWithRetries(activePreset());
    if (intensityWord != 0)
        disableWithRetries(INTENSITY);
}

bool MonitorCounter::SetupHW()
{
    const MODES p = activePreset();
    // Control word 1 selects the count preset and 2 the time preset.
    if (!camac.setData(scode[CONTROL], 17, station, opMode ? 1 : 2, controlMask()))
        return false;
    if (intensityWord != 0 && !writeLL(INTENSITY, intensityWord))
        return false;
    // The preset goes into the active register before F9 clears the monitor counter.
    if (!writeLL(p, preset) || !control(scode[MONITOR], 9, controlMask()))
        return false;
    if (lamUse) {
        if (!enableDisable(CONTROL, true) || !enableDisable(p, true))
            return false;
        // The intensity LAM is enabled only when low intensity should end the run, but it is
        // cleared below whenever the intensity word is non-zero.
        if (intensityWord != 0 && stopOnLowIntensity && !enableDisable(INTENSITY, true))
            return false;
    }
    if (intensityWord != 0 && !clearLAM(INTENSITY))
        return false;
    return clearLAM(p);
}

bool MonitorCounter::StartHW()
{
    return enableDisable(MODULE, true);
}

bool MonitorCounter::StopHW()
{
    if (!enableDisable(MODULE, false))
        return false;
    if (intensityWord != 0 && !clearLAM(INTENSITY))
        return false;
    if (!clearLAM(activePreset()))
        return false;
    return !lamUse || enableDisable(CONTROL, false);
}

// The elapsed value comes from the preset register also for the final read, so that
// a run stopped early or ended by low intensity does not report the whole preset.
bool MonitorCounter::ReadCountsHW(unsigned long* values, double* remaining)
{
    if (!values || getCounterNo() < 2)
        return false;
    values[0] = readLL(MONITOR);
    // The preset register is read only after a good monitor read. A 36-bit value never equals
    // READ_FAILED, so a failure cannot pass for a count.
    values[1] = values[0] == READ_FAILED ? READ_FAILED : readLL(activePreset());
    if (values[1] == READ_FAILED)
        return false;
    const unsigned long rest = values[1];
    double left = 0.0;
    // A count preset of 1000 with 250 in the register gives 750 elapsed and 250 left. A time
    // register of 0xFFFFFF, all ones, means it ran out, giving the whole preset and 0 left.
    if (rest == runOutValue()) {
        values[1] = preset;
    } else {
        left = static_cast<double>(rest);
        // More left than the stored preset: the preset was changed after the set-up.
        values[1] = rest > preset ? 0 : preset - rest;
    }
    if (remaining)
        *remaining = left;
    return true;
}

bool MonitorCounter::isFinishedHW()
{
    if (lamUse)
        return testLAM(MODULE);
    if (testLFlag(activePreset()))
        return true;
    return intensityWord != 0 && stopOnLowIntensity && testLFlag(INTENSITY);
}

bool MonitorCounter::SetPreset(unsigned long value)
{
    // A value equal to the run-out pattern is still accepted. In ARMED, a failed write leaves the
    // stored preset unchanged.
    if (getState() == COUNTING || value > runOutValue())
        return false;
    if (getState() == ARMED && !writeLL(activePreset(), value))
        return false;
    preset = value;
    return true;
}

bool MonitorCounter::ChangeOpMode(bool mode)
{
    if (getState() != IDLE)
        return false;
    opMode = mode;
    return true;
}

bool MonitorCounter::SetIntensityParameters(bool on, unsigned short level, unsigned char repeatCount, bool stopOnLow)
{
    if (getState() != IDLE)
        return false;
    stopOnLowIntensity = stopOnLow;
    intensityWord = intensityWordOf(on, level, repeatCount);
    return true;
}

bool MonitorCounter::SetLAMUse(bool use)
{
    if (lamUse == use)
        return true;
    if (getState() != IDLE)
        return false;
    lamUse = use;
    return true;
}

unsigned long MonitorCounter::readLL(MODES which)
{
    unsigned int low = 0;
    unsigned int high = 0;
    switch (which) {
    case MONITOR:
    case COUNT_PRESET:
        // The high 12 bits sit at the next subaddress: low 0x000010 with high 0x002 gives
        // 0x2000010. Parts without a register here give ALL_ONES, which differs from READ_FAILED.
        if (!readWord(scode[which], low) || !readWord(static_cast<unsigned char>(scode[which] + 1), high))
            return READ_FAILED;
        return (low & LOW_24) + ((high & HIGH_12) << 24);
    case TIME_PRESET:
        if (!readWord(scode[which], low))
            return READ_FAILED;
        return low & LOW_24;
    default:
        return ALL_ONES;
    }
}

// A value the register cannot hold is refused rather than cut to its width.
bool MonitorCounter::writeLL(MODES which, unsigned long value)
{
    switch (which) {
    case COUNT_PRESET:
        // The upper 12 bits go first, to the subaddress after the low word. MONITOR and the other
        // parts cannot be written and give false.
        return value <= 0xFFFFFFFFFul &&
               camac.setData(scode[which] + 1, 16, station, static_cast<unsigned int>(value >> 24), writeMask()) &&
               camac.setData(scode[which], 16, station, static_cast<unsigned int>(value & LOW_24), writeMask());
    case TIME_PRESET:
        return value <= LOW_24 &&
               camac.setData(scode[which], 16, station, static_cast<unsigned int>(value), writeMask());
    case INTENSITY:
        return value <= LOW_24 &&
               camac.setData(scode[which], 16, station, static_cast<unsigned int>(value), controlMask());
    default:
        return false;
    }
}

bool MonitorCounter::testLAM(MODES which)
{
    switch (which) {
    case MODULE:
    case COUNT_PRESET:
    case TIME_PRESET:
    case INTENSITY:
        return test(scode[which], 8).value_or(false);
    default:
        return false;
    }
}

bool MonitorCounter::clearLAM(MODES which)
{
    switch (which) {
    case COUNT_PRESET:
    case TIME_PRESET:
    case INTENSITY:
        // Only the two presets and the intensity monitor have a LAM cleared here; MODULE and
        // CONTROL give false.
        return control(scode[which], 10, controlMask());
    default:
        return false;
    }
}

bool MonitorCounter::enableDisable(MODES which, bool enable)
{
    switch (which) {
    case MODULE:
    case COUNT_PRESET:
    case TIME_PRESET:
    case INTENSITY:
    case CONTROL:
        // F26 enables and F24 disables. MONITOR is refused.
        return control(scode[which], enable ? 26 : 24, controlMask());
    default:
        return false;
    }
}

bool MonitorCounter::testLFlag(MODES which)
{
    switch (which) {
    case COUNT_PRESET:
    case TIME_PRESET:
    case INTENSITY:
        return test(scode[which], 27).value_or(false);
    default:
        return false;
    }
}

bool MonitorCounter::readWord(unsigned char a, unsigned int& word)
{
    for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt)
        if (camac.getData(a, 0, station, word, readMask()))
            return true;
    return false;
}

bool MonitorCounter::control(unsigned char a, unsigned char f, unsigned char mask)
{
    return camac.Control(a, f, station, mask);
}

void MonitorCounter::disableWithRetries(MODES which)
{
    for (int attempt = 0; attempt < DISABLE_ATTEMPTS; ++attempt)
        if (enableDisable(which, false))
            return;
    // Only the destructor calls this, which is why its name is in the message.
    std::cerr << "Error: MonitorCounter::~MonitorCounter: communication trouble!\n";
}

} // namespace Scaler
