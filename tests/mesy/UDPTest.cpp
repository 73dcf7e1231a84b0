/*
 * Exercises the UDP module book and its two subclasses over loopback, with UdpPeer sockets playing
 * the modules. The UDP tests cover how the parallel ip, port and id vectors are entered, how
 * unknown ids are reported on stderr, how SetFar and ModifyFar treat duplicate ids and addresses,
 * and how ReceiveMessage filters senders. Later tests cover bind failures with their errno,
 * receive buffer sizing in UDPServerTimeOut, and the UDPClient question-and-answer exchange,
 * including an answer that arrives late.
 */
#include "mesy/UDP.h"
#include "mesy/UDPClient.h"
#include "mesy/UDPServerTimeOut.h"
#include "tests/mesy/UdpPeer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using Ids = std::vector<int>;

const std::string LOOPBACK = "127.0.0.1";

std::string receiveText(UDP& udp, bool anySender, int id)
{
    unsigned char buffer[256];
    const int n = udp.ReceiveMessage(buffer, sizeof buffer, anySender, id);
    return n < 0 ? "<none>" : std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
}

TEST(UDP, VectorsOfDifferentLengthGiveNeitherSocketNorModules)
{
    CaptureStderr();
    // Two ips and ports against three ids: the whole list is refused rather than the first two
    // being entered, and the local port stays at the requested 0, unlike the ephemeral port the
    // next test gets.
    UDP udp(0, LOOPBACK, {LOOPBACK, LOOPBACK}, {1000, 1001}, {1, 2, 3});
    EXPECT_EQ(GetCapturedStderr(), "ERROR (UDP::UDP) The sizes of far_ips, far_ports and far_ids do not conform!\n");
    EXPECT_TRUE(udp.GetFarIDs().empty());
    EXPECT_EQ(udp.GetLocalPort(), 0);
}

TEST(UDP, HostNamesAreSkippedAndTheOtherModulesEntered)
{
    CaptureStderr();
    // Only dotted addresses convert, so "localhost" is rejected with one message, while 5 and 7
    // are kept in their order.
    UDP udp(0, LOOPBACK, {"127.0.0.5", "localhost", "127.0.0.7"}, {1005, 1006, 1007}, {5, 6, 7});
    EXPECT_EQ(GetCapturedStderr(), "ERROR (UDP::SetFar): the address is not converted\n");
    EXPECT_EQ(udp.GetFarIDs(), (Ids{5, 7}));
    EXPECT_EQ(udp.GetFarIP(7), "127.0.0.7");
    EXPECT_EQ(udp.GetFarPort(7), 1007);
    EXPECT_EQ(udp.GetLocalIP(), LOOPBACK);
    EXPECT_GT(udp.GetLocalPort(), 0);
}

TEST(UDP, UnknownIdsAreReportedWithTheirMessages)
{
    UDP udp(0, LOOPBACK, {}, {}, {});
    CaptureStderr();
    // Lookups of an unknown id return "-1" and -1, and each of the five calls below writes exactly
    // one line, in call order.
    EXPECT_EQ(udp.GetFarIP(4), "-1");
    EXPECT_EQ(udp.GetFarPort(4), -1);
    udp.DeleteFar(4);
    const unsigned char byte = 0;
    EXPECT_FALSE(udp.SendMessage(&byte, 1, 4));
    EXPECT_FALSE(udp.ModifyFar(4, 5));
    EXPECT_EQ(GetCapturedStderr(), "ERROR (UDP::GetFarIP): the requested module id (4) is missing from the list!\n"
                                   "ERROR (UDP::GetFarPort): the requested module id (4) is missing from the list!\n"
                                   "ERROR (UDP::DeleteFar): the requested module id (4) is missing from the list!\n"
                                   "ERROR (UDP::SendMessage): the destination module id (4) is missing from the list!\n"
                                   "ERROR (UDP::ModifyFar): the previous module id (4) is missing from the list!\n");
}

