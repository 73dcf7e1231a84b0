/*
 * Builds a simulated crate in which one shared set of motor mechanics drives the encoder readout,
 * the stepper controller, the interrupt lines and the output register. Two counters seeded one
 * apart take their rate from a beam intensity that depends on the rotate and tilt motor positions.
 * Each model is inserted at its own station.
 */
#include "sim/VirtualCrate.h"

#include <cmath>

namespace sim {

namespace {

// Position reported for a motor name the mechanics do not know.
constexpr std::uint32_t UNKNOWN = 0xFFFFFFFF;

double gauss(double x, VirtualCrate::Peak peak)
{
    const double d = x - peak.centre;
    // Unnormalised Gaussian, 1 at the centre; one width away it gives exp(-0.5), about 0.61.
    return std::exp(-d * d / (2.0 * peak.width * peak.width));
}

} // namespace

VirtualCrate::VirtualCrate(std::uint64_t seed, unsigned crateNumber)
    : model(crateNumber), motors(std::make_shared<InstrumentMechanics>(InstrumentMechanics::scanToolMotors())),
      encoders(std::make_shared<EncoderReadoutModel>([m = motors](unsigned sub) { return m->encoder(sub); })),
      stepper(std::make_shared<StepMotorControllerModel>()), counter(std::make_shared<MonitorCounterModel>(seed)),
      lines(std::make_shared<InterruptRegisterModel>()), output(std::make_shared<OutputRegisterModel>()),
      preset(std::make_shared<HarwellCounterModel>(seed + 1)), timer(std::make_shared<RTCTimerModel>())
{
    stepper->attach(1, motors);
    output->setOnChange([this](std::uint32_t outputs) {
        // Motors take the new outputs before any observer sees them.
        motors->setOutputs(outputs);
        if (outputObserver)
            outputObserver(outputs);
    });
    lines->setLineProvider([m = motors] { return m->lines(); });
    counter->setRateProvider([this] { return beamRate(); });
    preset->setRateProvider([this] { return beamRate(); });
    model.insert(READOUT_STATION, encoders);
    model.insert(CONTROLLER_STATION, stepper);
    model.insert(MONITOR_STATION, counter);
    model.insert(INTERRUPT_STATION, lines);
    model.insert(OUTPUT_STATION, output);
    model.insert(HARWELL_COUNTER_STATION, preset);
    model.insert(RTC_STATION, timer);
}

double VirtualCrate::beamRateAt(std::uint32_t rotate, std::uint32_t tilt)
{
    // Both Gaussians multiply, so PEAK_HEIGHT adds fully only with both motors at their centres.
    return BACKGROUND + PEAK_HEIGHT * gauss(rotate, ROTATE_PEAK) * gauss(tilt, TILT_PEAK);
}

double VirtualCrate::beamRate() const
{
    // With the beam off, both counters see zero, not BACKGROUND.
    if (!beam)
        return 0.0;
    return beamRateAt(position("MRotate"), position("MTilt"));
}

std::uint32_t VirtualCrate::position(const std::string& motor) const
{
    const auto index = motors->find(motor);
    return index ? motors->position(*index) : UNKNOWN;
}

bool VirtualCrate::setPosition(const std::string& motor, std::uint32_t raw)
{
    const auto index = motors->find(motor);
    // An unknown name changes no motor.
    if (!index)
        return false;
    motors->setPosition(*index, raw);
    return true;
}

} // namespace sim
