/*
 * Stands in for a real event store in tests. Each ViveRER store hook it overrides turns its
 * arguments into one text line appended to calls, so a test can compare the exact order of
 * dispatched events. reset only counts how often it ran.
 */
#pragma once

#include "mesy/ViveRER.h"

#include <string>
#include <vector>

// An event store that writes down every call it receives.
class RecordingStore : public Mesy::ViveRER {
public:
    using Mesy::ViveRER::ViveRER;

    void check_parameter_and_store(int index, unsigned long value, unsigned long time) override
    {
        calls.push_back("parameter " + std::to_string(index) + " " + std::to_string(value) + " @" +
                        std::to_string(time));
    }
    void check_neutron_and_store(int tube, int amplitude, int position, unsigned long time) override
    {
        calls.push_back("neutron " + std::to_string(tube) + " " + std::to_string(amplitude) + " " +
                        std::to_string(position) + " @" + std::to_string(time));
    }
    void check_event_and_store(int index, Mesy::TRIGGER_SRC source, unsigned int data, unsigned long time) override
    {
        calls.push_back("trigger " + std::to_string(index) + " " + std::to_string(source) + " " + std::to_string(data) +
                        " @" + std::to_string(time));
    }
    void write_rawfile(int tube, std::ofstream& file) override { file << "tube " << tube << "\n"; }
    void reset() override { ++resets; }
    bool GetRecordedData(unsigned int*, int) override { return false; }
    // The first dimension follows the activeCount member, followed by fixed sizes 2 and 1024;
    // GetRecordedData always reports that there is no data.
    std::vector<std::uint32_t> GetDatasetDimensions() override { return {activeCount, 2, 1024}; }

    std::vector<std::string> calls;
    int resets = 0;
};
