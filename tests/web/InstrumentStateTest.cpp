// The banner and the events from rounds of the daemon's replies: what runs, what failed
// and since when, a daemon gone; the JSON the page reads.
#include "web/InstrumentState.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// An answering daemon with one motor, MRotate, in the given move state and target, and one
// counter, Monitor, whose setup "T 5 7" appears in the JSON as warning level 5.
DaemonPoller::Result daemonWith(const std::string& moveState, std::optional<std::uint32_t> target,
                                const std::string& countState = "IDLE")
{
    DaemonPoller::Result r;
    r.answering = true;
    r.version = "1.1 2";
    DaemonPoller::Motor m;
    m.name = "MRotate";
    m.kind = "APMOTOR";
    m.hasAngle = true;
    m.pulses = 36000;
    m.degrees = 2.47;
    m.moveState = moveState;
    m.target = target;
    r.motors.push_back(m);
    DaemonPoller::Counter c;
    c.name = "Monitor";
    c.kind = "MONCOUNTER";
    c.state = countState;
    c.setup = "T 5 7";
    r.counters.push_back(c);
    return r;
}

// A round in which the daemon could not be asked: only the cause is set.
DaemonPoller::Result gone(const std::string& cause)
{
    DaemonPoller::Result r;
    r.cause = cause;
    return r;
}

TEST(InstrumentState, TheBannerTellsWhatRunsWhatFailedAndSinceWhen)
{
    // One update: its time and the daemon's round, followed by the banner state, text and since
    // expected after it.
    struct Round {
        std::time_t at;
        DaemonPoller::Result daemon;
        const char* state;
        const char* text;
        std::time_t since;
    } rounds[] = {
        {100, daemonWith("STANDING", std::nullopt), "idle", "idle", 100},
        {101, daemonWith("MOVING", 35000), "moving", "moving MRotate to 35000", 101},
        {102, daemonWith("MOVING", 35000), "moving", "moving MRotate to 35000", 101},
        {105, daemonWith("FAILED", 35000), "error",
         "the move of MRotate to 35000 failed: the motor stalled, oscillated or could not be read", 105},
        // The failure stays the cause until the next move, with its own time.
        {107, daemonWith("FAILED", 35000), "error",
         "the move of MRotate to 35000 failed: the motor stalled, oscillated or could not be read", 105},
        {108, daemonWith("FAILED", 35000, "COUNTING"), "counting", "counting Monitor", 108},
        {110, gone("cannot connect to /run/kavel/control.sock: Connection refused"), "error",
         "no daemon: cannot connect to /run/kavel/control.sock: Connection refused", 110},
        {111, gone("cannot connect to /run/kavel/control.sock: Connection refused"), "error",
         "no daemon: cannot connect to /run/kavel/control.sock: Connection refused", 110},
        {112, daemonWith("STANDING", std::nullopt), "idle", "idle", 112},
    };
    InstrumentState state("/run/kavel/control.sock", "");
    // since keeps the time at which the current state and text first appeared. Repeated rounds, at
    // 102, 107 and 111, leave it alone; a change, such as the failure giving way to counting at
    // 108, restarts it.
    for (const Round& r : rounds) {
        state.update(r.at, r.daemon, std::nullopt);
        // The round's time labels a failing expectation.
        EXPECT_EQ(state.banner().state, r.state) << r.at;
        EXPECT_EQ(state.banner().text, r.text) << r.at;
        EXPECT_EQ(state.banner().since, r.since) << r.at;
    }
    // Only changes are logged. The idle start at 100, the repeated rounds and the switch to
    // counting at 108 add no event.
    std::vector<std::string> logged;
    for (const auto& e : state.log().events())
        logged.push_back(std::to_string(e.time) + " " + e.level + " " + e.text);
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "101 info MRotate moves to 35000",
                          "105 error the move of MRotate to 35000 failed: the motor stalled, oscillated or could "
                          "not be read",
                          "110 error the daemon does not answer: cannot connect to /run/kavel/control.sock: "
                          "Connection refused",
                          "112 info the daemon at /run/kavel/control.sock answers again",
                      }));
}

TEST(InstrumentState, AFailedMoveIsOnItsMotorAndAGoneDaemonLeavesNoValues)
{
    InstrumentState state("/run/kavel/control.sock", "");
    // A FAILED move puts the failure, with its time, on the motor's entry.
    state.update(200, daemonWith("FAILED", 35000), std::nullopt);
    auto j = nlohmann::json::parse(state.json());
    ASSERT_EQ(j["motors"].size(), 1u);
    EXPECT_EQ(j["motors"][0]["failure"]["time"], 200);
    EXPECT_EQ(j["motors"][0]["degrees"], 2.47);
    EXPECT_EQ(j["counters"][0]["warningLevel"], 5);
    EXPECT_EQ(j["time"], 200);
    // json(false) leaves out the top-level time.
    EXPECT_FALSE(nlohmann::json::parse(state.json(false)).contains("time"));

    // Once the daemon is gone, no motor or counter values remain, and since gives the time it
    // stopped answering.
    state.update(201, gone("no reply from /run/kavel/control.sock within 1000 ms"), std::nullopt);
    j = nlohmann::json::parse(state.json());
    EXPECT_TRUE(j["motors"].empty());
    EXPECT_TRUE(j["counters"].empty());
    EXPECT_EQ(j["daemon"]["answering"], false);
    EXPECT_EQ(j["daemon"]["since"], 201);
}

TEST(InstrumentState, ALowMonitorRateWarnsOnceItIsMeasured)
{
    InstrumentState state("/run/kavel/control.sock", "");
    // Each round reports counts over seconds, which the JSON gives as rate: 8 over 2 s and 12 over
    // 3 s are 4/s, and 24 over 4 s is 6/s.
    auto round = [&](std::time_t at, double seconds, unsigned long long counts) {
        auto d = daemonWith("STANDING", std::nullopt, "COUNTING");
        d.counters[0].hasCounts = true;
        d.counters[0].seconds = seconds;
        d.counters[0].values = {counts, static_cast<unsigned long long>(seconds)};
        state.update(at, d, std::nullopt);
        return nlohmann::json::parse(state.json())["counters"][0];
    };
    // Level 5 counts/s: half a second is too short to judge, then 4/s is below, 6/s is not.
    EXPECT_EQ(round(300, 0.5, 1)["lowIntensity"], false);
    EXPECT_EQ(round(301, 2.0, 8)["lowIntensity"], true);
    EXPECT_EQ(round(302, 3.0, 12)["lowIntensity"], true);
    const auto c = round(303, 4.0, 24);
    EXPECT_EQ(c["lowIntensity"], false);
    EXPECT_EQ(c["rate"], 6.0);
    EXPECT_EQ(c["counts"], 24);
    // Two low rounds in a row give one warning, not one for each round.
    int warnings = 0;
    for (const auto& e : state.log().events())
        warnings += e.text == "Monitor: 4 counts/s, below the warning level of 5 counts/s";
    EXPECT_EQ(warnings, 1);
}

} // namespace
