/*
 * Drives a step motor through controller channel 1, a shared position readout and shared limit
 * lines, so only the motor holding the moving-motor slot may power, write or poll. Before a move
 * it powers the motor through the output register, waits for the limit lines to follow, and
 * disables the move LAM sources. After the move it reverses those steps and clears the controller
 * flags. Reads first switch the readout to this motor, and ACTUAL_display records that choice for
 * all parallel motors.
 */
#include "positioner/ParallelMotor.h"

#include "platform/Pause.h"

#include <chrono>

namespace Positioner {

namespace {

constexpr unsigned char MASK_Q = 2;
constexpr unsigned int LIMIT_LINES = 0x3;
constexpr std::chrono::milliseconds LINE_POLL_INTERVAL{200};
// The lines follow the driver power within a few polls.
constexpr int POWER_ON_POLLS = 3;
constexpr int POWER_OFF_POLLS = 6;
constexpr unsigned char CHANNEL = 1;

} // namespace

// Limit lines as last reported, shared by every parallel motor; each is set while that side's
// limit is free, as waitForLines and isFinished read them.
std::atomic<bool> ParallelMotor::HILIM_off{false};
std::atomic<bool> ParallelMotor::LOLIM_off{false};
// The motor the shared readout currently shows; null until a first switch.
std::atomic<ParallelMotor*> ParallelMotor::ACTUAL_display{nullptr};

ParallelMotor::ParallelMotor(Camac& crate, std::string name, unsigned char readoutSub, unsigned char unitNumber,
                             unsigned int limit1, unsigned int limit2, IOOperation::OutputRegister& output,
                             IOOperation::InterruptRegister& interrupts, StepMotorController& controller,
                             double rampTime, int startSpeed, int topSpeed, unsigned char readoutStation, int tolerance,
                             int encoderBits)
    : Motor(crate, std::move(name), readoutSub, limit1, limit2, encoderBits, ORDER_STRAIGHT, tolerance),
      output(&output), interrupts(&interrupts), controller(&controller), readoutStation(readoutStation),
      unitIndex(static_cast<unsigned char>(unitNumber - 1)), rampTime(rampTime), startSpeed(startSpeed),
      topSpeed(topSpeed)
{
    // Registers for both limit lines and re-arms the register, then primes lastPosition unless a
    // move is running.
    interrupts.Register(this, LIMIT_LINES);
    rearmInterrupts();
    if (!MOVING_motor.load())
        getposition();
}

ParallelMotor::~ParallelMotor()
{
    waitForIdle();
    // A destroyed motor can no longer say where the display is.
    ParallelMotor* self = this;
    // Compare-exchange clears the record only if it still names this motor, leaving another
    // motor's claim intact.
    ACTUAL_display.compare_exchange_strong(self, nullptr);
    interrupts->UnRegister(this);
    // Re-arms after unregistering, so the enabled mask is reset when the register reports its key
    // set changed.
    rearmInterrupts();
}

void ParallelMotor::rearmInterrupts()
{
    if (interrupts->keySetChanged())
        interrupts->reset(interrupts->enabledMask());
}

std::uint32_t ParallelMotor::powerWord() const
{
    // unitNumber counts from 1, e.g. unit 1 uses mot_pow_arr[0] with the common bit; an index
    // beyond the table gives 0, which powerOnOff refuses.
    return unitIndex < mot_pow_arr.size() ? mot_pow_arr[unitIndex] | COMMON_POWER : 0;
}

bool ParallelMotor::anotherMoves() const
{
    Motor* moving = MOVING_motor.load();
    return moving && moving != this;
}

void ParallelMotor::takeLimitLines(unsigned int state)
{
    // While another motor moves, the shared lines describe that motor, so reports are ignored.
    if (anotherMoves())
        return;
    HILIM_off = (state & 0x1) != 0;
    LOLIM_off = (state & 0x2) != 0;
}

void ParallelMotor::Action(IOOperation::InterruptHandle* handle, unsigned int state)
{
    if (handle == interrupts)
        takeLimitLines(state);
}

bool ParallelMotor::switchDisplay()
{
    ParallelMotor* shown = ACTUAL_display.load();
    if (!shown)
        shown = this;
    // The shown motor (this one if none is recorded) gets the first control on its own crate, then
    // this motor is selected; the record changes only when both controls answer.
    if (!shown->getCrate().Control(0, 24, shown->readoutStation, MASK_Q))
        return false;
    if (!crate->Control(address, 26, readoutStation, MASK_Q))
        return false;
    ACTUAL_display = this;
    return true;
}

bool ParallelMotor::change_display()
{
    if (anotherMoves())
        return false;
    if (ACTUAL_display.load() == this)
        return true;
    return switchDisplay();
}

bool ParallelMotor::getposHW(unsigned int& raw)
{
    // The readout is shared, so a read is refused while another motor moves rather than switching
    // the display under it.
    if (anotherMoves())
        return false;
    if (ACTUAL_display.load() != this && !switchDisplay())
        return false;
    // Only the slot holder polls, keeping HILIM_off and LOLIM_off fresh for isFinished during the
    // watch.
    if (holdsSlot())
        interrupts->poll();
    return crate->getData(address, 0, readoutStation, raw, MASK_Q);
}

// Waits for the lines of the powered motor: on, the one in the moving direction free;
// off, both dropped.
bool ParallelMotor::waitForLines(bool on)
{
    const auto settled = [&] {
        if (on)
            return isMovingUp() ? HILIM_off.load() : LOLIM_off.load();
        return !HILIM_off.load() && !LOLIM_off.load();
    };
    const int polls = on ? POWER_ON_POLLS : POWER_OFF_POLLS;
    // The state is tested before each wait, so settled lines return at once; power on allows three
    // 200 ms polls, power off six.
    for (int poll = 0; !settled(); ++poll) {
        if (poll == polls)
            return false;
        platform::Pause::sleep(LINE_POLL_INTERVAL);
        interrupts->poll();
    }
    return true;
}

bool ParallelMotor::powerOnOff(bool on)
{
    if (!holdsSlot())
        return false;
    const std::uint32_t word = powerWord();
    if (!word)
        return false;
    // The display switch result is not checked; getposHW switches again if this motor is still not
    // shown.
    if (on)
        change_display();
    const bool switched = on ? output->Set(word, false) : output->Reset(word);
    // Polls even after a failed switch, so the shared line state follows the hardware.
    interrupts->poll();
    if (!switched)
        return false;
    return waitForLines(on);
}

bool ParallelMotor::disableMoveLamSources()
{
    return controller->EnableDisableLAM(CHANNEL, MOVE_LAM_SOURCES, true);
}

bool ParallelMotor::setposHW_preparetomove()
{
    if (!holdsSlot())
        return false;
    if (!powerOnOff(true))
        return false;
    return disableMoveLamSources();
}

bool ParallelMotor::setposHW(unsigned int machine)
{
    if (!holdsSlot())
        return false;
    if (!controller->SetRunningParameters(CHANNEL, rampTime, startSpeed, topSpeed, tolerance == 0, false))
        return false;
    return controller->WriteTarget(CHANNEL, machine);
}

bool ParallelMotor::finishMove()
{
    // Stops at the first failure: power off, the LAM sources set the reverse way of
    // disableMoveLamSources, then the status read and its flags cleared with the value just read.
    if (!powerOnOff(false))
        return false;
    if (!controller->EnableDisableLAM(CHANNEL, MOVE_LAM_SOURCES, false))
        return false;
    const unsigned int status = controller->ReadStatusRegister(CHANNEL);
    if (status == StepMotorController::STATUS_READ_FAILED)
        return false;
    return controller->ClearFlags(status);
}

bool ParallelMotor::setposHW_postmove()
{
    return finishMove();
}

bool ParallelMotor::emergencyStop()
{
    if (!controller->Stop())
        return false;
    return setposHW_postmove();
}

bool ParallelMotor::isFinished()
{
    if (controller->TestLAM())
        return true;
    // Otherwise the line on the moving side having dropped means that limit was reached.
    return isMovingUp() ? !HILIM_off.load() : !LOLIM_off.load();
}

} // namespace Positioner