TEST(UDP, SetFarKeepsTheFirstEntryOfAnIdAndOfAnAddress)
{
    UdpPeer module;
    UDP udp(0, LOOPBACK, {LOOPBACK}, {module.port()}, {1});
    // Id 1 is already taken, so the new address is refused and the first entry is kept.
    EXPECT_FALSE(udp.SetFar("127.0.0.9", 999, 1));
    EXPECT_EQ(udp.GetFarIP(1), LOOPBACK);
    // A second id for the same address: not in the reverse book, but reachable.
    EXPECT_FALSE(udp.SetFar(LOOPBACK, module.port(), 2));
    EXPECT_EQ(udp.GetFarIDs(), (Ids{1, 2}));
    const std::string text = "to two";
    // The send reaches the same peer under id 2, so the false from SetFar above did not stop the
    // id from being entered.
    EXPECT_TRUE(udp.SendMessage(reinterpret_cast<const unsigned char*>(text.data()), 6, 2));
    EXPECT_EQ(module.receive(), text);
    EXPECT_TRUE(udp.SetFar("127.0.0.3", 3003, 3));
    CaptureStderr();
    // A port above 65535 fails the same conversion as a host name, although the address itself is
    // valid.
    EXPECT_FALSE(udp.SetFar("127.0.0.3", 70000, 4));
    EXPECT_EQ(GetCapturedStderr(), "ERROR (UDP::SetFar): the address is not converted\n");
}

TEST(UDP, ModifyFarByAddress)
{
    UDP udp(0, LOOPBACK, {"127.0.0.2"}, {2002}, {2});
    EXPECT_TRUE(udp.ModifyFar(2, "127.0.0.4", 4004));
    EXPECT_EQ(udp.GetFarIP(2), "127.0.0.4");
    EXPECT_EQ(udp.GetFarPort(2), 4004);
    // An unknown module is reported and then entered.
    CaptureStderr();
    // ModifyFar removes the old entry before it enters the new one, so an unknown id prints
    // DeleteFar's message yet still ends with the module entered and true.
    EXPECT_TRUE(udp.ModifyFar(3, "127.0.0.3", 3003));
    EXPECT_EQ(GetCapturedStderr(), "ERROR (UDP::DeleteFar): the requested module id (3) is missing from the list!\n");
    EXPECT_EQ(udp.GetFarPort(3), 3003);
    // An address that cannot be converted leaves the module removed.
    CaptureStderr();
    EXPECT_FALSE(udp.ModifyFar(2, "nowhere", 1));
    // The conversion message is discarded; only the remaining list is checked.
    GetCapturedStderr();
    EXPECT_EQ(udp.GetFarIDs(), (Ids{3}));
}

TEST(UDP, ModifyFarRenumbers)
{
    UDP udp(0, LOOPBACK, {"127.0.0.5", "127.0.0.7"}, {5005, 7007}, {5, 7});
    // Id 5 becomes 6 and keeps its address and port.
    EXPECT_TRUE(udp.ModifyFar(5, 6));
    EXPECT_EQ(udp.GetFarIDs(), (Ids{6, 7}));
    EXPECT_EQ(udp.GetFarIP(6), "127.0.0.5");
    // Onto an id in use: the module is lost under both ids, 7 keeps its own address.
    EXPECT_FALSE(udp.ModifyFar(6, 7));
    EXPECT_EQ(udp.GetFarIDs(), (Ids{7}));
    EXPECT_EQ(udp.GetFarIP(7), "127.0.0.7");
    // The address of 5 is free again.
    EXPECT_TRUE(udp.SetFar("127.0.0.5", 5005, 8));
}

TEST(UDP, DatagramFromAnotherPortOfTheModuleIsRejectedUnlessAnySender)
{
    UdpPeer module;
    UdpPeer otherPort;
    UDP udp(0, LOOPBACK, {LOOPBACK}, {module.port()}, {1});
    ASSERT_TRUE(module.sendTo(udp.GetLocalPort(), "right"));
    // With anySender false and id 1, only datagrams from the module's recorded address and port
    // are returned.
    EXPECT_EQ(receiveText(udp, false, 1), "right");
    ASSERT_TRUE(otherPort.sendTo(udp.GetLocalPort(), "wrong"));
    CaptureStderr();
    // The datagram from the other port is consumed and rejected: the call returns a negative size,
    // and stderr names both address/port pairs.
    EXPECT_EQ(receiveText(udp, false, 1), "<none>");
    EXPECT_EQ(GetCapturedStderr(), "ERROR (UDP::ReceiveMessage): the answer arrived from not the requested address:\n"
                                   "\t127.0.0.1/" +
                                       std::to_string(otherPort.port()) + " instead from 127.0.0.1/" +
                                       std::to_string(module.port()) + "\n");
    ASSERT_TRUE(otherPort.sendTo(udp.GetLocalPort(), "any"));
    // With anySender true, the same sender that was rejected before is accepted.
    EXPECT_EQ(receiveText(udp, true, 1), "any");
    ASSERT_TRUE(otherPort.sendTo(udp.GetLocalPort(), "unknown"));
    CaptureStderr();
    // An expected id that is not in the book fails with a message naming that id.
    EXPECT_EQ(receiveText(udp, false, 9), "<none>");
    EXPECT_EQ(GetCapturedStderr(),
              "ERROR (UDP::ReceiveMessage): the module id of the expected sender (9) is missing from the list!\n");
}

