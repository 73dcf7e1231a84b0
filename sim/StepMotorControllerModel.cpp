/*
 * Models the module's registers on CAMAC function and subaddress codes, keeping a target, a
 * control word, a status word and running parameters per channel. command() writes targets and
 * hands them to the channel's axis, which axis() picks as the attached one or else the built-in
 * ideal one. advance() lets every axis run, and ended() turns each outcome into status bits that
 * lam() and the status reads then see. The inspection accessors take motor numbers 1 to 6 and
 * return zero or false for any other number.
 */
#include "sim/StepMotorControllerModel.h"

#include <cmath>

namespace sim {

namespace {

// The module's top speeds in steps per second at the end of each of the 16 segments
// of the top-speed code; the low nibble of the code steps linearly through a segment.
constexpr double SEGMENT_END[16] = {180,  365,  550,  740,  930,  1120, 1300, 1490,
                                    1680, 1870, 2060, 2250, 2440, 2620, 2810, 3000};

// Decodes an 8-bit top-speed code: the high nibble picks a segment and the low nibble steps on
// from the previous segment's end in sixteenths. Code 0x23 gives 365 + (550 − 365) × 4 / 16 =
// 411.25, and code 0x00 gives 11.25, so no code yields zero speed.
double topSpeedOf(std::uint32_t code)
{
    const unsigned segment = (code >> 4) & 0xF;
    const double from = segment == 0 ? 0.0 : SEGMENT_END[segment - 1];
    return from + (SEGMENT_END[segment] - from) * ((code & 0xF) + 1) / 16.0;
}

} // namespace

// Pulses that go nowhere but a counter: moves straight to the target at the top speed.
class StepMotorControllerModel::IdealAxis : public StepperAxis {
public:
    // A new target restarts the move from wherever the axis stands, even in the middle of another
    // move.
    void start(std::uint32_t newTarget, double stepsPerSecond) override
    {
        target = newTarget;
        speed = stepsPerSecond;
        running = true;
    }
    Outcome stop() override
    {
        if (!running)
            return Outcome::None;
        running = false;
        // A stopped axis is left on a whole step, so the position read afterwards is exact.
        position = std::round(position);
        return Outcome::Stopped;
    }
    Outcome advance(std::chrono::nanoseconds dt) override
    {
        if (!running)
            return Outcome::None;
        // At 1000 steps per second a 1 ms slice covers one step. The move ends exactly on target
        // once the remaining gap fits in the slice, so a speed of zero only arrives when the axis
        // is already on target.
        const double step = speed * std::chrono::duration<double>(dt).count();
        const double gap = target - position;
        if (std::abs(gap) <= step) {
            position = target;
            running = false;
            return Outcome::Arrived;
        }
        position += gap > 0 ? step : -step;
        return Outcome::None;
    }
    bool moving() const override { return running; }
    std::uint32_t at() const { return static_cast<std::uint32_t>(std::floor(position)); }

private:
    double position = 0;
    double target = 0;
    double speed = 0;
    bool running = false;
};

namespace {

// F16 writes targets at A0–A5, running parameters at A6–A11 and pair registers at A12–A14. F1
// reads the low status halves at A0–A5 and the packed high halves of each pair at A6–A8.
constexpr unsigned PARAMETERS_FIRST = 6;
constexpr unsigned PAIR_STATUS_FIRST = 6;
constexpr unsigned PAIR_REGISTER_FIRST = 12;
constexpr std::uint32_t WORD16 = 0xFFFF;

} // namespace

StepMotorControllerModel::StepMotorControllerModel()
{
    // Every channel gets an ideal axis, so axis() always has one to fall back on when nothing is
    // attached.
    for (auto& channel : channels)
        channel.ideal = std::make_shared<IdealAxis>();
}

StepMotorControllerModel::~StepMotorControllerModel() = default;

void StepMotorControllerModel::attach(unsigned motor, std::shared_ptr<StepperAxis> axis)
{
    // Motor numbers outside 1 to 6 are ignored without error.
    if (motor >= 1 && motor <= CHANNELS)
        channels[motor - 1].axis = std::move(axis);
}

StepperAxis& StepMotorControllerModel::axis(Channel& channel)
{
    if (channel.axis)
        return *channel.axis;
    return *channel.ideal;
}

CamacAnswer StepMotorControllerModel::command(unsigned a, unsigned f, std::uint32_t data)
{
    const CamacAnswer done{true, true, 0};
    switch (f) {
    case 1:
        if (a < CHANNELS)
            return {true, true, channels[a].status & WORD16};
        if (a >= PAIR_STATUS_FIRST && a < PAIR_STATUS_FIRST + CHANNELS / 2)
            return {true, true, statusHigh(a - PAIR_STATUS_FIRST)};
        break;
    case 8:
        // The LAM test at A0 reports lam() in its answer.
        if (a == 0)
            return {true, lam(), 0};
        break;
    case 10:
        if (a == 1 || a == 5 || a == 6) {
            // F10 clears one flag across all six channels: A1 drops END (and with it the LAM), A5
            // drops LIMIT and A6 drops STOPPED.
            const std::uint32_t flag = a == 1 ? END : a == 5 ? LIMIT : STOPPED;
            for (auto& channel : channels)
                channel.status &= ~flag;
            return done;
        }
        break;
    case 16:
        if (a < CHANNELS) {
            Channel& channel = channels[a];
            channel.target = data;
            // END is cleared before the axis starts, so the LAM falls until this move ends. The
            // top speed comes from the low byte of the channel's running parameters.
            channel.status &= ~END;
            axis(channel).start(data, topSpeedOf(channel.parameters & 0xFF));
            return done;
        }
        if (a >= PARAMETERS_FIRST && a < PARAMETERS_FIRST + CHANNELS) {
            channels[a - PARAMETERS_FIRST].parameters = data & WORD16;
            return done;
        }
        if (a >= PAIR_REGISTER_FIRST && a < PAIR_REGISTER_FIRST + CHANNELS / 2) {
            pairs[a - PAIR_REGISTER_FIRST] = data & WORD16;
            return done;
        }
        break;
    case 17:
        if (a < CHANNELS) {
            // The control word is only stored here and read back through control().
            channels[a].control = data;
            return done;
        }
        break;
    case 24:
        if (a == 0) {
            // F24 A0 stops every channel. Idle axes report None, so only channels that were moving
            // get END and STOPPED.
            for (auto& channel : channels)
                ended(channel, axis(channel).stop());
            return done;
        }
        break;
    default:
        break;
    }
    // Any other function or subaddress gets the default-constructed answer.
    return {};
}

void StepMotorControllerModel::advance(std::chrono::nanoseconds dt)
{
    for (auto& channel : channels)
        ended(channel, axis(channel).advance(dt));
}

void StepMotorControllerModel::ended(Channel& channel, StepperAxis::Outcome outcome)
{
    switch (outcome) {
    case StepperAxis::Outcome::None:
        return;
    case StepperAxis::Outcome::Arrived:
        channel.status |= END;
        return;
    case StepperAxis::Outcome::LimitSwitch:
        channel.status |= END | LIMIT;
        return;
    case StepperAxis::Outcome::Stopped:
        channel.status |= END | STOPPED;
        return;
    }
}

// The stop outcome is discarded because the status is zeroed right after. Attached axes stay
// attached, and nothing here moves an axis back to zero.
void StepMotorControllerModel::initialise()
{
    for (auto& channel : channels) {
        axis(channel).stop();
        channel.target = 0;
        channel.control = 0;
        channel.status = 0;
        channel.parameters = 0;
    }
    pairs = {};
}

void StepMotorControllerModel::clear()
{
    // Unlike initialise(), this zeroes only the status words; targets, parameters and pair
    // registers survive.
    for (auto& channel : channels)
        channel.status = 0;
}

bool StepMotorControllerModel::lam() const
{
    for (const auto& channel : channels)
        if (channel.status & END)
            return true;
    return false;
}

// Packs bits 16–23 of the even channel's status above those of the odd one: statuses 0x30001 and
// 0x10001 give 0x0301.
std::uint32_t StepMotorControllerModel::statusHigh(unsigned pair) const
{
    const std::uint32_t even = (channels[2 * pair].status >> 16) & 0xFF;
    const std::uint32_t odd = (channels[2 * pair + 1].status >> 16) & 0xFF;
    return (even << 8) | odd;
}

namespace {

bool valid(unsigned motor)
{
    return motor >= 1 && motor <= StepMotorControllerModel::CHANNELS;
}

} // namespace

std::uint32_t StepMotorControllerModel::status(unsigned motor) const
{
    return valid(motor) ? channels[motor - 1].status : 0;
}

std::uint32_t StepMotorControllerModel::control(unsigned motor) const
{
    return valid(motor) ? channels[motor - 1].control : 0;
}

std::uint32_t StepMotorControllerModel::target(unsigned motor) const
{
    return valid(motor) ? channels[motor - 1].target : 0;
}

std::uint32_t StepMotorControllerModel::runningParameters(unsigned motor) const
{
    return valid(motor) ? channels[motor - 1].parameters : 0;
}

double StepMotorControllerModel::topSpeed(unsigned motor) const
{
    return topSpeedOf(runningParameters(motor) & 0xFF);
}

std::uint32_t StepMotorControllerModel::pairRegister(unsigned pair) const
{
    return pair < CHANNELS / 2 ? pairs[pair] : 0;
}

std::uint32_t StepMotorControllerModel::idealPosition(unsigned motor) const
{
    return valid(motor) ? channels[motor - 1].ideal->at() : 0;
}

bool StepMotorControllerModel::moving(unsigned motor) const
{
    if (!valid(motor))
        return false;
    const Channel& channel = channels[motor - 1];
    // Being const, this cannot use axis(), so it picks the attached or the ideal axis directly.
    return channel.axis ? channel.axis->moving() : channel.ideal->moving();
}

} // namespace sim
