/*
 * Checks how the CAMAC calls decide success from the reply's status and a mask, driven through
 * RecordingCamac. RecordingCamac records every call as W, C or R entries and answers with a
 * default or per-call status and data. A transfer succeeds only when every mask bit is set in the
 * status; a failed transfer never succeeds; and a test reports the Q bit. The crate number is kept
 * locally.
 */
#include "tests/support/RecordingCamac.h"

#include <gtest/gtest.h>

namespace {

struct MaskCase {
    unsigned char status;
    unsigned int mask;
    bool expected;
};

class CamacMaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(CamacMaskTest, SetDataTestsEveryMaskBit)
{
    RecordingCamac camac;
    camac.setDefault({GetParam().status, 0});
    EXPECT_EQ(camac.setData(1, 16, 4, 0x123, GetParam().mask), GetParam().expected);
    ASSERT_EQ(camac.calls.size(), 1u);
    // The record lists the arguments in another order than setData takes them. setData(1, 16, 4,
    // 0x123) is recorded as W(4, 1, 16, 0x123).
    EXPECT_EQ(camac.calls[0], W(4, 1, 16, 0x123));
}

// Success needs all mask bits in the status. For example, status 3 with mask 3 passes, while
// status 1 with mask 3 fails for bit 1. Status 3 with mask 0x103 fails because bit 8 is missing.
INSTANTIATE_TEST_SUITE_P(Masks, CamacMaskTest,
                         ::testing::Values(MaskCase{1, 3, false}, MaskCase{3, 3, true}, MaskCase{11, 3, true},
                                           MaskCase{3, 0x103, false}, MaskCase{2, 2, true}, MaskCase{1, 1, true},
                                           MaskCase{0, 1, false}));

TEST(Camac, ControlWithQMaskIgnoresX)
{
    // Mask 2 asks only for Q, so statuses 2 and 3 pass whatever bit 0 holds. Status 1 fails.
    for (unsigned char status : {2, 3}) {
        RecordingCamac camac;
        camac.setDefault({status, 0});
        EXPECT_TRUE(camac.Control(0, 8, 8, 2)) << int(status);
        EXPECT_EQ(camac.calls.at(0), C(8, 0, 8));
    }
    RecordingCamac camac;
    camac.setDefault({1, 0});
    EXPECT_FALSE(camac.Control(0, 8, 8, 2));
}

// The failure value has the Q bit among its low bits, and mask 0 asks for nothing: neither
// may let a transfer that failed pass for an answer.
TEST(Camac, AFailedTransferIsNeverAnAnswerWhateverTheMask)
{
    RecordingCamac camac;
    // The third field marks the transfer as failed, while the status still has both low bits set.
    camac.setDefault({3, 0, true});
    unsigned int data = 7;
    for (unsigned char mask : {0, 1, 2, 3}) {
        SCOPED_TRACE(int(mask));
        EXPECT_FALSE(camac.getData(3, 0, 2, data, mask));
        EXPECT_EQ(data, 0xFFFFFFFEu);
        EXPECT_FALSE(camac.Control(0, 8, 8, mask));
        bool answer = true;
        EXPECT_FALSE(camac.Test(0, 27, 8, mask, answer));
        EXPECT_FALSE(answer);
    }
    // An answer without X and Q is an answer: mask 0 takes it, a test reports no Q.
    camac.setDefault({0, 0});
    EXPECT_TRUE(camac.Control(0, 8, 8, 0));
    EXPECT_TRUE(camac.getData(3, 0, 2, data, 0));
    bool answer = true;
    EXPECT_TRUE(camac.Test(0, 27, 8, 2, answer));
    EXPECT_FALSE(answer);
    camac.setDefault({2, 0});
    EXPECT_TRUE(camac.Test(0, 27, 8, 2, answer));
    EXPECT_TRUE(answer);
}

TEST(Camac, GetDataReturnsWordAndPassesArgumentsInOrder)
{
    RecordingCamac camac;
    camac.answer(2, 3, 0, {3, 0xABCDEF});
    unsigned int data = 0;
    EXPECT_TRUE(camac.getData(3, 0, 2, data, 3));
    EXPECT_EQ(data, 0xABCDEFu);
    // getData(3, 0, 2) is recorded as R(2, 3, 0).
    EXPECT_EQ(camac.calls.at(0), R(2, 3, 0));
}

TEST(Camac, SetCrateOnlyStoresTheNumber)
{
    // setCrate touches no hardware; the empty call record shows no command was sent.
    RecordingCamac camac(1);
    EXPECT_TRUE(camac.setCrate(7));
    EXPECT_EQ(camac.getCrate(), 7);
    EXPECT_TRUE(camac.calls.empty());
}

} // namespace
