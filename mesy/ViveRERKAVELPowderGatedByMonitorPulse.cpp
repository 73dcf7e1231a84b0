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
    neutronsEnabled = false;
}

void ViveRERKAVELPowderGatedByMonitorPulse::check_parameter_and_store(int index, unsigned long value, unsigned long)
{
    if (gateByParameter && gateIndex >= 0 && index == gateIndex)
        neutronsEnabled = value == 1;
}

void ViveRERKAVELPowderGatedByMonitorPulse::check_event_and_store(int index, TRIGGER_SRC, unsigned int data,
                                                                  unsigned long)
{
    if (!gateByParameter && gateIndex >= 0 && index == gateIndex)
        neutronsEnabled = data == 1;
}

} // namespace Mesy
