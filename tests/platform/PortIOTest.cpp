/*
 * Drives PortIO through its simulated backend, and once through its real one. In the simulated
 * backend, models attach to blocks of the I/O space and grants are kept per port. A model sees
 * each access at its offset from its block's first port. Ports with no model read all ones. An
 * access without a grant still reaches its model but is counted instead of faulting. Attachments,
 * grants and the counter are reached through static calls and shared by every test, so the fixture
 * resets grants before each test and detaches both probes and resets grants after it.
 */
#include "platform/PortIO.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using platform::PortIO;

// Remembers what reached it; reads answer offset + 0x40, or the offset in every byte.
class Probe : public platform::PortDevice {
public:
    // One logged access: kind is 'i' or 'o' for byte reads and writes and 'I' or 'O' for 32-bit
    // ones, offset is relative to the block, and value is zero for reads.
    struct Access {
        char kind;
        std::uint32_t offset;
        std::uint32_t value;
        bool operator==(const Access&) const = default;
    };
    std::uint8_t inb(std::uint32_t offset) override
    {
        log.push_back({'i', offset, 0});
        // The answer tells which offset was reached: offset 11 reads 0x4B.
        return static_cast<std::uint8_t>(offset + 0x40);
    }
    void outb(std::uint32_t offset, std::uint8_t value) override { log.push_back({'o', offset, value}); }
    std::uint32_t inl(std::uint32_t offset) override
    {
        log.push_back({'I', offset, 0});
        // Offset 8 reads 0x08080808.
        return offset * 0x01010101u;
    }
    void outl(std::uint32_t offset, std::uint32_t value) override { log.push_back({'O', offset, value}); }
    std::vector<Access> log;
};

class SimulatedPorts : public ::testing::Test {
protected:
    void SetUp() override { PortIO::resetGrants(); }
    void TearDown() override
    {
        PortIO::detach(probe);
        PortIO::detach(other);
        PortIO::resetGrants();
    }
    platform::PortIOBackendScope backend{PortIO::Backend::Simulated};
    Probe probe, other;
};

TEST_F(SimulatedPorts, AccessesReachTheModelAtTheirOffsetAndEmptyPortsReadAllOnes)
{
    ASSERT_TRUE(PortIO::attach(0x300, 12, probe));
    ASSERT_TRUE(PortIO::attach(0x310, 4, other));
    // One grant over 0x300..0x31F covers both blocks and the gap between them, so none of the
    // accesses below is counted as ungranted.
    ASSERT_EQ(PortIO::ioperm(0x300, 0x20, true), 0);
    PortIO::outb(0x300, 0xA5);
    // 0x30B is offset 11 of the block at 0x300, so the probe answers 11 + 0x40 = 0x4B.
    EXPECT_EQ(PortIO::inb(0x30B), 0x4B);
    PortIO::outl(0x304, 0xDEADBEEF);
    EXPECT_EQ(PortIO::inl(0x308), 0x08080808u);
    EXPECT_EQ(PortIO::inb(0x311), 0x41); // the second model
    EXPECT_EQ(PortIO::inb(0x30C), 0xFF); // between the two blocks
    EXPECT_EQ(PortIO::inl(0x30C), 0xFFFFFFFFu);
    // A write into the gap reaches no model and appears in neither log.
    PortIO::outb(0x30C, 1);
    const std::vector<Probe::Access> expected{{'o', 0, 0xA5}, {'i', 11, 0}, {'O', 4, 0xDEADBEEF}, {'I', 8, 0}};
    EXPECT_EQ(probe.log, expected);
    // Only the byte read at 0x311 reached the second model.
    EXPECT_EQ(other.log.size(), 1u);

    PortIO::detach(probe);
    // A detached block reads all ones like any empty port, and its model logs nothing more.
    EXPECT_EQ(PortIO::inb(0x300), 0xFF);
    EXPECT_EQ(probe.log.size(), expected.size());
    EXPECT_EQ(PortIO::ungrantedAccesses(), 0u);
}