TEST(UDP, SetLocalMovesTheSocket)
{
    UdpPeer module;
    // An empty local ip binds to all interfaces, which reads back as 0.0.0.0.
    UDP udp(0, "", {LOOPBACK}, {module.port()}, {1});
    EXPECT_EQ(udp.GetLocalIP(), "0.0.0.0");
    // SetLocal accepts a host name, unlike SetFar, and rebinds the socket to the resolved loopback
    // address.
    ASSERT_TRUE(udp.SetLocal(0, "localhost"));
    EXPECT_EQ(udp.GetLocalIP(), LOOPBACK);
    ASSERT_TRUE(module.sendTo(udp.GetLocalPort(), "moved"));
    EXPECT_EQ(receiveText(udp, false, 1), "moved");
    const std::string text = "back";
    EXPECT_TRUE(udp.SendMessage(reinterpret_cast<const unsigned char*>(text.data()), 4, 1));
    int from = 0;
    EXPECT_EQ(module.receive(&from), text);
    // The reply leaves from the rebound socket, so the module sees the port that GetLocalPort
    // reports.
    EXPECT_EQ(from, udp.GetLocalPort());
}

TEST(UDP, BindingToAnAddressOfNoInterfaceFails)
{
    UDP udp(0, LOOPBACK, {}, {}, {});
    EXPECT_TRUE(udp.IsBound());
    CaptureStderr();
    EXPECT_FALSE(udp.SetLocal(0, "192.0.2.1"));
    EXPECT_EQ(GetCapturedStderr(), "ERROR (UDPServer::SetLocal) The socket was a trouble at bounding to an address.\n");
    EXPECT_FALSE(udp.IsBound());
    EXPECT_EQ(udp.GetLocalError(), EADDRNOTAVAIL);
}

// The local port reads as asked for even when another socket holds it: only IsBound
// tells that the datagrams sent there go to someone else.
TEST(UDP, APortHeldElsewhereLeavesTheSocketUnboundWithTheSystemsReason)
{
    UdpPeer holder;
    CaptureStderr();
    UDPServerTimeOut server(holder.port(), {}, {}, {}, 100);
    EXPECT_EQ(GetCapturedStderr(), "ERROR (UDPServer::SetLocal) The socket was a trouble at bounding to an address.\n");
    EXPECT_EQ(server.GetLocalPort(), holder.port());
    EXPECT_FALSE(server.IsBound());
    EXPECT_EQ(server.GetLocalError(), EADDRINUSE);
    // Rebinding to port 0 on all interfaces recovers, and the stored error goes back to 0.
    ASSERT_TRUE(server.SetLocal(0, ""));
    EXPECT_TRUE(server.IsBound());
    EXPECT_EQ(server.GetLocalError(), 0);
}

// Root asks past net.core.rmem_max; anyone else gets at most that limit. The system
// reports twice what it granted.
TEST(UDPServerTimeOut, AsksForItsReceiveBufferPastTheSystemLimitOnlyAsRoot)
{
    long limit = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> limit;
    // An unreadable file leaves limit at 0; the upper bound keeps 2 * ask well inside int.
    if (limit <= 0 || limit > (1 << 28))
        GTEST_SKIP() << "net.core.rmem_max unreadable or too large: " << limit;
    UDPServerTimeOut server(0, {}, {}, {}, 100);
    const int ask = static_cast<int>(limit) + (1 << 20);
    const int obtained = server.SetReceiveBuffer(ask);
    // Linux doubles the size it grants and reports the doubled value. A normal user is capped at
    // rmem_max, while root gets the full ask. Example: a limit of 212992 gives an ask of 1261568,
    // and a normal user should obtain 425984.
    EXPECT_EQ(obtained, geteuid() == 0 ? 2 * ask : 2 * static_cast<int>(limit));
    EXPECT_EQ(server.GetReceiveBuffer(), obtained);
    // A request below the limit is granted in full, and it shrinks the buffer again.
    EXPECT_EQ(server.SetReceiveBuffer(65536), 2 * 65536);
}

