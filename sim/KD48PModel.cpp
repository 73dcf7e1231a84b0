/*
 * Simulates the KD48P regulator's register file and its process. Registers live in a map keyed by
 * address and seeded from the table below, while value() works out PV, status, output and program
 * number on each read. read and write take the mutex and check addresses and values against the
 * table. Writing 0 to the on/off register starts the program chosen by dPrG. advance() moves time
 * forward in slices of at most one second, stepping the program in minutes and then moving the
 * process value toward the set point, or toward ambient while stopped.
 */
#include "sim/KD48PModel.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

enum class Access { Constant, Computed, Writable };

struct RegisterInfo {
    std::uint16_t address;
    const char* name;
    std::int16_t initial;
    Access access;
};

constexpr std::uint16_t TYPE = 16, PV = 128, STATUS = 144, SP = 256, Y = 257, PRFL = 258, GAIN = 272, SPLO = 283,
                        SPHI = 284, YLO = 289, YHI = 290, ADR = 300, DPRG = 301, ON_OFF = 767;
// Program 1 takes addresses 513 to 525 and program 2 takes 529 to 541: a pre-time followed by four
// segments of ramp, SP and soak.
constexpr std::uint16_t PROGRAM_BASE = 513, PROGRAM_STRIDE = 16;
constexpr std::uint16_t END_MARK = 0xFFFF;
// The largest register count that one read may ask for.
constexpr int MAX_READ = 125;

// Computed entries hold a stored slot, but value() answers PV, status, Y and PrFL in their place.
// Constant and Computed entries refuse writes.
constexpr RegisterInfo MAP[] = {
    {TYPE, "Type/version", 0, Access::Constant},
    {PV, "PV", 0, Access::Computed},
    {STATUS, "Status register", 0, Access::Computed},
    {SP, "SP", 25, Access::Writable},
    {Y, "Y", 0, Access::Computed},
    {PRFL, "PrFL", 0, Access::Computed},
    {259, "A2", 500, Access::Writable},
    {260, "A2h", 2, Access::Writable},
    {261, "A3", 600, Access::Writable},
    {262, "A3h", 2, Access::Writable},
    {263, "A4", 700, Access::Writable},
    {264, "A4h", 2, Access::Writable},
    {265, "A5", 800, Access::Writable},
    {266, "A5h", 2, Access::Writable},
    {267, "dE-r", 1, Access::Writable},
    {268, "dE-L", -50, Access::Writable},
    {269, "dE-H", 50, Access::Writable},
    {GAIN, "Gain", 50, Access::Writable},
    {273, "Int", 240, Access::Writable},
    {274, "dEr", 60, Access::Writable},
    {275, "mrEs", 0, Access::Writable},
    {276, "dzon", 0, Access::Writable},
    {279, "inp", 2, Access::Writable},
    {280, "SHFt", 0, Access::Writable},
    {281, "PvLo", 0, Access::Writable},
    {282, "PvHi", 1200, Access::Writable},
    {SPLO, "SPLo", 0, Access::Writable},
    {SPHI, "SPHi", 1000, Access::Writable},
    {285, "out", 0, Access::Writable},
    {286, "EPid", 0, Access::Writable},
    {287, "Yt", 20, Access::Writable},
    {288, "Yd'", 0, Access::Writable},
    {YLO, "YLo", 0, Access::Writable},
    {YHI, "YHi", 100, Access::Writable},
    {291, "dLin", 48, Access::Writable},
    {292, "LiLo", 0, Access::Writable},
    {293, "LiHi", 1000, Access::Writable},
    {294, "A2d", 1, Access::Writable},
    {295, "A3d", 1, Access::Writable},
    {296, "A4d", 0, Access::Writable},
    {297, "A5d", 0, Access::Writable},
    {298, "A23L", 0, Access::Writable},
    {299, "con", 0, Access::Writable},
    {ADR, "Adr", 1, Access::Writable},
    {DPRG, "dPrG", 0, Access::Writable},
    {ON_OFF, "", 0, Access::Writable},
};

constexpr const char* PROGRAM_FIELDS[] = {"PreTime", "1ramp", "1SP",   "1soak", "2ramp", "2SP",  "2soak",
                                          "3ramp",   "3SP",   "3soak", "4ramp", "4SP",   "4soak"};

const RegisterInfo* find(std::uint16_t address)
{
    for (const auto& r : MAP)
        if (r.address == address)
            return &r;
    return nullptr;
}

bool isProgramRegister(std::uint16_t address)
{
    // The three addresses after each 13-register block fall outside the program and have no name.
    for (std::uint16_t base : {PROGRAM_BASE, static_cast<std::uint16_t>(PROGRAM_BASE + PROGRAM_STRIDE)})
        if (address >= base && address < base + 13)
            return true;
    return false;
}

} // namespace

