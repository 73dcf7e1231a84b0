/*
 * Implements a monitor-pulse gate over the steady sample. The constructor looks up the parameter
 * index that carries the gate source in the single source row. Each gate value then opens or
 * closes neutronsEnabled through follow, which also sums the open time. reset clears both the
 * counts and the gate's times.
 */
#include "mesy/ViveRERKAVELPowderGatedByMonitorPulse.h"

#include <iostream>
#include <utility>

namespace Mesy {

ViveRERKAVELPowderGatedByMonitorPulse::ViveRERKAVELPowderGatedByMonitorPulse(
    const ActiveTable& active, const std::vector<std::array<int, 2>>& discriminators, PARAMETER_SRC source,
    int gateModule, std::string name, bool paramt_eventf, int max_mcpd)
    : ViveRERCWSteadySample(active,
                            SourceTable{{paramt_eventf ? source : PARAMETER_UNUSED, PARAMETER_UNUSED, PARAMETER_UNUSED,
                                         PARAMETER_UNUSED}},
                            CellTable{CellEvents()}, discriminators, std::move(name)),
      gateByParameter(paramt_eventf)
{
    // A refused set-up returns with gateIndex still -1, so no parameter or event ever calls
    // follow.
    if (!paramt_eventf || max_mcpd != 0) {
        std::cerr << "ERROR (constructor of ViveRERKAVELPowderGatedByMonitorPulse): only max_mcpd=0 and "
                     "paramt_eventf=true setup is supported!"
                  << std::endl;
        return;
    }
    // The tables have one row: another gate module has no gate.
    if (gateModule >= 0 && static_cast<std::size_t>(gateModule) < parameterSources.size()) {
        for (int k = 0; k < 4; ++k) {
            if (parameterSources[gateModule][k] == source) {
                gateIndex = GetParameterIndex(gateModule, k);
                break;
            }
        }
    }
    // The gate starts closed: neutrons pass only after a gate value of 1.
    neutronsEnabled = false;
}

void ViveRERKAVELPowderGatedByMonitorPulse::check_parameter_and_store(int index, unsigned long value,
                                                                      unsigned long time)
{
    if (gateByParameter && gateIndex >= 0 && index == gateIndex)
        follow(value == 1, time);
}

void ViveRERKAVELPowderGatedByMonitorPulse::check_event_and_store(int index, TRIGGER_SRC, unsigned int data,
                                                                  unsigned long time)
{
    if (!gateByParameter && gateIndex >= 0 && index == gateIndex)
        follow(data == 1, time);
}

void ViveRERKAVELPowderGatedByMonitorPulse::follow(bool open, unsigned long time)
{
    if (!seen) {
        seen = true;
        firstTime = changedAt = time;
    } else {
        // Only an interval during which the gate was open adds time, so opening at 100 and closing
        // at 250 adds 150; a time stamp not after changedAt adds nothing.
        if (neutronsEnabled && time > changedAt)
            openBefore += time - changedAt;
        changedAt = time;
    }
    neutronsEnabled = open;
}

void ViveRERKAVELPowderGatedByMonitorPulse::reset()
{
    ViveRERCWSteadySample::reset();
    seen = false;
    firstTime = changedAt = openBefore = 0;
}

unsigned long ViveRERKAVELPowderGatedByMonitorPulse::GetOpenTime(unsigned long until) const
{
    if (!seen)
        return 0;
    // Adds the running interval while the gate is still open: with 150 before and an opening at
    // 400, until 500 gives 250.
    return openBefore + (neutronsEnabled && until > changedAt ? until - changedAt : 0);
}

} // namespace Mesy
