/*
 * Exchanges the controller's registers over the crate, pausing 1 ms after each successful write or
 * clear. Turns a ramp time and two speeds into the table codes of the running-parameter word.
 * Control words and pair bits are cached per channel, and the constructor's status reads seed the
 * control words. A request that changes nothing sends nothing, and a failed write leaves the cache
 * as it was.
 */
#include "positioner/StepMotorController.h"

#include "platform/Pause.h"

namespace Positioner {

namespace {

constexpr unsigned char MASK_XQ = 3;
constexpr int READ_ATTEMPTS = 5;

// The module needs a moment after each write before it takes the next command.
void settle()
{
    platform::Pause::micros(1000);
}

} // namespace

StepMotorController::StepMotorController(Camac& crate, unsigned char station) : crate(crate), station(station)
{
    for (int c = 0; c < CHANNELS; ++c) {
        control[c] = CONTROL_UNKNOWN;
        // A failed read returns STATUS_READ_FAILED, which equals CONTROL_UNKNOWN, so the loop
        // retries up to five times and otherwise leaves the channel unknown.
        for (int attempt = 0; attempt < READ_ATTEMPTS && control[c] == CONTROL_UNKNOWN; ++attempt)
            control[c] = ReadStatusRegister(static_cast<unsigned char>(c + 1));
    }
}

unsigned int StepMotorController::ReadStatusRegister(unsigned char motor)
{
    if (!validMotor(motor))
        return STATUS_BAD_MOTOR;
    const unsigned c = motor - 1u;
    unsigned int low = 0;
    unsigned int pair = 0;
    if (!crate.getData(static_cast<unsigned char>(c), 1, station, low, MASK_XQ))
        return STATUS_READ_FAILED;
    // Two channels share each pair word: c = 0 and 1 read A6, 2 and 3 read A7, 4 and 5 read A8.
    // The even channel takes the upper byte, so motor 3 (c = 2) gets its bits 16-23 from bits 8-15
    // of A7.
    if (!crate.getData(static_cast<unsigned char>(6 + c / 2), 1, station, pair, MASK_XQ))
        return STATUS_READ_FAILED;
    const unsigned int high = (c % 2 == 0 ? pair >> 8 : pair) & 0xFF;
    return (high << 16) | (low & 0xFFFF);
}

unsigned int StepMotorController::ramp2code(double seconds)
{
    unsigned int i = 0;
    // Takes the first table time not below the request, capped at code 7. A request at most 1 ms
    // above the previous entry rounds down to it, so 0.5005 s gives code 2 (0.5 s) rather than 3,
    // and 5 s gives 7.
    while (i < ramptime.size() - 1 && !(seconds <= ramptime[i]))
        ++i;
    if (i > 0 && seconds - ramptime[i - 1] < 0.001)
        return i - 1;
    return i;
}

int StepMotorController::speed2code(int speed, bool top)
{
    const auto& table = top ? maxspeed : minspeed;
    const int v = static_cast<std::uint16_t>(speed);
    int i = 0;
    while (i < 15 && table[i] < v)
        ++i;
    // Start speeds round down to a table entry: 100 stops at i = 5 (144) and gives code 4 (96).
    // Anything below 12 gives 0, and 792 or more gives 15.
    if (!top) {
        if (i == 0)
            return 0;
        if (i == 15 && v >= table[15])
            return 15;
        return v == table[i] ? i : i - 1;
    }
    // Top codes split the segment from table[i-1] (0 for segment 0) to table[i] into 16 steps and
    // round up. For example, 1000 lies in segment 5 (930 to 1120) and gives 79 + ceil(16 * 70 /
    // 190) = 85, which code2topspeed reads back as 1001.25.
    if (i == 0)
        return v == 0 ? 0 : (16 * v + table[0] - 1) / table[0] - 1;
    // At or above 3000, the -1 becomes 255 in the running-parameter word, which code2topspeed
    // reads as 3000.
    if (i == 15 && v >= table[15])
        return -1;
    const int lo = table[i - 1];
    const int hi = table[i];
    return 16 * i - 1 + (16 * (v - lo) + (hi - lo) - 1) / (hi - lo);
}

unsigned int StepMotorController::runningParameterWord(double ramp, int startSpeed, int topSpeed, bool wordFlag)
{
    // Bit 15 is the word flag, bits 12-14 the ramp code, bits 8-11 the start code and bits 0-7 the
    // top code.
    return (wordFlag ? 0x8000u : 0u) | (ramp2code(ramp) << 12) |
           (static_cast<unsigned int>(speed2code(startSpeed, false)) << 8) |
           (static_cast<unsigned int>(speed2code(topSpeed, true)) & 0xFFu);
}

double StepMotorController::code2topspeed(unsigned int code)
{
    const unsigned segment = (code >> 4) & 0xF;
    const unsigned step = (code & 0xF) + 1;
    const double lo = segment == 0 ? 0.0 : maxspeed[segment - 1];
    const double hi = maxspeed[segment];
    return lo + (hi - lo) * step / 16.0;
}

bool StepMotorController::SetRunningParameters(unsigned char motor, double ramp, int startSpeed, int topSpeed,
                                               bool pair, bool wordFlag)
{
    if (!validMotor(motor))
        return false;
    if (!write(static_cast<unsigned char>(motor + 5), 16, runningParameterWord(ramp, startSpeed, topSpeed, wordFlag)))
        return false;
    const unsigned c = motor - 1u;
    // The module's bit is the inverse of pair. Once it has been written with the same value, no
    // exchange is made.
    if (pairBitWritten[c] && pairBit[c] == !pair)
        return true;
    const bool previous = pairBit[c];
    pairBit[c] = !pair;
    const unsigned even = c & ~1u;
    // One word carries both channels of a pair, the even one in bit 12 and the odd one in bit 4,
    // so the partner's cached bit (false until set) is written along with it.
    const unsigned int word = (pairBit[even] ? 0x1000u : 0u) | (pairBit[even + 1] ? 0x10u : 0u);
    if (!write(static_cast<unsigned char>(12 + c / 2), 16, word)) {
        pairBit[c] = previous;
        return false;
    }
    pairBitWritten[c] = true;
    return true;
}

bool StepMotorController::EnableDisableLAM(unsigned char motor, unsigned int bits, bool disable)
{
    if (!validMotor(motor))
        return false;
    const unsigned int old = control[motor - 1];
    unsigned int updated;
    if (!disable) {
        // Enabling the last of the LAM sources also sets the master bit. Disabling keeps only
        // source bits, so it also drops the master bit and anything else the word held.
        updated = old | bits;
        if ((updated & LAM_SOURCES) == LAM_SOURCES)
            updated |= LAM_MASTER;
    } else {
        updated = old & ~bits & LAM_SOURCES;
    }
    if (updated == old)
        return true;
    if (!write(static_cast<unsigned char>(motor - 1), 17, updated))
        return false;
    control[motor - 1] = updated;
    return true;
}

bool StepMotorController::WriteTarget(unsigned char motor, unsigned int machine)
{
    if (!validMotor(motor))
        return false;
    return write(static_cast<unsigned char>(motor - 1), 16, machine);
}

bool StepMotorController::Stop()
{
    if (!crate.Control(0, 24, station, MASK_XQ))
        return false;
    settle();
    return true;
}

bool StepMotorController::TestLAM()
{
    return crate.Control(0, 8, station, MASK_XQ);
}

bool StepMotorController::ClearFlags(unsigned int status)
{
    // Each set flag is cleared by F10 at its own subaddress (A6, A1, A5), and the first failing
    // clear skips the rest.
    if ((status & STATUS_STOPPED) && !clear(6))
        return false;
    if ((status & STATUS_END) && !clear(1))
        return false;
    if ((status & STATUS_LIMIT) && !clear(5))
        return false;
    return true;
}

unsigned int StepMotorController::controlWord(unsigned char motor) const
{
    return validMotor(motor) ? control[motor - 1] : CONTROL_UNKNOWN;
}

bool StepMotorController::write(unsigned char a, unsigned char f, unsigned int data)
{
    if (!crate.setData(a, f, station, data, MASK_XQ))
        return false;
    settle();
    return true;
}

bool StepMotorController::clear(unsigned char a)
{
    if (!crate.Control(a, 10, station, MASK_XQ))
        return false;
    settle();
    return true;
}

} // namespace Positioner