TEST_F(SimulatedPorts, GrantsArePerPortAndARevocationClearsItsWholeRange)
{
    ASSERT_EQ(PortIO::ioperm(0x300, 12, true), 0);
    ASSERT_EQ(PortIO::ioperm(0x300, 12, true), 0); // twice is harmless
    EXPECT_FALSE(PortIO::granted(0x2FF));
    EXPECT_TRUE(PortIO::granted(0x300));
    EXPECT_TRUE(PortIO::granted(0x30B));
    EXPECT_FALSE(PortIO::granted(0x30C));
    // Revoking two ports at 0x304 clears only 0x304 and 0x305; the rest of the earlier grant
    // stays.
    ASSERT_EQ(PortIO::ioperm(0x304, 2, false), 0);
    EXPECT_TRUE(PortIO::granted(0x303));
    EXPECT_FALSE(PortIO::granted(0x304));
    EXPECT_FALSE(PortIO::granted(0x305));
    EXPECT_TRUE(PortIO::granted(0x306));
    // A revocation may be wider than any grant: 0x2F0 plus 0x100 reaches 0x3EF and clears all of
    // 0x300..0x30B.
    ASSERT_EQ(PortIO::ioperm(0x2F0, 0x100, false), 0);
    EXPECT_FALSE(PortIO::granted(0x300));
    EXPECT_FALSE(PortIO::granted(0x30B));
    // The top of the I/O space can be granted; nothing beyond it.
    EXPECT_EQ(PortIO::ioperm(0xFFF4, 12, true), 0);
    // 0xFFF4 + 12 = 0x10000, so this grant ends exactly at the last port, 0xFFFF.
    EXPECT_TRUE(PortIO::granted(0xFFFF));
}

TEST_F(SimulatedPorts, RequestsOutsideTheIOSpaceOrEmptyAreInvalid)
{
    struct Case {
        std::uint32_t first, count;
    };
    // The cases are a zero count, a range ending at 0x10003, a first port past 0xFFFF, and a range
    // whose end 0xFFFFFFFF + 2 wraps to 1 in 32 bits.
    for (const Case c : {Case{0x300, 0}, Case{0xFFF8, 12}, Case{0x10000, 1}, Case{0xFFFFFFFF, 2}}) {
        errno = 0;
        EXPECT_EQ(PortIO::ioperm(c.first, c.count, true), -1) << std::hex << c.first;
        EXPECT_EQ(errno, EINVAL) << std::hex << c.first;
    }
    // The refused request granted none of its ports.
    EXPECT_FALSE(PortIO::granted(0xFFF8));
}

TEST_F(SimulatedPorts, AskedForFailuresRefuseEveryRequestWithTheirErrorNumber)
{
    // While a failure is asked for, both grants and revocations fail with that error number, and
    // neither changes any grant.
    for (int error : {EIO, EPERM, ENOMEM, EINVAL, ENOSYS}) {
        PortIO::failIoperm(error);
        errno = 0;
        EXPECT_EQ(PortIO::ioperm(0x300, 12, true), -1);
        EXPECT_EQ(errno, error);
        errno = 0;
        EXPECT_EQ(PortIO::ioperm(0x300, 12, false), -1);
        EXPECT_EQ(errno, error);
    }
    EXPECT_FALSE(PortIO::granted(0x300));
    // An error number of zero ends the forced failures.
    PortIO::failIoperm(0);
    EXPECT_EQ(PortIO::ioperm(0x300, 12, true), 0);
}

TEST_F(SimulatedPorts, AccessesWithoutAGrantAreCountedWhereTheRealBackendWouldFault)
{
    ASSERT_TRUE(PortIO::attach(0x300, 12, probe));
    // No grant yet, so both accesses are counted.
    PortIO::inb(0x300);
    PortIO::outb(0x301, 0);
    EXPECT_EQ(PortIO::ungrantedAccesses(), 2u);
    ASSERT_EQ(PortIO::ioperm(0x300, 12, true), 0);
    PortIO::inb(0x30B);
    // The 32-bit write at 0x308 covers 0x308..0x30B, all inside the grant.
    PortIO::outl(0x308, 0);
    EXPECT_EQ(PortIO::ungrantedAccesses(), 2u);
    PortIO::inl(0x309); // its last byte lies past the grant
    EXPECT_EQ(PortIO::ungrantedAccesses(), 3u);
    EXPECT_EQ(probe.log.size(), 5u) << "the model still sees every access";
    // Resetting the grants also clears the count of ungranted accesses.
    PortIO::resetGrants();
    EXPECT_EQ(PortIO::ungrantedAccesses(), 0u);
    EXPECT_FALSE(PortIO::granted(0x300));
}

