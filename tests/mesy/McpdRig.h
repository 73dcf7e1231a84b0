#pragma once

#include "mesy/MesyCommand.h"
#include "sim/McpdModule.h"
#include "tests/mesy/RecordingStore.h"

#include <gtest/gtest.h>

#include <memory>

// A simulated MCPD on loopback and the command side that talks to it: a command
// client with a short answer time-out, a data server and a recording event store.
class McpdRig : public ::testing::Test {
protected:
    static constexpr int ANSWER_TIMEOUT_MS = 400;

    void SetUp() override { build(sim::McpdModule::Options{}); }
    void TearDown() override
    {
        command.reset();
        module->stop();
    }

    // The store acquires the tubes of active (tube 0 of module 0 unless told), modules
    // numbered as in mcpds.
    void build(sim::McpdModule::Options options,
               RecordingStore::SourceTable sources = {{Mesy::PARAMETER_UNUSED, Mesy::PARAMETER_UNUSED,
                                                       Mesy::PARAMETER_UNUSED, Mesy::PARAMETER_UNUSED}},
               RecordingStore::CellTable cells = {Mesy::CellEvents()}, RecordingStore::ActiveTable active = {})
    {
        command.reset();
        module = std::make_unique<sim::McpdModule>(options);
        ASSERT_TRUE(module->open());
        ASSERT_TRUE(module->start());
        client = std::make_unique<UDPClient>(0, "127.0.0.1", std::vector<std::string>{"127.0.0.1"},
                                             std::vector<int>{module->port()}, std::vector<int>{options.id},
                                             ANSWER_TIMEOUT_MS);
        data = std::make_unique<UDPServerTimeOut>(0, std::vector<std::string>{}, std::vector<int>{}, std::vector<int>{},
                                                  20);
        if (active.empty()) {
            active.resize(1);
            active[0][0][0] = true;
        }
        store = std::make_unique<RecordingStore>(active, sources, cells, "");
        command = std::make_unique<Mesy::MesyCommand>(*client, *data, *store, mcpds, mpsds, options.id);
    }

    // The command numbers the module received, in order.
    std::vector<unsigned short> commandsReceived() const
    {
        std::vector<unsigned short> numbers;
        for (const auto& r : module->received())
            numbers.push_back(r.cmd);
        return numbers;
    }

    std::vector<unsigned char> mcpds{0};
    std::vector<unsigned char> mpsds{0, 1, 2, 3, 4, 5, 6, 7};
    std::unique_ptr<sim::McpdModule> module;
    std::unique_ptr<UDPClient> client;
    std::unique_ptr<UDPServerTimeOut> data;
    std::unique_ptr<RecordingStore> store;
    std::unique_ptr<Mesy::MesyCommand> command;
};
