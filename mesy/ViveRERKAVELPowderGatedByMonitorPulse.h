#pragma once

#include "mesy/ViveRERCWSteadySample.h"

namespace Mesy {

// A steady sample of one module whose neutron events count only while the monitor
// pulse is on: the header parameter with the given source (or, in a set-up not
// supported yet, a trigger event) opens the gate at 1 and closes it otherwise. The
// gate starts closed; a buffer's parameters reach the store before its events, so
// the gate of a buffer applies to its own events.
class ViveRERKAVELPowderGatedByMonitorPulse : public ViveRERCWSteadySample {
public:
    ViveRERKAVELPowderGatedByMonitorPulse(const ActiveTable& active,
                                          const std::vector<std::array<int, 2>>& discriminators, PARAMETER_SRC source,
                                          int gateModule, std::string name, bool paramt_eventf, int max_mcpd);

    void check_parameter_and_store(int index, unsigned long value, unsigned long time) override;
    void check_event_and_store(int index, TRIGGER_SRC source, unsigned int data, unsigned long time) override;
    // Also forgets the gate's times.
    void reset() override;

    // -1 when the set-up was refused: the gate then never moves.
    int GetGateIndex() const { return gateIndex; }

    // Module time (header time stamps) the gate was open from the first gate value seen
    // until the time until; 0 before any value. Not while an acquisition runs.
    unsigned long GetOpenTime(unsigned long until) const;
    // The time stamp of the first gate value seen, and whether one was seen.
    unsigned long GetFirstGateTime() const { return firstTime; }
    bool GateSeen() const { return seen; }

private:
    void follow(bool open, unsigned long time);

    int gateIndex = -1;
    bool gateByParameter;
    bool seen = false;
    unsigned long firstTime = 0, changedAt = 0, openBefore = 0;
};

} // namespace Mesy