TEST_F(SimulatedPorts, RepeatedAccessesFollowEveryChangeOfGrantsAndAttachments)
{
    ASSERT_TRUE(PortIO::attach(0x300, 12, probe));
    ASSERT_EQ(PortIO::ioperm(0x300, 12, true), 0);
    PortIO::outb(0x300, 1);
    PortIO::outb(0x301, 2);
    EXPECT_EQ(PortIO::inl(0x308), 0x08080808u);
    EXPECT_EQ(PortIO::inl(0x309), 0x09090909u);
    EXPECT_EQ(PortIO::ungrantedAccesses(), 1u) << "its last byte lies past the grant";
    // Revoking 0x305 alone makes that one port ungranted while its neighbours stay granted.
    ASSERT_EQ(PortIO::ioperm(0x305, 1, false), 0);
    PortIO::outb(0x301, 3);
    PortIO::outb(0x305, 4);
    EXPECT_EQ(PortIO::ungrantedAccesses(), 2u) << "a revoked port counts again";
    ASSERT_EQ(PortIO::ioperm(0x305, 1, true), 0);
    PortIO::outb(0x305, 5);
    EXPECT_EQ(PortIO::ungrantedAccesses(), 2u);
    PortIO::detach(probe);
    ASSERT_TRUE(PortIO::attach(0x300, 12, other));
    PortIO::outb(0x302, 6);
    // The probe's last access is the write of 5 at offset 5. The write after the detach reached
    // only the new model.
    EXPECT_EQ(probe.log.back(), (Probe::Access{'o', 5, 5}));
    EXPECT_EQ(other.log, (std::vector<Probe::Access>{{'o', 2, 6}})) << "the new model at the same ports";
    PortIO::resetGrants();
    // resetGrants restarts the count at zero, and this ungranted write makes it one.
    PortIO::outb(0x302, 7);
    EXPECT_EQ(PortIO::ungrantedAccesses(), 1u);
}

// Drivers of two cards run on different threads (a motor watcher on the CAMAC card, the
// operator's requests on the analyser card): each thread's accesses reach its own model.
TEST_F(SimulatedPorts, ThreadsOnDifferentModelsKeepTheirAccessesApart)
{
    ASSERT_TRUE(PortIO::attach(0x300, 12, probe));
    ASSERT_TRUE(PortIO::attach(0x400, 12, other));
    ASSERT_EQ(PortIO::ioperm(0x300, 12, true), 0);
    ASSERT_EQ(PortIO::ioperm(0x400, 12, true), 0);
    constexpr int rounds = 20000;
    const auto drive = [](std::uint32_t base, std::uint8_t value) {
        for (int i = 0; i < rounds; ++i)
            PortIO::outb(base + 1, value);
    };
    // Each thread writes only to its own block, so each probe's log is appended from one thread
    // only, and every entry must carry that thread's value.
    std::thread first(drive, 0x300, 1);
    std::thread second(drive, 0x400, 2);
    first.join();
    second.join();
    ASSERT_EQ(probe.log.size(), static_cast<std::size_t>(rounds));
    ASSERT_EQ(other.log.size(), static_cast<std::size_t>(rounds));
    for (const auto& access : probe.log)
        ASSERT_EQ(access, (Probe::Access{'o', 1, 1}));
    for (const auto& access : other.log)
        ASSERT_EQ(access, (Probe::Access{'o', 1, 2}));
}

// A block one thread remembers must not outlive a detach made on another thread.
TEST_F(SimulatedPorts, ADetachOnAnotherThreadEndsEveryThreadsShortcut)
{
    ASSERT_TRUE(PortIO::attach(0x300, 12, probe));
    ASSERT_EQ(PortIO::ioperm(0x300, 12, true), 0);
    PortIO::outb(0x301, 1);
    // The detach and the new attach finish before join returns, so this thread's next write must
    // reach the new model.
    std::thread([&] {
        PortIO::detach(probe);
        PortIO::attach(0x300, 12, other);
    }).join();
    PortIO::outb(0x301, 2);
    EXPECT_EQ(probe.log, (std::vector<Probe::Access>{{'o', 1, 1}}));
    EXPECT_EQ(other.log, (std::vector<Probe::Access>{{'o', 1, 2}}));
}

TEST(RealPorts, RefusedRequestKeepsTheUserIdsAndReportsTheErrorNumber)
{
    platform::PortIOBackendScope backend{PortIO::Backend::Real};
    const uid_t real = getuid();
    errno = 0;
    const int result = PortIO::ioperm(0x300, 12, true);
    const int error = errno;
    // Where the machine grants access, the test gives the ports back and skips, since only a
    // refusal is checked here.
    if (result == 0) {
        PortIO::ioperm(0x300, 12, false);
        GTEST_SKIP() << "this machine grants port access";
    }
    EXPECT_EQ(result, -1);
    EXPECT_NE(error, 0);
    EXPECT_EQ(getuid(), real);
    EXPECT_EQ(geteuid(), real) << "the effective user id went back to the real one";
}

} // namespace