// Initial values are stored as their 16-bit two's complement, so dE-L's -50 is held as 0xFFCE. The
// working set point starts from SP, which is 25.
KD48PModel::KD48PModel(std::uint8_t address, std::uint16_t typeVersion)
{
    for (const auto& r : MAP)
        registers[r.address] = static_cast<std::uint16_t>(r.initial);
    for (std::uint16_t base : {PROGRAM_BASE, static_cast<std::uint16_t>(PROGRAM_BASE + PROGRAM_STRIDE)})
        for (std::uint16_t i = 0; i < 13; ++i)
            registers[static_cast<std::uint16_t>(base + i)] = 0;
    registers[ADR] = address;
    registers[TYPE] = typeVersion;
    setPoint = static_cast<std::int16_t>(registers[SP]);
}

std::string KD48PModel::name(std::uint16_t address)
{
    if (const auto* r = find(address))
        return r->name;
    if (isProgramRegister(address))
        return PROGRAM_FIELDS[(address - PROGRAM_BASE) % PROGRAM_STRIDE];
    return "";
}

std::uint8_t KD48PModel::slaveAddress() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<std::uint8_t>(registers.at(ADR));
}

double KD48PModel::processValue() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return pv;
}

void KD48PModel::setTimeConstant(std::chrono::duration<double> t)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The 1 ms floor keeps exp(-step / tau) in advance() away from a division by zero.
    tau = std::max(t.count(), 1e-3);
}

void KD48PModel::setInputBreak(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    inputBreak = on;
}

std::uint16_t KD48PModel::value(std::uint16_t address) const
{
    switch (address) {
    case PV:
        // Rounded to an integer and passed through int16, so a negative process value reads as
        // two's complement.
        return static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(pv)));
    case STATUS:
        return status();
    case Y:
        return static_cast<std::uint16_t>(output());
    case PRFL:
        return static_cast<std::uint16_t>(phase == Phase::Idle ? 0 : program + 1);
    default:
        return registers.at(address);
    }
}

std::uint16_t KD48PModel::status() const
{
    // On/off 0 means regulating and 1 means stopped.
    const bool on = registers.at(ON_OFF) == 0;
    unsigned s = 0;
    if (on)
        s |= 1;
    if (phase != Phase::Idle)
        s |= 2;
    if (on && std::fabs(pv - setPoint) <= 1.0)
        s |= 4;
    if (inputBreak)
        s |= 8;
    s |= static_cast<unsigned>(finished & 0xF) << 4;
    if (phase != Phase::Idle)
        s |= static_cast<unsigned>(segment + 1) << 8;
    if (inputBreak)
        s |= 1u << 12;
    return static_cast<std::uint16_t>(s);
}

int KD48PModel::output() const
{
    if (registers.at(ON_OFF) != 0 || inputBreak)
        return 0;
    // Gain is held in tenths. With Gain 50, SP 25 and PV 22, y = lround(5.0 * 3) = 15, inside
    // [YLo, YHi] = [0, 100]. The max keeps the upper bound from dropping below the lower one when
    // YHi < YLo.
    const double gain = signedValue(GAIN) / 10.0;
    const long y = std::lround(gain * (setPoint - pv));
    return static_cast<int>(std::clamp<long>(y, signedValue(YLO), std::max(signedValue(YLO), signedValue(YHI))));
}

unsigned char KD48PModel::read(std::uint16_t address, std::uint16_t count, std::uint16_t* values)
{
    std::lock_guard<std::mutex> lock(mutex);
    // A count of 0 or above 125 is refused before any address is checked.
    if (count < 1 || count > MAX_READ)
        return ILLEGAL_VALUE;
    // Every address is checked before anything is written to values, so a failed read leaves
    // values untouched. The sum is unsigned, so a range that would wrap past 0xFFFF is refused,
    // and so is any gap in the map.
    for (unsigned i = 0; i < count; ++i)
        if (address + i > 0xFFFF || !registers.count(static_cast<std::uint16_t>(address + i)))
            return ILLEGAL_ADDRESS;
    for (unsigned i = 0; i < count; ++i)
        values[i] = value(static_cast<std::uint16_t>(address + i));
    return 0;
}