// A stock system grants 212992 bytes, reported as twice that: a bare loop loses buffers
// there at about a million events a second, and a need below it would hide that.
TEST(UDPServerTimeOut, ReceiveBufferNeedGrowsWithTheDataAndItsDatagrams)
{
    const double STOCK = 2 * 212992;
    // Datagrams per second are events per second divided by 238, and bytes per second are that
    // count times 1472.
    const double FRAME = 1472, EVENTS_PER_FRAME = 238; // Ethernet-frame buffers
    const struct {
        const char* name;
        double eventsPerSecond;
        bool fitsStock;
    } cases[] = {
        {"idle", 0, true},
        {"a slow powder run", 10000, true},
        {"a million events a second", 1e6, false},
    };
    for (const auto& c : cases) {
        // Example: a million events a second give about 4202 datagrams and 6.18 MB a second, and
        // the need must then exceed STOCK for fitsStock to be false.
        const double datagrams = c.eventsPerSecond / EVENTS_PER_FRAME;
        const double need = static_cast<double>(UDPServerTimeOut::ReceiveBufferNeed(datagrams * FRAME, datagrams));
        EXPECT_EQ(need <= STOCK, c.fitsStock) << c.name << ": " << need;
        // Never less than the payload itself of the time the reader may be held off.
        EXPECT_GE(need, 0.1 * datagrams * FRAME) << c.name;
    }
    // The same bytes in small datagrams cost more than in large ones.
    EXPECT_GT(UDPServerTimeOut::ReceiveBufferNeed(1e6, 20000), UDPServerTimeOut::ReceiveBufferNeed(1e6, 20));
}

TEST(UDPServerTimeOut, GivesUpSilentlyAfterItsTimeout)
{
    // A 100 ms timeout and an empty local ip, so the server binds on all interfaces.
    UDPServerTimeOut server(0, {}, {}, {}, 100);
    EXPECT_EQ(server.GetLocalIP(), "0.0.0.0");
    CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    // A timeout is not reported as an error: nothing is printed, and the call comes back between
    // 90 ms and 2 s after it started.
    EXPECT_EQ(receiveText(server, true, 0), "<none>");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_GE(waited, std::chrono::milliseconds(90));
    EXPECT_LT(waited, std::chrono::seconds(2));
}

TEST(UDPClient, ExchangesWithTheModuleAndGivesUpOnALostAnswer)
{
    UdpPeer module;
    // The last constructor argument sets how long SendAndReceive waits for an answer.
    UDPClient client(0, LOOPBACK, {LOOPBACK}, {module.port()}, {3}, 50);
    const std::string question = "question";
    unsigned char buffer[64];
    const int size = sizeof buffer;
    CaptureStderr();
    // The question is delivered to id 3, but the peer does not answer in time, so the call returns
    // -1 without a message.
    EXPECT_EQ(client.SendAndReceive(reinterpret_cast<const unsigned char*>(question.data()), 8, buffer, size, 3, false,
                                    false),
              -1);
    EXPECT_EQ(GetCapturedStderr(), "");
    int from = 0;
    EXPECT_EQ(module.receive(&from), question);
    // The peer learns the client's port from the question and replies there.
    ASSERT_TRUE(module.sendTo(from, "answer"));
    // With no message to send, this call only collects the answer that is now waiting, which has 6
    // bytes.
    EXPECT_EQ(client.SendAndReceive(nullptr, 0, buffer, size, 3, true, false), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "answer");
}

TEST(UDPClient, AnAnswerThatCameTooLateIsNotTakenForTheNextOne)
{
    UdpPeer module;
    UDPClient client(0, LOOPBACK, {LOOPBACK}, {module.port()}, {3}, 5000);
    const std::string first = "first", second = "second";
    // SendMessage does not wait, so the answer to this first question is left queued at the
    // client.
    ASSERT_TRUE(client.SendMessage(reinterpret_cast<const unsigned char*>(first.data()), 5, 3));
    int from = 0;
    ASSERT_EQ(module.receive(&from), first);
    ASSERT_TRUE(module.sendTo(from, "late answer to first"));
    // The peer answers the second question only after it arrives, so the late answer is already
    // queued when SendAndReceive starts to listen; the call must skip it and return the second
    // answer.
    std::thread answering([&] {
        if (module.receive() == second)
            module.sendTo(from, "answer to second");
    });
    unsigned char buffer[64];
    const int size = sizeof buffer;
    const int got =
        client.SendAndReceive(reinterpret_cast<const unsigned char*>(second.data()), 6, buffer, size, 3, false, false);
    // Joined before the checks, so the thread cannot outlive module.
    answering.join();
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(got)), "answer to second");
}

} // namespace
