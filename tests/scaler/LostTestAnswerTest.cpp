// A LAM or status test whose transfer failed tells nothing about the run: the poll fails
// and the run goes on, whichever answer would have meant its end.
#include "scaler/HarwellCounter.h"
#include "scaler/MonitorCounter.h"
#include "scaler/RTCCounter.h"
#include "tests/support/RecordingCamac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

using Scaler::HarwellCounter;
using Reply = RecordingCamac::Reply;

const Reply LOST{0, 0, true};
const Reply X_ONLY{1, 0, false};
const Reply X_AND_Q{3, 0, false};

// The poll of one kind of counter, whatever its count type.
struct Polled {
    std::function<bool()> setup, start;
    std::function<bool(bool&)> poll;
    std::function<int()> state;
};

template <class C> Polled polled(std::shared_ptr<C> counter)
{
    return {[counter] { return counter->Setup(); }, [counter] { return counter->Start(); },
            [counter](bool& finished) {
                typename C::value_type values[2] = {};
                return counter->GetCounts(values, nullptr, finished);
            },
            [counter] { return counter->getState(); }};
}

// Names the count type for polled().
template <class C, typename T> struct Named : C {
    using C::C;
    using value_type = T;
};
using Harwell = Named<HarwellCounter, unsigned int>;
using RTC = Named<Scaler::RTCCounter, unsigned short>;
using Monitor = Named<Scaler::MonitorCounter, unsigned long>;

struct Row {
    const char* name;
    std::function<Polled(Camac&)> make;
    CamacCall test;         // the test function of the poll
    Reply goesOn, hasEnded; // its answers while the run goes on and once it has ended
};

const Row rows[] = {
    {"HarwellLam",
     [](Camac& c) { return polled(std::make_shared<Harwell>("h", c, 18, 100, HarwellCounter::A1C, true)); },
     C(18, 0, 8), X_ONLY, X_AND_Q},
    {"HarwellStatusEndsOnQ",
     [](Camac& c) { return polled(std::make_shared<Harwell>("h", c, 18, 100, HarwellCounter::A1C, false)); },
     C(18, 0, 27), X_ONLY, X_AND_Q},
    {"HarwellStatusEndsWithoutQ",
     [](Camac& c) { return polled(std::make_shared<Harwell>("h", c, 18, 100, HarwellCounter::A0C, false)); },
     C(18, 0, 27), X_AND_Q, X_ONLY},
    {"RTCLam", [](Camac& c) { return polled(std::make_shared<RTC>("r", c, 19, 500, Scaler::RTCCounter::DIV_8, true)); },
     C(19, 0, 8), X_ONLY, X_AND_Q},
    {"RTCStatusEndsWithoutQ",
     [](Camac& c) { return polled(std::make_shared<RTC>("r", c, 19, 500, Scaler::RTCCounter::DIV_8, false)); },
     C(19, 0, 27), X_AND_Q, X_ONLY},
    {"MonitorLam",
     [](Camac& c) { return polled(std::make_shared<Monitor>("m", c, 8, false, 60, false, 0, 0, false, true)); },
     C(8, 0, 8), X_ONLY, X_AND_Q},
    {"MonitorPresetFlag",
     [](Camac& c) { return polled(std::make_shared<Monitor>("m", c, 8, false, 60, false, 0, 0, false, false)); },
     C(8, 5, 27), X_ONLY, X_AND_Q},
};

TEST(LostTestAnswer, FailsThePollAndTheRunGoesOnUntilItReallyEnds)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingCamac camac;
        // The Harwell counter's first read shows it has started counting.
        camac.answer(18, 0, 0, {3, 50});
        Polled counter = row.make(camac);
        ASSERT_TRUE(counter.setup());
        ASSERT_TRUE(counter.start());

        camac.answer(row.test.n, row.test.a, row.test.f, LOST);
        camac.clearCalls();
        bool finished = true;
        EXPECT_FALSE(counter.poll(finished));
        EXPECT_FALSE(finished);
        EXPECT_EQ(counter.state(), Scaler::COUNTING);
        EXPECT_NE(std::find(camac.calls.begin(), camac.calls.end(), row.test), camac.calls.end());
        EXPECT_TRUE(std::none_of(camac.calls.begin(), camac.calls.end(), [&](const CamacCall& call) {
            return call.kind == CamacCall::Write || (call.kind == CamacCall::Control && !(call == row.test));
        })) << "nothing of a stop was sent";

        camac.answer(row.test.n, row.test.a, row.test.f, row.goesOn);
        EXPECT_TRUE(counter.poll(finished));
        EXPECT_FALSE(finished);
        EXPECT_EQ(counter.state(), Scaler::COUNTING);

        camac.answer(row.test.n, row.test.a, row.test.f, row.hasEnded);
        EXPECT_TRUE(counter.poll(finished));
        EXPECT_TRUE(finished);
        EXPECT_EQ(counter.state(), Scaler::IDLE);
    }
}

// Without carry bits the set-up asks the module which status answer will mean the end:
// a lost answer must not fix it.
TEST(LostTestAnswer, HarwellSetupThatCannotLearnTheEndAnswerFails)
{
    RecordingCamac camac;
    HarwellCounter counter("h", camac, 18, 100, 0, false);
    camac.answer(18, 0, 27, LOST);
    EXPECT_FALSE(counter.Setup());
    EXPECT_EQ(counter.getState(), Scaler::IDLE);
    camac.answer(18, 0, 27, X_ONLY);
    EXPECT_TRUE(counter.Setup());
}

// A control sent with mask 0 asks nothing of the module's answer, but a transfer that
// failed is no answer at all.
TEST(LostTestAnswer, StopOverALostLineFailsForCountersThatDoNotCheckX)
{
    RecordingCamac camac;
    HarwellCounter counter("h", camac, 18, 100, HarwellCounter::A1C, true);
    ASSERT_TRUE(counter.Setup());
    ASSERT_TRUE(counter.Start());
    camac.answer(18, 2, 10, LOST);
    unsigned int values[1] = {};
    EXPECT_FALSE(counter.Stop(values));
    EXPECT_EQ(counter.getState(), Scaler::COUNTING);
    camac.answer(18, 2, 10, X_ONLY);
    EXPECT_TRUE(counter.Stop(values));
}

} // namespace
