#include "positioner/CushionAPMotor.h"

#include "platform/Pause.h"

#include <chrono>

namespace Positioner {

namespace {

constexpr std::chrono::milliseconds AIR_POLL_INTERVAL{200};
constexpr std::chrono::seconds AIR_PULSE{2};
constexpr int AIR_ON_POLLS = 11;
// The pressure drops within about half a second; a valve that stays open must not hang
// the move for ever.
constexpr int AIR_OFF_POLLS = 15;

} // namespace

std::atomic<bool> CushionAPMotor::COM_air{false};

CushionAPMotor::CushionAPMotor(Camac& crate, const std::string& name, unsigned char readoutSub,
                               unsigned char unitNumber, unsigned int limit1, unsigned int limit2,
                               IOOperation::OutputRegister& output, IOOperation::InterruptRegister& interrupts,
                               StepMotorController& controller, double rampTime, int startSpeed, int topSpeed,
                               double shift, double slope, unsigned char readoutStation, int tolerance, int encoderBits)
    : Motor(crate, name, readoutSub, limit1, limit2, encoderBits, ORDER_STRAIGHT, tolerance),
      AngleParallelMotor(crate, name, readoutSub, unitNumber, limit1, limit2, output, interrupts, controller, rampTime,
                         startSpeed, topSpeed, shift, slope, readoutStation, tolerance, encoderBits)
{
    interrupts.Register(this, AIR_LINE);
    rearmInterrupts();
}

// The watcher may still be using the whole object.
CushionAPMotor::~CushionAPMotor()
{
    waitForIdle();
}

void CushionAPMotor::Action(IOOperation::InterruptHandle* handle, unsigned int state)
{
    if (handle != interrupts)
        return;
    COM_air = (state & AIR_LINE) != 0;
    takeLimitLines(state);
}

bool CushionAPMotor::CushionOnOff(bool on, bool pulse)
{
    if (on) {
        if (!output->Set(AIR_WORD, false))
            return false;
        if (pulse) {
            platform::Pause::sleep(AIR_PULSE);
            return CushionOnOff(false, false);
        }
        for (int poll = 0; poll < AIR_ON_POLLS; ++poll) {
            interrupts->poll();
            if (COM_air)
                return true;
            platform::Pause::sleep(AIR_POLL_INTERVAL);
        }
        CushionOnOff(false, false);
        return false;
    }
    const bool switched = output->Reset(AIR_WORD);
    for (int poll = 0; COM_air; ++poll) {
        if (poll == AIR_OFF_POLLS)
            return false;
        interrupts->poll();
        platform::Pause::sleep(AIR_POLL_INTERVAL);
    }
    return switched;
}

bool CushionAPMotor::setposHW_preparetomove()
{
    if (!CushionOnOff(true, false))
        return false;
    if (powerOnOff(true) && disableMoveLamSources())
        return true;
    // The move will not run: the arm must not stay afloat.
    CushionOnOff(false, false);
    return false;
}

bool CushionAPMotor::setposHW_postmove()
{
    // The arm comes down even when the controller or the power did not answer.
    const bool finished = finishMove();
    return CushionOnOff(false, false) && finished;
}

bool CushionAPMotor::emergencyStop()
{
    if (!controller->Stop())
        return false;
    if (!setposHW_postmove())
        return false;
    return CushionOnOff(false, false);
}

} // namespace Positioner
