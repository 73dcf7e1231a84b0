// Our master against a Modbus RTU slave we did not write: libmodbus, speaking on the
// master side of a pty while our master opens its slave side.
#include "thermo/Modbus.h"

#include "platform/Pause.h"
#include "tests/support/Pty.h"

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

constexpr int SLAVE = 17;
// Holding registers run from 256 to 301 and input registers from 128 to 144. Anything outside
// these ranges gets libmodbus's illegal data address exception.
constexpr int HOLDING_START = 256, HOLDING_COUNT = 46;
constexpr int INPUT_START = 128, INPUT_COUNT = 17;

class LibmodbusSlave {
public:
    explicit LibmodbusSlave(const Pty& pty)
    {
        context = modbus_new_rtu(pty.slavePath().c_str(), 19200, 'E', 8, 1);
        // The library's order is coils, then discrete inputs (both empty here), then holding and
        // input registers, each with its start address.
        mapping = modbus_mapping_new_start_address(0, 0, 0, 0, HOLDING_START, HOLDING_COUNT, INPUT_START, INPUT_COUNT);
        // Without a context or a mapping no thread starts, so ok() stays false and SetUp fails.
        if (!context || !mapping)
            return;
        modbus_set_slave(context, SLAVE);
        // The slave speaks on the pty's master side, already open.
        modbus_set_socket(context, pty.master());
        // A 20 ms indication timeout makes modbus_receive return regularly, so serve() sees
        // running turn false and the destructor's join can end.
        modbus_set_indication_timeout(context, 0, 20000);
        // It waits this long before some exception replies; well within our timeout.
        modbus_set_response_timeout(context, 0, 10000);
        // Holding register 256 + i holds 1000 + i, so 258 holds 1002. Input register 128 + i holds
        // 0xFF00 + i, so 144 holds 0xFF10.
        for (int i = 0; i < HOLDING_COUNT; ++i)
            mapping->tab_registers[i] = static_cast<std::uint16_t>(1000 + i);
        for (int i = 0; i < INPUT_COUNT; ++i)
            mapping->tab_input_registers[i] = static_cast<std::uint16_t>(0xFF00 + i);
        // The thread starts last, after every field it reads has been set.
        thread = std::thread([this] { serve(); });
    }
    ~LibmodbusSlave()
    {
        // running must be cleared before the join; otherwise serve() never leaves its loop.
        running = false;
        if (thread.joinable())
            thread.join();
        if (context) {
            modbus_set_socket(context, -1); // the pty closes its own descriptor
            modbus_free(context);
        }
        if (mapping)
            modbus_mapping_free(mapping);
    }
    bool ok() const { return thread.joinable(); }
    std::uint16_t holding(int address)
    {
        // Locks against serve(), which changes the mapping when it answers writes.
        std::lock_guard<std::mutex> lock(mutex);
        return mapping->tab_registers[address - HOLDING_START];
    }

private:
    void serve()
    {
        std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        while (running) {
            // A timeout or error returns -1, and a request for another slave returns 0; only
            // positive lengths get a reply.
            const int n = modbus_receive(context, query);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mutex);
                modbus_reply(context, query, n, mapping);
            }
        }
    }

    modbus_t* context = nullptr;
    modbus_mapping_t* mapping = nullptr;
    std::mutex mutex;
    std::atomic<bool> running{true};
    std::thread thread;
};

class MasterAgainstLibmodbus : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        ASSERT_TRUE(peer.ok());
        // Our master opens the pty's slave side by its name relative to /dev, at the same 19200
        // baud and even parity as libmodbus.
        ASSERT_TRUE(line.Open(pty.slaveName(), 19200, 8, 'E', 1, true, false, false));
        line.setTimeout(0.2);
    }

    // Declared first so that it outlives everything else. pty comes before peer because peer is
    // built from the pty's descriptors.
    platform::VirtualTimeScope virtualTime;
    Pty pty;
    LibmodbusSlave peer{pty};
    Serial line;
    Modbus master{line};
};

TEST_F(MasterAgainstLibmodbus, ReadsHoldingAndInputRegisters)
{
    std::uint16_t values[5] = {};
    ASSERT_TRUE(master.getValue(SLAVE, 258, 5, values, false));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(values[i], 1002 + i);
    ASSERT_TRUE(master.getValue(SLAVE, 128, 1, values, true));
    EXPECT_EQ(values[0], 0xFF00);
    ASSERT_TRUE(master.getValue(SLAVE, 144, 1, values, true));
    EXPECT_EQ(values[0], 0xFF10);
}

TEST_F(MasterAgainstLibmodbus, WritesASingleRegister)
{
    EXPECT_TRUE(master.setValue(SLAVE, 283, 0xFFFF));
    EXPECT_EQ(peer.holding(283), 0xFFFF);
    std::uint16_t value = 0;
    ASSERT_TRUE(master.getValue(SLAVE, 283, 1, &value, false));
    EXPECT_EQ(value, 0xFFFF);
}

TEST_F(MasterAgainstLibmodbus, ItsExceptionsEndTheExchange)
{
    std::uint16_t values[2] = {};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(master.getValue(SLAVE, 301, 2, values, false)); // beyond the table
    EXPECT_FALSE(master.getValue(SLAVE, 256, 0, values, false)); // no registers asked for
    // libmodbus answers the two requests with exceptions 2 and 3. Each reply ends its exchange, so
    // exactly one message is printed per call.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR(Modbus::communicate): Illegal data address!\n"
                                                      "ERROR(Modbus::communicate): Illegal data value!\n");
}

} // namespace
