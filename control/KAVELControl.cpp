#include "control/KAVELControl.h"

#include "camac/Camac.h"
#include "control/CountRunner.h"
#include "io/InterruptRegister.h"
#include "io/OutputRegister.h"
#include "positioner/Motor.h"
#include "positioner/StepMotorController.h"
#include "scaler/HarwellCounter.h"
#include "scaler/MonitorCounter.h"
#include "scaler/PSDCounter.h"
#include "scaler/RTCCounter.h"

namespace {

template <typename T> void release(std::vector<T*>& objects)
{
    for (auto it = objects.rbegin(); it != objects.rend(); ++it)
        delete *it;
    objects.clear();
}

} // namespace

KAVELControl::KAVELControl() : countRunner(std::make_unique<CountRunner>()) {}

void KAVELControl::endCounts()
{
    countRunner->stopAll();
}

// Dependants first: counts use the counters, motors and counters use registers and step
// motor controllers, and all of them use the crates.
KAVELControl::~KAVELControl()
{
    countRunner.reset();
    release(motors);
    release(psdCounters);
    release(monitorCounters);
    release(harwellCounters);
    release(rtcCounters);
    release(stepMotorControllers);
    release(interruptRegisters);
    release(outputRegisters);
    release(camacs);
}
