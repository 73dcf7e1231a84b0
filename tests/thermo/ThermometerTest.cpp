/*
 * Checks the Thermometer base class through a fake instrument whose getTempHW copies readings the
 * test sets and counts its calls. Temperature should ask the hardware once per call, and only when
 * at least one channel is selected. It should return the selected channels' values in channel
 * order and ignore flags beyond the instrument's channel count. testThermometer should print every
 * channel and leave all channels selected, so a second run reports an error in its first trial.
 */
#include "thermo/Thermometer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An instrument whose readings the test sets.
class FakeThermometer : public Thermometer {
public:
    // The base is built with one channel per given value, so channels starts with values.size()
    // flags, all false.
    explicit FakeThermometer(std::vector<double> values)
        : Thermometer(static_cast<int>(values.size())), values(std::move(values))
    {
    }
    // Writes values.size() doubles into out, so the caller's buffer must hold one slot per channel
    // the base was built with.
    void getTempHW(double* out) override
    {
        ++reads;
        for (std::size_t i = 0; i < values.size(); ++i)
            out[i] = values[i];
    }
    std::vector<double> values;
    int reads = 0;
};

TEST(Thermometer, ReturnsTheSelectedChannelsOnly)
{
    FakeThermometer t({21.5, Thermometer::NO_VALUE, 7.25});
    EXPECT_EQ(t.channels, std::vector<bool>(3, false));
    EXPECT_TRUE(t.Temperature().empty());
    // The reads counter shows that an empty selection returns without calling getTempHW.
    EXPECT_EQ(t.reads, 0) << "no exchange without a selected channel";
    t.channels[1] = true;
    EXPECT_EQ(t.Temperature(), std::vector<double>{Thermometer::NO_VALUE});
    t.channels[2] = true;
    EXPECT_EQ(t.Temperature(), (std::vector<double>{Thermometer::NO_VALUE, 7.25}));
    t.values = {1, 2, 3};
    // Replacing values between calls shows that Temperature reads the hardware again on each call
    // rather than reusing the last reading.
    EXPECT_EQ(t.Temperature(), (std::vector<double>{2, 3})) << "fresh values at every call";
    // Three reads: one for each call made with a channel selected; the first call, with nothing
    // selected, made none.
    EXPECT_EQ(t.reads, 3);
    // A fourth flag on a three-channel instrument must not grow the result or index past the
    // hardware buffer.
    t.channels.push_back(true); // a flag beyond the instrument selects nothing
    EXPECT_EQ(t.Temperature(), (std::vector<double>{2, 3}));
}

TEST(Thermometer, SelfTestPrintsEveryChannel)
{
    FakeThermometer t({21.5, -3.25});
    testing::internal::CaptureStdout();
    testThermometer(&t);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Now, testing the methods of the base class\n"
                                                      "Number of available temperature channels: 2\n"
                                                      "The number of available datasets for first trial: 0 -OK\n"
                                                      "Get the values of each channel: \n"
                                                      "Channel no. 0: 21.5\n"
                                                      "Channel no. 1: -3.25\n"
                                                      "\n"
                                                      "Now, print out all of the datasets: \n"
                                                      "The number of datasets: 2\n"
                                                      "Channel no. 0: 21.5\n"
                                                      "Channel no. 1: -3.25\n");
    // The self-test selects every channel, and the selection stays set after it returns.
    EXPECT_EQ(t.channels, std::vector<bool>(2, true));

    // A selection left over from before shows in the first trial.
    testing::internal::CaptureStdout();
    testThermometer(&t);
    // Channels left selected by the first run make the second run's first trial find datasets,
    // which it reports as an error.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("first trial: ERROR\n"), std::string::npos);
}

} // namespace
