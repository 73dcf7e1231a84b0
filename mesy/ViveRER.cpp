/*
 * Turns the per-module set-up into dense index tables and writes the raw files. The constructor
 * walks the modules in order, numbering active tubes, used parameters and trigger cells
 * consecutively across all modules, so every index depends on module order. The flags set from
 * those counts let the inline dispatchers skip whole kinds of events. The three check operations
 * here ignore their input, leaving storage to subclasses. write_raw_as opens one file per dense
 * tube index and hands it to the subclass's write_rawfile.
 */
#include "mesy/ViveRER.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <utility>

namespace Mesy {

ViveRER::ViveRER(const ActiveTable& activeTable, const SourceTable& sources, const CellTable& cells,
                 std::string setName)
    : parameterSources(sources), cellEvents(cells), name(std::move(setName))
{
    int tubes = 0;
    int parameters = 0;
    int triggers = 0;
    for (std::size_t m = 0; m < activeTable.size(); ++m) {
        std::array<bool, 64> row{};
        std::array<int, 64> tubeRow{};
        for (int i = 0; i < 8; ++i) {
            for (int j = 0; j < 8; ++j) {
                row[8 * i + j] = activeTable[m][i][j];
                // Slot 8*MPSD+channel; example: if module 0 has MPSD 0 channels 0 and 2 active,
                // slots 0 and 2 get tubes 0 and 1, and the next module continues at 2.
                tubeRow[8 * i + j] = row[8 * i + j] ? tubes++ : -1;
            }
        }
        active.push_back(row);
        tubeIndex.push_back(tubeRow);

        // A module without a row in the source or cell table uses no parameter and
        // no cell.
        std::array<int, 4> parameterRow{-1, -1, -1, -1};
        for (int p = 0; p < 4 && m < sources.size(); ++p)
            parameterRow[p] = sources[m][p] != PARAMETER_UNUSED ? parameters++ : -1;
        parameterIndex.push_back(parameterRow);

        std::array<int, 8> triggerRow{-1, -1, -1, -1, -1, -1, -1, -1};
        for (int c = 0; c < 8 && m < cells.size(); ++c)
            triggerRow[c] = cells[m].triggerSources[c] != TRIGGER_NONE ? triggers++ : -1;
        triggerIndex.push_back(triggerRow);
    }
    activeCount = static_cast<std::uint32_t>(tubes);
    // Neutron dispatch starts enabled only when some tube is active.
    neutronsEnabled = tubes > 0;
    parametersUsed = parameters > 0;
    triggersUsed = triggers > 0;
}

void ViveRER::check_parameter_and_store(int, unsigned long, unsigned long) {}

void ViveRER::check_neutron_and_store(int, int, int, unsigned long) {}

void ViveRER::check_event_and_store(int, TRIGGER_SRC, unsigned int, unsigned long) {}

ViveRER::ActiveTable ViveRER::GetActiveDetectors() const
{
    // Rebuilds the nested form, reading slot 8*i+j back into MPSD i and channel j.
    ActiveTable table(active.size());
    for (std::size_t m = 0; m < active.size(); ++m)
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j)
                table[m][i][j] = active[m][8 * i + j];
    return table;
}

bool ViveRER::write_raw()
{
    return write_raw_as(name);
}

bool ViveRER::write_raw_as(const std::string& base, std::string* failure)
{
    // No name or no active tube writes nothing and still counts as success.
    if (base.empty() || activeCount == 0)
        return true;
    const auto fail = [&](const std::string& fileName, int error) {
        // An errno of 0 means no system reason was recorded, reported as unknown error.
        const std::string why = "\"" + fileName + "\": " + (error != 0 ? std::strerror(error) : "unknown error");
        std::cerr << "ERROR(ViveRER::write_raw) " << why << std::endl;
        if (failure)
            *failure = why;
        return false;
    };
    for (std::uint32_t t = 0; t < activeCount; ++t) {
        // Files count from 1: dense tube 0 goes to base_raw1.dat.
        const std::string fileName = base + "_raw" + std::to_string(t + 1) + ".dat";
        // Cleared so that a value left over from earlier calls is not reported as this open's
        // reason.
        errno = 0;
        std::ofstream file(fileName, std::ios::out | std::ios::trunc);
        if (!file.is_open()) {
            const int error = errno;
            std::cerr << "ERROR(ViveRER::write_raw) at open the \"" << fileName << "\" to write!" << std::endl;
            return fail(fileName, error);
        }
        // A full disk shows only here: the histograms would be lost without a word.
        errno = 0;
        write_rawfile(static_cast<int>(t), file);
        int error = errno;
        // close flushes the buffer, so a write error may first show there; errno is read again
        // after it. A stream already in error skips close and keeps the errno from writing.
        if (file.good()) {
            file.close();
            error = errno;
        }
        // fail() covers both a failed write and a failed flush at close.
        if (file.fail())
            return fail(fileName, error);
    }
    return true;
}

int ViveRER::GetParameterIndex(int module, int parameter) const
{
    // Out-of-range arguments give -1, the same as an unused slot.
    return knownModule(module) && parameter >= 0 && parameter < 4 ? parameterIndex[module][parameter] : -1;
}

int ViveRER::GetTubeIndex(int module, int tube) const
{
    return knownModule(module) && tube >= 0 && tube < 64 ? tubeIndex[module][tube] : -1;
}

int ViveRER::GetTriggerIndex(int module, int cell) const
{
    return knownModule(module) && cell >= 0 && cell < 8 ? triggerIndex[module][cell] : -1;
}

} // namespace Mesy
