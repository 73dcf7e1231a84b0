#include "control/KAVELControl.h"

#include "camac/Camac.h"
#include "control/CountRunner.h"
#include "control/ErrorCapture.h"
#include "io/InterruptRegister.h"
#include "io/OutputRegister.h"
#include "positioner/Motor.h"
#include "positioner/StepMotorController.h"
#include "scaler/HarwellCounter.h"
#include "scaler/MonitorCounter.h"
#include "scaler/PSDCounter.h"
#include "scaler/RTCCounter.h"

namespace {

// Whether the object sits in a crate out of service.
bool offline(const Camac* camac)
{
    return camac->isOutOfService();
}
bool offline(const Positioner::Motor* motor)
{
    return offline(&motor->getCrate());
}
bool offline(const Positioner::StepMotorController* controller)
{
    return offline(&controller->getCrate());
}
bool offline(const Scaler::PSDCounter*)
{
    return false;
}
template <typename T> bool offline(const T* module)
{
    return offline(&module->getCamac());
}

// The objects of a crate out of service would each complain of it on the way out; it
// was said once when the crate was built.
template <typename T> void release(std::vector<T*>& objects)
{
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
        if (offline(*it)) {
            ErrorCapture quiet;
            delete *it;
        } else {
            delete *it;
        }
    }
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
