/*
 * Checks how the driver finds and claims a card on the simulated PCI bus and port I/O. Entries
 * with the matching vendor and device are listed, and the first is opened with port permission.
 * With a serial other than −1, that card answers the About queries and is kept only if its serial
 * matches; the first card found is the only one examined. A connected driver reads its masks with
 * SHOW_CONFIGURATION_MASK, and release resets the card and gives back its ports. Permission errors
 * are reported by their errno.
 */
#include "mca/TrumpPCI.h"
#include "tests/mca/CardRig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace {

using ::testing::EndsWith;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

const std::vector<std::string> ABOUT = {"SHOW_FEATURES", "SHOW_MODE", "SHOW_RADIX", "SHOW_SNUM", "SHOW_VERSION"};

struct Outcome {
    bool connected;
    std::string out, err;
};

Outcome construct(int serial, double timeoutMs = 1.0)
{
    CaptureStdout();
    CaptureStderr();
    bool connected = false;
    {
        TrumpPCI trump(serial, timeoutMs);
        connected = trump.isConnected();
    }
    return {connected, GetCapturedStdout(), GetCapturedStderr()};
}

TEST(TrumpPCIDiscovery, NoCardLeavesTheObjectUnconnected)
{
    platform::PciBusBackendScope pci(platform::PciBus::Backend::Simulated);
    const auto o = construct(4711);
    EXPECT_FALSE(o.connected);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "There is not any TrumpPCI card in the computer!\n"
                     "There is not found any unallocated card with serial number 4711\n");
}

TEST(TrumpPCIDiscovery, OnlyMatchingDevicesCountAndTheirBaseLosesTheFlagBits)
{
    platform::PciBusBackendScope pci(platform::PciBus::Backend::Simulated);
    // Only the entry with vendor 0x10E8 and device 0x82B7 is listed; a different device and the
    // two IDs swapped are both skipped. Its base 0xE003 is listed as 0xE000, with the low bits
    // cleared.
    const int other = platform::PciBus::plugIn({0x10E8, 0x82B6, 0xC001});
    const int swapped = platform::PciBus::plugIn({0x82B7, 0x10E8, 0xC101});
    const int card = platform::PciBus::plugIn({0x10E8, 0x82B7, 0xE003});
    std::vector<unsigned int> bases{7};
    // Bases are appended after what the vector already holds, here the 7. A null vector is
    // accepted and only scans.
    TrumpPCI::looking_for_cards(&bases);
    EXPECT_EQ(bases, (std::vector<unsigned int>{7, 0xE000}));
    TrumpPCI::looking_for_cards(nullptr);
    for (int token : {other, swapped, card})
        platform::PciBus::unplug(token);
}

TEST(TrumpPCIDiscovery, MatchingSerialNumberConnectsAndReadsTheMasks)
{
    CardRig rig;
    CaptureStdout();
    TrumpPCI trump(4711, 1.0);
    EXPECT_EQ(GetCapturedStdout(), "Card with 4711 serial number has been found\n");
    EXPECT_TRUE(trump.isConnected());
    EXPECT_EQ(trump.getPortBase(), CardRig::BASE);
    EXPECT_EQ(trump.getDataMaskValue(), sim::TrumpPCIModel::DATA_MASK);
    EXPECT_EQ(trump.getFlagMaskValue(), sim::TrumpPCIModel::ROI_FLAG);
    auto expected = ABOUT;
    expected.push_back("SHOW_CONFIGURATION_MASK");
    // A serial other than −1 runs the five About queries before the mask is read.
    EXPECT_EQ(rig.card.commands(), expected);
    EXPECT_EQ(rig.card.lastInterruptControl(), 0x003F0000u);
    EXPECT_EQ(rig.card.unpermittedAccesses(), 0u);
}

TEST(TrumpPCIDiscovery, SerialMinusOneTakesTheFirstCardWithoutAsking)
{
    CardRig rig;
    const auto o = construct(-1);
    EXPECT_TRUE(o.connected);
    EXPECT_EQ(o.out + o.err, "");
    // With −1 no About query is sent, and nothing is printed.
    EXPECT_EQ(rig.card.commands(), (std::vector<std::string>{"SHOW_CONFIGURATION_MASK"}));
}

