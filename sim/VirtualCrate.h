#pragma once

#include "sim/CrateModel.h"
#include "sim/EncoderReadoutModel.h"
#include "sim/HarwellCounterModel.h"
#include "sim/InstrumentMechanics.h"
#include "sim/InterruptRegisterModel.h"
#include "sim/MonitorCounterModel.h"
#include "sim/OutputRegisterModel.h"
#include "sim/RTCTimerModel.h"
#include "sim/StepMotorControllerModel.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sim {

// Crate 1 of the monochromator scan tool, with its motors and the beam: encoder read-out
// module at station 2, step motor controller at 4 (channel 1 drives the motors), monitor
// counter at 8, interrupt register at 13 (limit lines and air pressure), output register
// at 14 (driver power and air valves). The monitor sees a rocking curve in MRotate and
// MTilt. Beyond the scan tool's set: a Harwell preset counter at 18 that counts the same
// beam, and an RTC timer at 19.
class VirtualCrate {
public:
    static constexpr unsigned READOUT_STATION = 2;
    static constexpr unsigned CONTROLLER_STATION = 4;
    static constexpr unsigned MONITOR_STATION = 8;
    static constexpr unsigned INTERRUPT_STATION = 13;
    static constexpr unsigned OUTPUT_STATION = 14;
    static constexpr unsigned HARWELL_COUNTER_STATION = 18;
    static constexpr unsigned RTC_STATION = 19;

    // The beam: background plus a peak in MRotate and MTilt (uniform positions).
    struct Peak {
        double centre;
        double width;
    };
    static constexpr double BACKGROUND = 200.0;
    static constexpr double PEAK_HEIGHT = 50000.0;
    static constexpr Peak ROTATE_PEAK{38245.0, 150.0};
    static constexpr Peak TILT_PEAK{2500.0, 900.0};

    // seed: the monitor counter's random source (the Harwell counter's is seed + 1).
    explicit VirtualCrate(std::uint64_t seed = 1, unsigned crateNumber = 1);
    VirtualCrate(const VirtualCrate&) = delete;
    VirtualCrate& operator=(const VirtualCrate&) = delete;

    CrateModel& crate() { return model; }
    // Advances the crate clock: motors move, the monitor counts.
    void advance(std::chrono::nanoseconds dt) { model.advance(dt); }

    // Counts per second at the current positions; 0 while the beam is off.
    double beamRate() const;
    static double beamRateAt(std::uint32_t rotate, std::uint32_t tilt);
    void setBeam(bool on) { beam = on; }
    bool beamOn() const { return beam; }

    // Raw encoder values of the motors by name (MTilt, MShift, MRotate, DArmRotate);
    // position() gives 0xFFFFFFFF for an unknown name.
    std::uint32_t position(const std::string& motor) const;
    bool setPosition(const std::string& motor, std::uint32_t raw);
    std::uint32_t outputs() const { return output->outputs(); }
    // Called under the crate's lock after every change of the output register (power
    // and air); set it before the crate serves commands.
    void setOutputObserver(std::function<void(std::uint32_t)> observer) { outputObserver = std::move(observer); }
    bool airPressure() const { return motors->airPressure(); }

    InstrumentMechanics& mechanics() { return *motors; }
    EncoderReadoutModel& readout() { return *encoders; }
    StepMotorControllerModel& controller() { return *stepper; }
    MonitorCounterModel& monitor() { return *counter; }
    InterruptRegisterModel& interrupts() { return *lines; }
    OutputRegisterModel& outputRegister() { return *output; }
    HarwellCounterModel& harwellCounter() { return *preset; }
    RTCTimerModel& rtcTimer() { return *timer; }

private:
    CrateModel model;
    std::shared_ptr<InstrumentMechanics> motors;
    std::shared_ptr<EncoderReadoutModel> encoders;
    std::shared_ptr<StepMotorControllerModel> stepper;
    std::shared_ptr<MonitorCounterModel> counter;
    std::shared_ptr<InterruptRegisterModel> lines;
    std::shared_ptr<OutputRegisterModel> output;
    std::shared_ptr<HarwellCounterModel> preset;
    std::shared_ptr<RTCTimerModel> timer;
    std::atomic<bool> beam{true};
    std::function<void(std::uint32_t)> outputObserver;
};

} // namespace sim
