// The receive thread of a started acquisition, fed over loopback by test sockets
// standing in for the modules' data streams.
#include "mesy/MesyCommand.h"
#include "platform/Pause.h"
#include "sim/McpdModule.h"
#include "tests/mesy/DataBufferWriter.h"
#include "tests/mesy/McpdRig.h"
#include "tests/mesy/RecordingStore.h"
#include "tests/mesy/UdpPeer.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
constexpr auto U = Mesy::PARAMETER_UNUSED;

// Module 0 (the simulated MCPD that takes the commands) with tube 29 active and
// module 1 with tube 0; both stream from 127.0.0.1.
class ServerLoopTest : public McpdRig {
protected:
    void SetUp() override
    {
        mcpds = {0, 1};
        RecordingStore::ActiveTable active(2);
        active[0][3][5] = true;
        active[1][0][0] = true;
        build(sim::McpdModule::Options{}, {{U, U, U, U}, {U, U, U, U}}, RecordingStore::CellTable(2), active);
    }

    void send(const UdpPeer& peer, const DataBufferWriter& buffer)
    {
        ASSERT_TRUE(peer.sendTo(data->GetLocalPort(), buffer.bytes()));
    }
    // Waits until the receive thread has taken count datagrams.
    bool taken(std::uint64_t count)
    {
        const auto& d = command->GetDecoder();
        for (int i = 0; i < 500; ++i) {
            if (d.buffers() + d.ignoredBuffers() + d.foreignDatagrams() >= count)
                return true;
            platform::Pause::sleep(10ms);
        }
        return false;
    }

    UdpPeer peer;
};

TEST_F(ServerLoopTest, DecodesBuffersOfRegisteredModulesAndDropsOthers)
{
    UdpPeer stranger("127.0.0.2");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(command->MCPDDAQStart());
    // Both modules interleaved, each numbering its own buffers.
    for (std::uint16_t n = 0; n < 3; ++n) {
        send(peer, DataBufferWriter(static_cast<std::uint16_t>(40 + n), 0, 1000 * n).neutron(3, 5, 10, 20, n));
        send(peer, DataBufferWriter(static_cast<std::uint16_t>(900 + n), 1, 1000 * n).neutron(0, 0, 30, 40, n));
    }
    send(stranger, DataBufferWriter(43, 0, 0).neutron(3, 5, 666, 666, 0));
    send(peer, DataBufferWriter(44, 0, 5000).neutron(3, 5, 11, 21, 0)); // one lost
    send(peer, DataBufferWriter(1, 2, 0).neutron(0, 0, 1, 1, 0));       // no such module
    ASSERT_TRUE(taken(9));
    ASSERT_TRUE(command->MCPDDAQStop());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Missing data package between 42 and 44\n");

    EXPECT_EQ(store->calls,
              (Strings{"neutron 0 10 20 @0", "neutron 1 30 40 @0", "neutron 0 10 20 @1001", "neutron 1 30 40 @1001",
                       "neutron 0 10 20 @2002", "neutron 1 30 40 @2002", "neutron 0 11 21 @5000"}));
    const auto& counts = command->GetDecoder();
    EXPECT_EQ(counts.buffers(), 7u);
    EXPECT_EQ(counts.neutronEvents(), 7u);
    EXPECT_EQ(counts.foreignDatagrams(), 1u);
    EXPECT_EQ(counts.ignoredBuffers(), 1u);
    EXPECT_EQ(counts.lostBuffers(), 1u);
}

TEST_F(ServerLoopTest, StopAndAFailedStartJoinTheReceiveThread)
{
    const auto nothingTakesTheSocket = [&] {
        // With no receive thread left, the next datagram is there for the test to read.
        send(peer, DataBufferWriter(1, 0, 0));
        std::vector<unsigned char> buffer(100);
        bool anySender = true;
        int received = -1;
        for (int i = 0; i < 50 && received < 0; ++i)
            received = data->ReceiveMessage(buffer.data(), 100, anySender, 0);
        return received == 42;
    };
    ASSERT_TRUE(command->MCPDDAQStart());
    send(peer, DataBufferWriter(1, 0, 0).neutron(3, 5, 1, 2, 3));
    ASSERT_TRUE(taken(1));
    ASSERT_TRUE(command->MCPDDAQStop());
    EXPECT_TRUE(nothingTakesTheSocket());
    EXPECT_EQ(command->GetDecoder().buffers(), 1u);

    ASSERT_TRUE(module->injectOnce("start", sim::McpdModule::FAULT_LOST));
    EXPECT_FALSE(command->MCPDDAQStart());
    EXPECT_EQ(command->GetDecoder().buffers(), 0u);
    EXPECT_TRUE(nothingTakesTheSocket());
}

TEST_F(ServerLoopTest, StopEndsAThreadWaitingWithoutATimeOut)
{
    command.reset();
    data = std::make_unique<UDPServerTimeOut>(0, std::vector<std::string>{}, std::vector<int>{}, std::vector<int>{}, 0);
    command = std::make_unique<Mesy::MesyCommand>(*client, *data, *store, mcpds, mpsds, 0);
    ASSERT_TRUE(command->MCPDDAQStart());
    send(peer, DataBufferWriter(1, 0, 0).neutron(3, 5, 1, 2, 3));
    ASSERT_TRUE(taken(1));
    ASSERT_TRUE(command->MCPDDAQStop());
    // The wake-up datagram is no buffer.
    ASSERT_TRUE(command->MCPDDAQStart());
    send(peer, DataBufferWriter(1, 0, 0).neutron(3, 5, 1, 2, 3));
    ASSERT_TRUE(taken(1));
    command.reset();
    EXPECT_EQ(store->calls, (Strings{"neutron 0 1 2 @3", "neutron 0 1 2 @3"}));
}

TEST_F(ServerLoopTest, DestroyingARunningAcquisitionJoinsItsThreadFirst)
{
    ASSERT_TRUE(command->MCPDDAQStart());
    for (std::uint16_t n = 0; n < 20; ++n)
        send(peer, DataBufferWriter(n, 0, 0).neutron(3, 5, 1, 2, 3));
    ASSERT_TRUE(taken(1));
    // The thread must be gone before the store and the socket it uses.
    command.reset();
    store.reset();
    data.reset();
}

} // namespace