TEST(TrumpPCIDiscovery, OnlyTheFirstCardIsExaminedEvenWhenTheSecondMatches)
{
    sim::TrumpPCIModel::Options first, second;
    first.serialNumber = 1;
    second.serialNumber = 2;
    CardRig rig(first);
    sim::TrumpPCIModel other(second);
    // The second card sits at another base and is never queried, even though its serial matches.
    ASSERT_TRUE(other.plugIn(0xE100));
    const auto o = construct(2);
    EXPECT_FALSE(o.connected);
    EXPECT_EQ(o.out, "Non-matching serial number: 1\n");
    EXPECT_EQ(o.err, "There is not found any unallocated card with serial number 2\n");
    EXPECT_EQ(rig.card.commands(), ABOUT);
    EXPECT_TRUE(other.commands().empty());
    // The first card was released: both FIFOs reset, the ports given back.
    EXPECT_EQ(rig.card.outgoingResets(), 1u);
    EXPECT_EQ(rig.card.interruptSetups(), 2u);
    EXPECT_FALSE(platform::PortIO::granted(CardRig::BASE));
    EXPECT_EQ(rig.card.unpermittedAccesses(), 0u);
}

TEST(TrumpPCIDiscovery, FailedSerialQueryIsReportedOnlyAsNoCardFound)
{
    CardRig rig;
    // An error answer to SHOW_MODE stops the About queries after the second command. Nothing is
    // printed about a serial, only the final not-found line.
    rig.card.injectOnce("SHOW_MODE", sim::TrumpPCIModel::FAULT_ERROR_STATUS);
    const auto o = construct(4711);
    EXPECT_FALSE(o.connected);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "There is not found any unallocated card with serial number 4711\n");
    EXPECT_EQ(rig.card.commands(), (std::vector<std::string>{"SHOW_FEATURES", "SHOW_MODE"}));
}

TEST(TrumpPCIDiscovery, DestructionResetsTheCardAndGivesThePortsBack)
{
    CardRig rig;
    {
        TrumpPCI trump(-1, 1.0);
        // The highest granted port is BASE + 63, a 64-port range, which matches the maximal offset
        // named in the EINVAL message.
        ASSERT_TRUE(platform::PortIO::granted(CardRig::BASE + 63));
        EXPECT_EQ(rig.card.outgoingResets(), 0u);
    }
    EXPECT_EQ(rig.card.outgoingResets(), 1u);
    EXPECT_EQ(rig.card.lastInterruptControl(), 0x003F0000u);
    EXPECT_FALSE(platform::PortIO::granted(CardRig::BASE));
}

TEST(TrumpPCIDiscovery, PermissionFailuresNameTheirCause)
{
    const struct {
        int error;
        const char* line;
    } table[] = {
        {EPERM, "Your privilege is insufficient!\n"},
        {EIO, "This call is not supported!\n"},
        {ENOMEM, "Out of memory!\n"},
        {EINVAL, "Invalid values of port number (e000) or maximal offset (64)\n"},
        {ENOSYS, "Other Error\n"},
    };
    // Each row gets its own rig because the rig's destructor calls failIoperm(0), which clears the
    // injected error. When the ports cannot be opened, the card receives no command.
    for (const auto& row : table) {
        CardRig rig;
        platform::PortIO::failIoperm(row.error);
        const auto o = construct(-1);
        EXPECT_FALSE(o.connected);
        EXPECT_EQ(o.err, std::string("ERROR: (open)\n") + row.line +
                             "There is not found any unallocated card with serial number -1\n");
        EXPECT_TRUE(rig.card.commands().empty());
    }
}

TEST(TrumpPCIDiscovery, FailedReleaseIsReported)
{
    CardRig rig;
    CaptureStderr();
    {
        TrumpPCI trump(-1, 1.0);
        ASSERT_TRUE(trump.isConnected());
        // The error injected after connecting makes the release fail, and the destructor reports
        // this on stderr.
        platform::PortIO::failIoperm(EPERM);
    }
    EXPECT_EQ(GetCapturedStderr(), "ERROR: (close)\nYour privilege is insufficient!\n"
                                   "Error on closing the connection with the card\n");
}

TEST(TrumpPCIDiscovery, RealBackendOnAMachineWithoutTheCardFailsCleanly)
{
    platform::PciBusBackendScope pci(platform::PciBus::Backend::Real);
    std::string error;
    const auto devices = platform::PciBus::scan(&error);
    // A scan that lists devices must report no error. The test is skipped on a machine with a real
    // card, since it expects none.
    EXPECT_TRUE(devices.empty() || error.empty());
    for (const auto& d : devices)
        if (d.vendor == 0x10E8 && d.device == 0x82B7)
            GTEST_SKIP() << "this machine has an analyser card";
    const auto o = construct(-1);
    EXPECT_FALSE(o.connected);
    EXPECT_THAT(o.err, EndsWith("There is not any TrumpPCI card in the computer!\n"
                                "There is not found any unallocated card with serial number -1\n"));
}

} // namespace
