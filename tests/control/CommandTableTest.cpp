// The command interpreter as requests and their replies, on a controller over the
// virtual instrument.
#include "camac/SerialCamac.h"
#include "tests/control/CommandRig.h"

#include <gtest/gtest.h>

namespace {

// Each test gets a fresh CommandRig. Its constructor builds the controller from the configuration,
// and its destructor waits for any move to end before the instrument is taken down.
class Commands : public ::testing::Test {
protected:
    CommandRig rig;
};

// A reply of "0" means the request was not understood; otherwise the reply starts with "1". Blank
// requests, a bare group letter, and unknown words after a group letter all get "0". Leading and
// trailing white space, and extra words after the arguments, are ignored. Command words match in
// any case, except stop, which works only in lower case, with or without words after it.
TEST_F(Commands, DispatchAndWordsNotUnderstood)
{
    expectReplies(rig, {
                           {"", "0"},
                           {" \t ", "0"},
                           {"x", "0"},
                           {"k", "0"},
                           {"kx", "0"},
                           {"m", "0"},
                           {"mxyz MTilt", "0"},
                           {"c", "0"},
                           {"cfoo mon", "0"},
                           {"Stop", "0"},
                           {"STOP", "0"},
                           {"stop", "1"},
                           {"stop now", "1"},
                           {"KLIST", "1 2 crate1 pcam "},
                           {"MPp MTilt", "1 1 2500"},
                           {"\tmpp   MTilt  extra words\n", "1 1 2500"},
                       });
}

// Crate names are matched exactly, so once kcn renames crate1 to serial, both the old name and
// "Serial" miss. kcn with only one name, or with an unknown crate, answers "1 0". A reset that
// succeeds answers "1 1 1", and kr with a missing name or no name answers "1 0".
TEST_F(Commands, Crates)
{
    expectReplies(rig, {
                           {"klist", "1 2 crate1 pcam "},
                           {"kcn crate1", "1 0"},
                           {"kcn nosuch serial", "1 0"},
                           {"klist", "1 2 crate1 pcam "},
                           {"kcn crate1 serial", "1 1"},
                           {"kcn Serial x", "1 0"},
                           {"klist", "1 2 serial pcam "},
                           {"kr serial", "1 1 1"},
                           {"kr pcam", "1 1 1"},
                           {"kr crate1", "1 0"},
                           {"kr", "1 0"},
                       });
}

TEST_F(Commands, MotorPositionsLimitsAndKinds)
{
    // A low pulse limit equal to the high one is refused, and so is the reverse. With a negative
    // slope an angle limit lands on the opposite pulse limit: for MRotate, -14 gives 36445 + 14 /
    // 0.005556 = 38965, the high pulse limit, and 71 gives 23665, the low one. For HArm, -5 and 20
    // give 32268 and 34768, and a high angle of -30, below the low one, is refused.
    expectReplies(rig,
                  {
                      {"mlist", "1 5 MTilt PMOTOR MShift PMOTOR MRotate APMOTOR DArmRotate CAPMOTOR HArm HWMOTOR "},
                      {"mpp MTilt", "1 1 2500"},
                      {"mpp MRotate", "1 1 38000"},
                      {"mpp HArm", "1 1 32768"},
                      {"mpp mtilt", "1 0"},
                      {"mpp", "1 0"},
                      {"mpa MTilt", "1 -1"},
                      {"mpa MRotate", "1 1 -8.63889"},
                      {"mpa DArmRotate", "1 1 40.74"},
                      {"mpa HArm", "1 1 0"},
                      {"mpa nosuch", "1 0"},
                      {"mgllp MTilt", "1 1 1000"},
                      {"mghlp MTilt", "1 1 4150"},
                      {"mglla MTilt", "1 -1"},
                      // A negative slope: the lower angle is at the high pulse limit.
                      {"mglla MRotate", "1 1 -14.4778"},
                      {"mghla MRotate", "1 1 71.5389"},
                      {"mglla HArm", "1 1 -25"},
                      {"mghla HArm", "1 1 25"},
                      {"msllp MTilt 4150", "1 1 0"},
                      {"msllp MTilt 1100", "1 1 1"},
                      {"mshlp MTilt 1100", "1 1 0"},
                      {"mshlp MTilt 4100", "1 1 1"},
                      {"mgllp MTilt", "1 1 1100"},
                      {"mghlp MTilt", "1 1 4100"},
                      {"mslla MTilt 10", "1 -1"},
                      {"mslla MRotate -14", "1 1 1"},
                      {"mshla MRotate 71", "1 1 1"},
                      {"mgllp MRotate", "1 1 23665"},
                      {"mghlp MRotate", "1 1 38965"},
                      {"mslla HArm -5", "1 1 1"},
                      {"mshla HArm 20", "1 1 1"},
                      {"mgllp HArm", "1 1 32268"},
                      {"mghlp HArm", "1 1 34768"},
                      {"mshla HArm -30", "1 1 0"},
                      {"mcn MShift", "1 0"},
                      {"mcn MShift Shift2", "1 1"},
                      {"mpp MShift", "1 0"},
                      {"mpp Shift2", "1 1 3000"},
                      {"mea MTilt", "1 -1"},
                      {"mgs MRotate", "1 -1"},
                      {"mgs HArm", "1 1 0x0"},
                      {"mias", "1 1"},
                  });
}

// msza subtracts a shift from the computed angle and leaves the pulse position as it was.
// MRotate's -8.63889 becomes -8.63889 - 12.5 = -21.1389, while mpp still reads 38000. For
// DArmRotate the two angle limits end 40 apart, which is the 4000 steps between the pulse limits
// times 0.01, and the higher pulse limit gives the lower angle.
TEST_F(Commands, AngleScaleShifts)
{
    expectReplies(rig, {
                           {"msza MTilt 1", "1 -1"},
                           {"msza MRotate 12.5", "1 1"},
                           {"mpa MRotate", "1 1 -21.1389"},
                           {"mpp MRotate", "1 1 38000"},
                           // The current angle as the shift makes the current position read 0.
                           {"msza DArmRotate 40.74", "1 1"},
                           {"mpa DArmRotate", "1 1 -0"},
                           // Slope -0.01, shift 0, limits 1000 and 5000.
                           {"mshlp DArmRotate 5000", "1 1 1"},
                           {"msllp DArmRotate 1000", "1 1 1"},
                           {"msza DArmRotate 30", "1 1"},
                           {"mghla DArmRotate", "1 1 -10"},
                           {"mglla DArmRotate", "1 1 -50"},
                       });
}

// With the simulated unit put at 3000 and then at -3000, the motor's status word reads 0x1 and
// then 0x2, against 0x0 when the unit is left where it started.
TEST_F(Commands, HarwellMotorStatus)
{
    rig.harwellUnit->setPosition(3000);
    EXPECT_EQ(rig("mgs HArm"), "1 1 0x1");
    rig.harwellUnit->setPosition(-3000);
    EXPECT_EQ(rig("mgs HArm"), "1 1 0x2");
}

// mea on the cushion motor answers "1 1 1", and once the request returns, the air bit in the
// crate's outputs must be clear.
TEST_F(Commands, CushionLiftsOnce)
{
    EXPECT_EQ(rig("mea DArmRotate"), "1 1 1");
    EXPECT_EQ(rig.instrument.outputs() & Positioner::CushionAPMotor::AIR_WORD, 0u) << "air left on";
}

// A rejected preset or setup leaves the earlier value in place, as the repeated reads show. The
// RTC divisor reads back as a power of two at or below the request: 100 in the configuration reads
// 64, 5000 reads 4096, and 262144 stays. Its preset holds 16 bits, so 65535 is taken and 65536
// refused. The Harwell preset holds 24 bits. Mode letters O, C and A are taken, but X and a are
// not. After ccn renames mon to beam, the preset stays with it.
TEST_F(Commands, Counters)
{
    expectReplies(rig, {
                           {"clist", "1 4 1 psd  PSDCOUNTER 1 mon  MONCOUNTER 1 hwc  HWCOUNTER 1 rtc  RTCCOUNTER "},
                           {"cgp nosuch", "1 0"},
                           {"csp nosuch 5", "1 0"},
                           {"ccsp nosuch 5", "1 0"},
                           {"cgsp nosuch", "1 0"},
                           {"cgp", "1 0"},

                           {"cgp psd", "1 1 0 0"},
                           {"csp psd 10 2.5", "1 1 "},
                           {"cgp psd", "1 1 10 2.5"},
                           {"csp psd -1 5", "1 0 "},
                           {"cgp psd", "1 1 10 2.5"},
                           {"cgsp psd", "1 1 O 1024 10 1000"},
                           {"ccsp psd C 512 20 400", "1 1"},
                           {"cgsp psd", "1 1 C 512 20 400"},
                           {"ccsp psd X 256 30 200", "1 0"},
                           {"ccsp psd a 256 30 200", "1 0"},
                           {"ccsp psd A 1000 30 300", "1 0"},
                           {"cgsp psd", "1 1 C 512 20 400"},
                           {"ccsp psd A 256 30 200", "1 1"},
                           {"cgsp psd", "1 1 A 256 30 200"},

                           {"cgp mon", "1 1 0"},
                           {"csp mon 5", "1 1"},
                           {"cgp mon", "1 1 5"},
                           // The time preset register holds 24 bits.
                           {"csp mon 16777216", "1 0"},
                           {"csp mon -1", "1 0"},
                           {"cgp mon", "1 1 5"},
                           {"cgsp mon", "1 1 T 5 7"},
                           {"ccsp mon C 100 3", "1 1"},
                           {"cgsp mon", "1 1 C 100 3"},
                           {"ccsp mon T 70000 3", "1 0"},
                           {"cgsp mon", "1 1 C 100 3"},
                           {"ccsp mon T 20 1", "1 1"},
                           {"cgsp mon", "1 1 T 20 1"},

                           {"cgp hwc", "1 1 0"},
                           {"csp hwc 16777215", "1 1"},
                           {"cgp hwc", "1 1 16777215"},
                           {"csp hwc 16777216", "1 0"},
                           {"cgsp hwc", "1 1 \"A0N|LAE\""},
                           {"ccsp hwc BPU|LAX", "1 1"},
                           {"cgsp hwc", "1 1 \"BPU|LAX\""},

                           {"cgsp rtc", "1 1 64"},
                           {"ccsp rtc 5000", "1 1"},
                           {"cgsp rtc", "1 1 4096"},
                           {"ccsp rtc 0", "1 1"},
                           {"cgsp rtc", "1 1 0"},
                           {"ccsp rtc 262144", "1 1"},
                           {"cgsp rtc", "1 1 262144"},
                           {"csp rtc 65535", "1 1"},
                           {"csp rtc 65536", "1 0"},
                           {"cgp rtc", "1 1 65535"},

                           {"ccn mon", "1 0"},
                           {"ccn nosuch beam", "1 0"},
                           {"ccn mon beam", "1 1"},
                           {"cgp mon", "1 0"},
                           {"cgp beam", "1 1 5"},
                           {"clist", "1 4 1 psd  PSDCOUNTER 1 beam  MONCOUNTER 1 hwc  HWCOUNTER 1 rtc  RTCCOUNTER "},
                       });
}

// While the Harwell counter is counting, csp is refused and the preset stays at 1000. Once Stop
// returns, the same request is accepted.
TEST_F(Commands, CounterPresetsWaitWhileCounting)
{
    auto* harwell = rig.control->harwellCounters[0];
    ASSERT_TRUE(harwell->SetPreset(1000));
    ASSERT_TRUE(harwell->Setup());
    ASSERT_TRUE(harwell->Start());
    EXPECT_EQ(rig("csp hwc 5"), "1 0");
    EXPECT_EQ(rig("cgp hwc"), "1 1 1000");
    unsigned int counts = 0;
    ASSERT_TRUE(harwell->Stop(&counts));
    EXPECT_EQ(rig("csp hwc 5"), "1 1");
}

// While the pty server is silent, each request still gets a reply. kr reports the request
// understood but failed, the Harwell status carries bit 0x10, and the position comes back as
// 4294967295, with all 32 bits set. Stderr is captured around the silent spell and then dropped.
TEST_F(Commands, DeadCrateAnswersWithFailureFlags)
{
    // A short time-out, so that the controller gives up on the silent crate soon.
    auto* serial = dynamic_cast<SerialCamac*>(rig.control->camacs[0]);
    ASSERT_NE(serial, nullptr);
    ASSERT_TRUE(serial->ResetComm(rig.server->slaveName(), 0.05, 9600, 7, 'O', 2));
    testing::internal::CaptureStderr();
    rig.server->setSilent(true);
    EXPECT_EQ(rig("kr crate1"), "1 1 0");
    EXPECT_EQ(rig("mgs HArm"), "1 1 0x10");
    EXPECT_EQ(rig("mpp MTilt"), "1 1 4294967295");
    rig.server->setSilent(false);
    testing::internal::GetCapturedStderr();
}

// A controller with no configuration: every list is empty and every named object is missing, while
// stop and the empty request still answer as they do on the rig.
TEST(CommandsWithoutObjects, ListsAreEmptyAndNothingIsFound)
{
    KAVELControl control;
    const std::vector<Exchange> exchanges = {
        {"klist", "1 0 "}, {"mlist", "1 0 "},   {"clist", "1 0 "}, {"mias", "1 0"},
        {"stop", "1"},     {"kr crate", "1 0"}, {"mpp m", "1 0"},  {"mmp m 5", "1 0"},
        {"cgp c", "1 0"},  {"ccn c d", "1 0"},  {"ccsp c", "1 0"}, {"", "0"},
    };
    // expectReplies needs a CommandRig, so these exchanges are run straight through CommandIP.
    for (const Exchange& e : exchanges)
        EXPECT_EQ(control.CommandIP(e.request), e.reply) << "request \"" << e.request << '"';
}

} // namespace
