#pragma once

#include "mesy/CellEvents.h"
#include "mesy/Mesy.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace Mesy {

// The acquisition set-up of all MCPD modules (active tubes, header-parameter
// sources, cell events) and the event store interface. Module, MPSD and channel
// numbers become dense indices across all modules; parameter values, trigger events
// and neutron events reach the store through the three check operations, always with
// a dense index. Subclasses give the store its meaning.
class ViveRER {
public:
    using ActiveTable = std::vector<std::array<std::array<bool, 8>, 8>>;
    using SourceTable = std::vector<std::array<PARAMETER_SRC, 4>>;
    using CellTable = std::vector<CellEvents>;

    // active[module][MPSD][channel]; sources and cells indexed by module.
    ViveRER(const ActiveTable& active, const SourceTable& sources, const CellTable& cells, std::string name);
    virtual ~ViveRER() = default;
    ViveRER(const ViveRER&) = delete;
    ViveRER& operator=(const ViveRER&) = delete;

    virtual void check_parameter_and_store(int index, unsigned long value, unsigned long time);
    virtual void check_neutron_and_store(int tube, int amplitude, int position, unsigned long time);
    virtual void check_event_and_store(int index, TRIGGER_SRC source, unsigned int data, unsigned long time);
    virtual void write_rawfile(int tube, std::ofstream& file) = 0;
    virtual void reset() = 0;
    virtual bool GetRecordedData(unsigned int* out, int tube) = 0;
    virtual std::vector<std::uint32_t> GetDatasetDimensions() = 0;

    // The dispatch rules, as the receive thread applies them.
    void RegisterParams(std::array<unsigned long, 4> values, unsigned long time, int module)
    {
        if (!parametersUsed || !knownModule(module))
            return;
        for (int p = 0; p < 4; ++p) {
            const int index = parameterIndex[module][p];
            if (index != -1)
                check_parameter_and_store(index, values[p], time);
        }
    }
    void RegisterTriggerEvent(TRIGGER_SRC source, INPUT_TYP cell, unsigned int data, unsigned long time, int module)
    {
        if (!triggersUsed || !knownModule(module) || cell >= 8)
            return;
        const int index = triggerIndex[module][cell];
        if (index != -1)
            check_event_and_store(index, source, data, time);
    }
    void RegisterNeutronEvent(int tube, int amplitude, int position, unsigned long time, int module)
    {
        if (!neutronsEnabled || !knownModule(module) || tube < 0 || tube >= 64 || !active[module][tube])
            return;
        check_neutron_and_store(tubeIndex[module][tube], amplitude, position, time);
    }

    ActiveTable GetActiveDetectors() const;
    // One file name_raw<t+1>.dat per active tube; nothing without a name.
    bool write_raw();
    // The same files under another base name. A file that cannot be opened or written
    // ends it, with the file and the system's reason on the error stream and in failure.
    bool write_raw_as(const std::string& base, std::string* failure = nullptr);

    // Rows of the active table: the number of modules.
    int GetModuleCount() const { return static_cast<int>(active.size()); }
    SourceTable GetParameterSources() const { return parameterSources; }
    CellTable GetCellEvents() const { return cellEvents; }
    std::uint32_t GetActiveCount() const { return activeCount; }
    int GetParameterIndex(int module, int parameter) const;
    int GetTubeIndex(int module, int tube) const;
    int GetTriggerIndex(int module, int cell) const;
    bool NeutronsEnabled() const { return neutronsEnabled; }
    // The tube indices of a known module, -1 for inactive tubes: the neutron dispatch
    // of a whole buffer looks its module up once.
    const int* TubeIndexRow(int module) const { return tubeIndex[module].data(); }
    const std::string& GetName() const { return name; }

protected:
    bool knownModule(int module) const { return module >= 0 && module < static_cast<int>(active.size()); }

    SourceTable parameterSources;
    std::vector<std::array<int, 4>> parameterIndex;
    std::vector<std::array<bool, 64>> active;
    std::vector<std::array<int, 64>> tubeIndex;
    CellTable cellEvents;
    std::vector<std::array<int, 8>> triggerIndex;
    std::uint32_t activeCount = 0;
    bool parametersUsed = false;
    bool triggersUsed = false;
    // Switched at run time by gated stores, on the receive thread.
    bool neutronsEnabled = false;
    std::string name;
};

} // namespace Mesy
