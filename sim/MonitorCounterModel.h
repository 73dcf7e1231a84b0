#pragma once

#include "sim/CamacModule.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>

namespace sim {

// The beam monitor counter module: a 36-bit monitor counter; a 36-bit count preset
// that counts down per monitor count and a 24-bit time preset that counts down once
// per second; an intensity monitor that flags a count rate below its warning level
// for its repeat count of seconds in a row; LAMs per part and a module LAM; a control
// register (bit 0 count preset active, bit 1 time preset active). When the active
// preset runs out the module stops and the register reads all ones. Monitor counts
// are Poisson distributed around rate x time.
class MonitorCounterModel : public CamacModule {
public:
    using RateProvider = std::function<double()>;
    static constexpr double DEFAULT_RATE = 1000.0;

    explicit MonitorCounterModel(std::uint64_t seed = 1, double countsPerSecond = DEFAULT_RATE);

    // The beam seen by the monitor, in counts per second; 0 is the beam switched off.
    // The provider is called under the crate's lock.
    void setRateProvider(RateProvider provider);
    void setRate(double countsPerSecond);

    CamacAnswer command(unsigned a, unsigned f, std::uint32_t data) override;
    void advance(std::chrono::nanoseconds dt) override;
    void initialise() override;
    void clear() override;
    bool lam() const override;

    // For tests, under the crate's lock when the crate may be in use.
    bool counting() const { return isCounting; }
    std::uint64_t monitorCount() const { return monitor; }
    std::uint64_t countPresetRegister() const { return countPreset; }
    std::uint32_t timePresetRegister() const { return timePreset; }
    std::uint32_t controlRegister() const { return controlWord; }
    std::uint32_t intensityWord() const { return intensity; }

private:
    enum Part { COUNT_PART, TIME_PART, INTENSITY_PART, PARTS };

    CamacAnswer read(unsigned a) const;
    CamacAnswer write(unsigned a, unsigned f, std::uint32_t data);
    CamacAnswer partControl(Part part, unsigned f);
    void countFor(std::chrono::nanoseconds span);
    void secondElapsed();
    void runOut(Part part);
    bool partLam(Part part) const { return flags[part] && enables[part]; }

    std::mt19937_64 random;
    RateProvider rate;

    bool isCounting = false;
    std::uint64_t monitor = 0;
    std::uint64_t countPreset = 0;
    std::uint32_t timePreset = 0;
    std::uint32_t intensity = 0;
    std::uint32_t controlWord = 0;
    bool moduleLamEnabled = false;
    bool flags[PARTS] = {};
    bool enables[PARTS] = {};
    // Time since the last whole second of counting, and the counts within that second.
    std::chrono::nanoseconds phase{0};
    std::uint64_t countsThisSecond = 0;
    unsigned lowSeconds = 0;
};

} // namespace sim