unsigned char KD48PModel::write(std::uint16_t address, std::uint16_t v)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!registers.count(address))
        return ILLEGAL_ADDRESS;
    // Program registers are not in the table, so find returns null for them and they stay
    // writable.
    const auto* info = find(address);
    if (info && info->access != Access::Writable)
        return ILLEGAL_ADDRESS;
    const auto s = static_cast<std::int16_t>(v);
    switch (address) {
    case SP:
        if (s < signedValue(SPLO) || s > signedValue(SPHI))
            return ILLEGAL_VALUE;
        // The working set point follows at once, so output() and the program stepper use the new
        // value.
        setPoint = s;
        break;
    case ADR:
        // Stored as is; the server reads it back for its address check on each request.
        if (v < 1 || v > 247)
            return ILLEGAL_VALUE;
        break;
    case ON_OFF:
        if (v > 1)
            return ILLEGAL_VALUE;
        // Only a change has an effect: 0 starts the program and 1 returns to idle. The register is
        // stored here, so the shared store below is skipped.
        if (v != registers[ON_OFF]) {
            registers[ON_OFF] = v;
            if (v == 0)
                startProgram();
            else
                phase = Phase::Idle;
        }
        return 0;
    default:
        break;
    }
    registers[address] = v;
    return 0;
}

std::uint16_t KD48PModel::segmentRegister(int k, int field) const
{
    // Field 0 is ramp, 1 is SP and 2 is soak. For program 1, segment 2's soak is 513 + 0 + 1 + 3 +
    // 2 = 519, which is "2soak".
    return registers.at(static_cast<std::uint16_t>(PROGRAM_BASE + PROGRAM_STRIDE * program + 1 + 3 * k + field));
}

void KD48PModel::startProgram()
{
    const int chosen = signedValue(DPRG);
    // Any other dPrG regulates at the current set point with no program, and leaves the phase and
    // the last finished program as they were.
    if (chosen != 1 && chosen != 2)
        return;
    program = chosen - 1;
    segment = 0;
    finished = 0;
    phase = Phase::PreTime;
    phaseLeft = registers.at(static_cast<std::uint16_t>(PROGRAM_BASE + PROGRAM_STRIDE * program));
}

bool KD48PModel::nextSegment()
{
    // A segment index above 3 means the fourth soak is over, and an end mark in a ramp register
    // stops the program before that segment.
    if (segment > 3 || segmentRegister(segment, 0) == END_MARK) {
        phase = Phase::Idle;
        finished = program + 1;
        return false;
    }
    phase = Phase::Ramp;
    return true;
}

void KD48PModel::stepProgram(double minutes)
{
    // Loops so that one step can pass through several phases, each taking minutes until one still
    // has time left over.
    while (phase != Phase::Idle) {
        if (phase == Phase::PreTime || phase == Phase::Soak) {
            const double used = std::min(minutes, phaseLeft);
            phaseLeft -= used;
            minutes -= used;
            // A pre-time or soak of 0 passes at once.
            if (phaseLeft > 0.0)
                return;
            if (phase == Phase::Soak)
                ++segment;
            nextSegment();
            continue;
        }
        // A rate of 0, or a set point that is already at the target, jumps straight to the target.
        const double target = static_cast<std::int16_t>(segmentRegister(segment, 1));
        const double rate = std::abs(static_cast<std::int16_t>(segmentRegister(segment, 0)));
        const double distance = std::fabs(target - setPoint);
        if (rate > 0.0 && distance > 0.0) {
            const double used = std::min(minutes, distance / rate);
            // With SP 25, a target of 100 and a rate of 10 per minute, a one-second step adds 10 /
            // 60, about 0.167. The SP register then shows lround(25.167) = 25.
            setPoint += (target > setPoint ? 1.0 : -1.0) * rate * used;
            minutes -= used;
            // When the target is reached within the step, control falls through to set it exactly
            // and start the soak, and the remaining minutes carry on into that soak.
            if (used < distance / rate) {
                registers[SP] = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(setPoint)));
                return;
            }
        }
        setPoint = target;
        registers[SP] = static_cast<std::uint16_t>(static_cast<std::int16_t>(target));
        phase = Phase::Soak;
        phaseLeft = segmentRegister(segment, 2);
    }
}

void KD48PModel::advance(std::chrono::nanoseconds dt)
{
    std::lock_guard<std::mutex> lock(mutex);
    double left = std::chrono::duration<double>(dt).count();
    // Steps of at most a second keep the lag right while a program ramps.
    while (left > 0.0) {
        const double step = std::min(left, 1.0);
        left -= step;
        const bool on = registers.at(ON_OFF) == 0;
        if (on)
            stepProgram(step / 60.0);
        const double target = on ? setPoint : AMBIENT;
        // Exact first-order lag for a target held constant over the slice. With tau = 30 s, pv =
        // 22 and target = 25, one second gives 25 - 3 * exp(-1/30), about 22.098.
        pv = target + (pv - target) * std::exp(-step / tau);
    }
}

} // namespace sim
