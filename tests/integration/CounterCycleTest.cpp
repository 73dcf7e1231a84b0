// Every counter of the instrument through the same counting cycle on the virtual
// instrument, on virtual time, in-process and over the serial line (the analyser card,
// a port-range model in the control PC, in-process only): preset, set-up, start, polls until the run ends on its
// own, the final counts served again; then a run stopped half-way. A counter is one row
// of the table: how to build it on the instrument, how long its run takes, and what its
// module model says it must report.
#include "camac/SerialCamac.h"
#include "platform/Pause.h"
#include "platform/PciBus.h"
#include "platform/PortIO.h"
#include "scaler/HarwellCounter.h"
#include "scaler/MonitorCounter.h"
#include "scaler/PSDCounter.h"
#include "scaler/RTCCounter.h"
#include "sim/DirectCamac.h"
#include "sim/SerialCrateServer.h"
#include "sim/TrumpPCIModel.h"
#include "sim/VirtualCrate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::Pause;
using Values = std::vector<std::uint64_t>;

// The virtual instrument's crate on virtual time, reached in-process or over the
// serial path (SerialCamac on a pty, the serial crate controller peer on its master
// side); either way a command takes the time of a serial transaction.
class VirtualInstrument {
public:
    // Both paths charge this much virtual time per crate command. A poll that issues commands
    // therefore moves the clock forward, and a poll served without any command leaves it
    // unchanged, which the first test checks.
    static constexpr Pause::Duration COMMAND_TIME = 20ms;

    // lostReplies: the share of commands whose reply the serial controller never sends.
    explicit VirtualInstrument(bool serial, double lostReplies = 0.0)
    {
        // In-process, the direct adapter charges the command time itself. Server and line stay
        // null, so ready() holds and camac() returns the direct adapter.
        if (!serial) {
            direct.setCommandTime(COMMAND_TIME);
            return;
        }
        // Over the serial path, the server charges the same command time. lostReplies becomes the
        // rate of its no-reply faults, so 0.15 drops the reply to about 15 percent of commands.
        sim::SerialCrateServer::Options options;
        options.commandTime = COMMAND_TIME;
        options.faultRate = lostReplies;
        options.faults = sim::SerialCrateServer::FAULT_NO_REPLY;
        server = std::make_unique<sim::SerialCrateServer>(crate.crate(), options);
        // The line is built only when the server both opened and started. Otherwise line stays
        // null and ready() is false, which every user asserts before going on.
        if (server->open() && server->start())
            line = std::make_unique<SerialCamac>(server->slaveName(), 1, "", 0.05, 9600, 7, 'O', 2);
    }
    ~VirtualInstrument()
    {
        // The client on the pty is closed before the server that serves it is stopped.
        line.reset();
        if (server)
            server->stop();
    }
    // True in-process, or when the serial line came up.
    bool ready() const { return !server || line; }
    Camac& camac() { return line ? static_cast<Camac&>(*line) : direct; }

    // Public so tests can read its module models and take its lock.
    sim::VirtualCrate crate;

private:
    // Declared after crate, so it is built after the crate its callback advances and destroyed
    // before it. While it lives, pauses taken through Pause advance the crate's virtual time by
    // the paused duration.
    platform::VirtualTimeScope time{[this](Pause::Duration d) { crate.advance(d); }};
    // Like time, it refers to crate and so must be declared after it.
    sim::DirectCamac direct{crate.crate()};
    std::unique_ptr<sim::SerialCrateServer> server;
    std::unique_ptr<SerialCamac> line;
};

// What the cycle needs of a counter, whatever its count type.
class CycleCounter {
public:
    virtual ~CycleCounter() = default;
    virtual bool setPreset() = 0;
    virtual bool setup() = 0;
    virtual bool start() = 0;
    // Fills values with one entry per counter channel. remaining may be null, and finished reports
    // whether the run has ended.
    virtual bool poll(Values& values, double* remaining, bool& finished) = 0;
    virtual bool stop(Values& values) = 0;
    virtual int state() const = 0;
};

// Adapts a driver of class C whose counts have type T: each call is forwarded to the driver. The
// preset step is a stored callable because the drivers set presets through different methods and
// arguments.
template <class C, typename T> class Cycle : public CycleCounter {
public:
    Cycle(std::unique_ptr<C> counter, std::function<bool(C&)> preset)
        : counter(std::move(counter)), preset(std::move(preset))
    {
    }
    bool setPreset() override { return preset(*counter); }
    bool setup() override { return counter->Setup(); }
    bool start() override { return counter->Start(); }
    bool poll(Values& values, double* remaining, bool& finished) override
    {
        // The buffer is sized from the driver's channel count and widened into 64-bit values, so
        // rows of every count type compare alike. values is filled even when the call failed.
        std::vector<T> raw(static_cast<std::size_t>(counter->getCounterNo()));
        const bool ok = counter->GetCounts(raw.data(), remaining, finished);
        values.assign(raw.begin(), raw.end());
        return ok;
    }
    bool stop(Values& values) override
    {
        std::vector<T> raw(static_cast<std::size_t>(counter->getCounterNo()));
        const bool ok = counter->Stop(raw.data());
        values.assign(raw.begin(), raw.end());
        return ok;
    }
    int state() const override { return counter->getState(); }

private:
    std::unique_ptr<C> counter;
    std::function<bool(C&)> preset;
};

// T must be given explicitly, while C is deduced from both arguments. The preset therefore has to
// arrive already as a std::function of C, since a bare lambda would make that deduction fail.
template <typename T, class C>
std::unique_ptr<CycleCounter> cycle(std::unique_ptr<C> counter, std::function<bool(C&)> preset)
{
    return std::make_unique<Cycle<C, T>>(std::move(counter), std::move(preset));
}

// One counter of the table; make builds a fresh counter on the given instrument for each test.
struct CounterRow {
    std::string name;
    std::function<std::unique_ptr<CycleCounter>(VirtualInstrument&)> make;
    // The length of a whole run at the instrument's present beam.
    std::function<Pause::Duration(VirtualInstrument&)> runTime;
    // What the module model counted, as the counter must report it after the run ended
    // (whole: on its own; else stopped). Called under the crate's lock.
    std::function<void(const Values&, VirtualInstrument&, bool whole)> expect;
};
// Lets gtest print a row by its name in test output.
void PrintTo(const CounterRow& row, std::ostream* os)
{
    *os << row.name;
}

struct Link {
    const char* name;
    bool serial;
};
void PrintTo(const Link& link, std::ostream* os)
{
    *os << link.name;
}

// Each test gets a fresh instrument on the link of its parameter, so the module models start from
// their initial state.
class CounterCycle : public testing::TestWithParam<std::tuple<Link, CounterRow>> {
protected:
    void SetUp() override
    {
        instrument = std::make_unique<VirtualInstrument>(std::get<0>(GetParam()).serial);
        ASSERT_TRUE(instrument->ready());
    }
    static const CounterRow& row() { return std::get<1>(GetParam()); }

    // failedPolls counts the polls that returned false. duration is measured on the Pause clock,
    // which runs on virtual time here.
    struct Run {
        bool finished = false;
        int failedPolls = 0;
        Values values;
        Pause::Duration duration{0};
    };

    // Polls until the run ends or until the time given; remaining never grows.
    Run pollRun(CycleCounter& counter, Pause::Duration limit)
    {
        Run run;
        const auto t0 = Pause::now();
        // A negative last means no remaining has been seen yet, so the first successful poll is
        // not compared.
        double last = -1.0;
        while (!run.finished && Pause::now() - t0 < limit) {
            double remaining = -1.0;
            // A failed poll is counted and polled again, without touching last.
            if (!counter.poll(run.values, &remaining, run.finished)) {
                ++run.failedPolls;
                continue;
            }
            // Only polls of a still running count are checked for a shrinking remaining.
            if (!run.finished) {
                if (last >= 0.0) {
                    EXPECT_LE(remaining, last) << "remaining grew";
                }
                last = remaining;
            }
        }
        run.duration = Pause::now() - t0;
        return run;
    }

    void expectModel(const Values& values, bool whole)
    {
        // Holds the crate's lock while the row reads its module model, as the row's expect
        // requires.
        std::lock_guard<std::mutex> guard(instrument->crate.crate().lock());
        row().expect(values, *instrument, whole);
    }

    std::unique_ptr<VirtualInstrument> instrument;
};

TEST_P(CounterCycle, RunEndsOnItsOwnAndItsCountsAreServedAgain)
{
    auto counter = row().make(*instrument);
    const Pause::Duration runTime = row().runTime(*instrument);
    ASSERT_TRUE(counter->setPreset());
    ASSERT_TRUE(counter->setup());
    ASSERT_TRUE(counter->start());
    // The wait is bounded by twice the run time plus 2 s, so a run that never ends fails on
    // finished instead of hanging.
    const Run run = pollRun(*counter, runTime * 2 + 2s);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.failedPolls, 0);
    EXPECT_EQ(counter->state(), Scaler::IDLE);
    // The run must end within 10 percent of its expected length, plus 500 ms of polling slack. For
    // the 2 s monitor run, that is between 1.8 s and 2.7 s.
    EXPECT_GE(run.duration, runTime * 9 / 10);
    EXPECT_LE(run.duration, runTime * 11 / 10 + 500ms);
    expectModel(run.values, true);

    // After the end, the counts must be served again unchanged, with remaining left out, and
    // without any crate command: a single command would advance the virtual clock by COMMAND_TIME.
    const auto before = Pause::now();
    Values again;
    bool finished = false;
    ASSERT_TRUE(counter->poll(again, nullptr, finished));
    EXPECT_TRUE(finished);
    EXPECT_EQ(again, run.values);
    EXPECT_EQ(Pause::now(), before) << "served without a command";
}

TEST_P(CounterCycle, RunStoppedHalfWayReportsWhatWasCounted)
{
    auto counter = row().make(*instrument);
    const Pause::Duration runTime = row().runTime(*instrument);
    ASSERT_TRUE(counter->setPreset());
    ASSERT_TRUE(counter->setup());
    ASSERT_TRUE(counter->start());
    // Polling for half the run must not see its end. The stop then returns what was counted so
    // far.
    const Run half = pollRun(*counter, runTime / 2);
    ASSERT_FALSE(half.finished);
    EXPECT_EQ(half.failedPolls, 0);
    Values stopped;
    ASSERT_TRUE(counter->stop(stopped));
    EXPECT_EQ(counter->state(), Scaler::IDLE);
    expectModel(stopped, false);

    // The next run of the same counter starts afresh.
    ASSERT_TRUE(counter->setup());
    ASSERT_TRUE(counter->start());
    const Run whole = pollRun(*counter, runTime * 2 + 2s);
    ASSERT_TRUE(whole.finished);
    expectModel(whole.values, true);
}

// Used as pulses per second: a preset of 20000 pulses at 10000 per second gives a 2 s run.
double beamAtStart(VirtualInstrument& vi)
{
    return vi.crate.beamRate();
}

// The monitor counts for 2 s, the Harwell counter up to 20000 pulses, and the timer row with a
// preset up to 500 ticks.
constexpr unsigned long MONITOR_SECONDS = 2;
constexpr unsigned int HARWELL_PRESET = 20000;
constexpr unsigned short RTC_PRESET = 500;
// Tick lengths at the two divisions the rows use. 500 ticks plus one at 4096 µs make 2.052096 s,
// and the whole range of 65536 ticks at 8 µs makes 524.288 ms.
constexpr Pause::Duration RTC_TICK_4096 = 4096us;
constexpr Pause::Duration RTC_TICK_8 = 8us;

CounterRow monitorRow()
{
    return {"Monitor",
            [](VirtualInstrument& vi) {
                auto c = std::make_unique<Scaler::MonitorCounter>(
                    "Monitor", vi.camac(), sim::VirtualCrate::MONITOR_STATION, false, 0, false, 0, 0, false, true);
                return cycle<unsigned long>(std::move(c), std::function<bool(Scaler::MonitorCounter&)>(
                                                              [](auto& m) { return m.SetPreset(MONITOR_SECONDS); }));
            },
            [](VirtualInstrument&) -> Pause::Duration { return std::chrono::seconds(MONITOR_SECONDS); },
            [](const Values& v, VirtualInstrument& vi, bool whole) {
                const auto& model = vi.crate.monitor();
                // Two values come back: the monitor count, compared with the model, and the
                // elapsed seconds of the time preset.
                ASSERT_EQ(v.size(), 2u);
                EXPECT_EQ(v[0], model.monitorCount());
                // Stopped, the elapsed time is the preset less what the model's time-preset
                // register still holds.
                const std::uint64_t elapsed = whole ? MONITOR_SECONDS : MONITOR_SECONDS - model.timePresetRegister();
                EXPECT_EQ(v[1], elapsed);
                // The half-way poll limit is 1 s, so a stopped run must show 1 of its 2 s elapsed.
                if (!whole) {
                    EXPECT_EQ(v[1], MONITOR_SECONDS / 2);
                }
            }};
}

CounterRow harwellRow(const char* name, unsigned short word, bool lamUse)
{
    return {name,
            [word, lamUse](VirtualInstrument& vi) {
                // Both Harwell rows use the same station and preset. They differ in word and in
                // lamUse, which is true only for HarwellLam.
                auto c = std::make_unique<Scaler::HarwellCounter>(
                    "Harwell", vi.camac(), sim::VirtualCrate::HARWELL_COUNTER_STATION, 0, word, lamUse);
                return cycle<unsigned int>(std::move(c), std::function<bool(Scaler::HarwellCounter&)>(
                                                             [](auto& h) { return h.SetPreset(HARWELL_PRESET); }));
            },
            [](VirtualInstrument& vi) -> Pause::Duration {
                // The run lasts the preset divided by the present beam rate, so a different beam
                // changes the expected length with it.
                return std::chrono::duration_cast<Pause::Duration>(
                    std::chrono::duration<double>(HARWELL_PRESET / beamAtStart(vi)));
            },
            [](const Values& v, VirtualInstrument& vi, bool whole) {
                const auto& model = vi.crate.harwellCounter();
                ASSERT_EQ(v.size(), 1u);
                EXPECT_EQ(v[0], model.pulses()) << "the pulses up to the stop, overshoot included";
                EXPECT_EQ(model.counting(), false);
                if (whole) {
                    // A whole run reports at least the preset, since pulses after the preset are
                    // counted too; a stopped run stays below it.
                    EXPECT_GE(v[0], HARWELL_PRESET);
                } else {
                    EXPECT_LT(v[0], HARWELL_PRESET);
                }
            }};
}

CounterRow rtcRow(const char* name, unsigned short preset, Scaler::RTCCounter::DIVISOR division, Pause::Duration tick,
                  bool lamUse)
{
    return {name,
            [preset, division, lamUse](VirtualInstrument& vi) {
                auto c = std::make_unique<Scaler::RTCCounter>("RTC", vi.camac(), sim::VirtualCrate::RTC_STATION, 0,
                                                              division, lamUse);
                return cycle<unsigned short>(std::move(c), std::function<bool(Scaler::RTCCounter&)>(
                                                               [preset](auto& r) { return r.SetPreset(preset); }));
            },
            // A preset P runs P + 1 ticks, a preset-free run the whole range.
            [preset, tick](VirtualInstrument&) -> Pause::Duration { return tick * (preset == 0 ? 65536 : preset + 1); },
            [preset](const Values& v, VirtualInstrument& vi, bool whole) {
                // Both timer rows use the same station; they differ in preset, division, tick
                // length and lamUse.
                const auto& model = vi.crate.rtcTimer();
                ASSERT_EQ(v.size(), 1u);
                EXPECT_EQ(model.division(), 0u) << "clock stopped";
                if (whole) {
                    // A whole run reports preset plus one, so 500 gives 501. Without a preset, the
                    // run takes 65536 ticks yet reports 65535.
                    EXPECT_EQ(v[0], preset == 0 ? 65535u : preset + 1u);
                } else {
                    // Stopped, the reported count equals the ticks the model's timer made.
                    EXPECT_EQ(v[0], model.ticks());
                }
            }};
}

// The analyser card in a slot of the control PC beside the crate.
struct CardSlot {
    // A reply that takes a millisecond keeps the number of polls of a run modest.
    CardSlot()
    {
        card.setReplyLatency(1ms);
        card.plugIn(0xE000);
    }
    // Members are built in declaration order. Both backend scopes therefore switch port I/O and
    // the PCI bus to their simulated backends before the card model is built, and stay switched
    // until after it is gone.
    platform::PortIOBackendScope ports{platform::PortIO::Backend::Simulated};
    platform::PciBusBackendScope pci{platform::PciBus::Backend::Simulated};
    sim::TrumpPCIModel card;
};

constexpr int PSD_CHANNELS = 256;
constexpr double PSD_SECONDS = 1.0;

// CardSlot is the first base, so the scopes and the card exist before the PSDCounter is built in
// Cycle. In reverse order, the counter is destroyed before the card it reads.
class CardCycle : public CardSlot, public Cycle<Scaler::PSDCounter, unsigned int> {
public:
    CardCycle()
        : Cycle(std::make_unique<Scaler::PSDCounter>("PSD", 0.0, 0.0, PSD_CHANNELS, 5, 250, GATE_OFF, 2.8, -1, 20.0,
                                                     2048),
                [](Scaler::PSDCounter& p) { return p.ChangePresets(PSD_SECONDS, 0.0); })
    {
    }
};

CounterRow psdRow()
{
    // The row is copied into the test parameters, so a shared pointer carries the address of the
    // card of the last-built counter from make to expect. That address is valid only while that
    // counter lives.
    auto slot = std::make_shared<const sim::TrumpPCIModel*>(nullptr);
    return {"PSD",
            [slot](VirtualInstrument&) {
                auto c = std::make_unique<CardCycle>();
                *slot = &c->card;
                return std::unique_ptr<CycleCounter>(std::move(c));
            },
            [](VirtualInstrument&) -> Pause::Duration {
                return std::chrono::duration_cast<Pause::Duration>(std::chrono::duration<double>(PSD_SECONDS));
            },
            [slot](const Values& v, VirtualInstrument&, bool whole) {
                // Both tests call expect while they still hold the counter, so the card this
                // points to still exists.
                const sim::TrumpPCIModel& card = **slot;
                ASSERT_EQ(v.size(), static_cast<std::size_t>(PSD_CHANNELS));
                std::uint64_t total = 0;
                for (std::size_t i = 0; i < v.size(); ++i) {
                    EXPECT_EQ(v[i], card.count(static_cast<unsigned>(i))) << "channel " << i;
                    total += v[i];
                }
                // Every channel must match the card model, and the run must have counted
                // something.
                EXPECT_GT(total, 0u);
                EXPECT_FALSE(card.acquiring());
                // The 1 s preset gives llround(1.0 × 50) = 50 ticks. A whole run must stop at
                // exactly 50 true ticks, and a stopped run before that.
                const long long presetTicks = std::llround(PSD_SECONDS * 50);
                if (whole) {
                    EXPECT_EQ(card.trueTicks(), presetTicks);
                } else {
                    EXPECT_LT(card.trueTicks(), presetTicks);
                }
            }};
}

// Each link is combined with each of the five crate rows, so both TEST_P bodies run ten times,
// with names such as InProcess_Monitor or SerialLine_RTCLam.
INSTANTIATE_TEST_SUITE_P(
    VirtualInstrument, CounterCycle,
    testing::Combine(
        testing::Values(Link{"InProcess", false}, Link{"SerialLine", true}),
        testing::Values(monitorRow(),
                        harwellRow("HarwellLam", Scaler::HarwellCounter::A0X | Scaler::HarwellCounter::A1C, true),
                        harwellRow("HarwellStatus", Scaler::HarwellCounter::A1X | Scaler::HarwellCounter::A0C, false),
                        rtcRow("RTCLam", RTC_PRESET, Scaler::RTCCounter::DIV_4096, RTC_TICK_4096, true),
                        rtcRow("RTCWholeRangeStatus", 0, Scaler::RTCCounter::DIV_8, RTC_TICK_8, false))),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name; });

// A serial line that loses replies now and then: a status test lost with them must fail
// its poll, never end the run early, so each run still ends whole.
TEST(CounterCycleOnALossyLine, LostStatusAnswersNeitherEndNorShortenTheRun)
{
    // Only the two rows built with lamUse false are run on the lossy line.
    const CounterRow counters[] = {
        harwellRow("HarwellStatus", Scaler::HarwellCounter::A1X | Scaler::HarwellCounter::A0C, false),
        rtcRow("RTCWholeRangeStatus", 0, Scaler::RTCCounter::DIV_8, RTC_TICK_8, false),
    };
    for (const CounterRow& row : counters) {
        SCOPED_TRACE(row.name);
        // A fresh instrument for each row, with the serial controller dropping the reply to 15
        // percent of commands.
        VirtualInstrument instrument(true, 0.15);
        ASSERT_TRUE(instrument.ready());
        // stderr is captured here and discarded after the run, which keeps whatever the drivers
        // print out of the test output.
        testing::internal::CaptureStderr();
        auto counter = row.make(instrument);
        // Set-up steps can lose their reply too, so each one is tried up to 20 times until it
        // succeeds.
        const auto retried = [](const std::function<bool()>& step) {
            for (int attempt = 0; attempt < 20; ++attempt)
                if (step())
                    return true;
            return false;
        };
        ASSERT_TRUE(retried([&] { return counter->setPreset(); }));
        ASSERT_TRUE(retried([&] { return counter->setup(); }));
        ASSERT_TRUE(retried([&] { return counter->start(); }));
        const Pause::Duration runTime = row.runTime(instrument);
        const auto t0 = Pause::now();
        bool finished = false;
        int failedPolls = 0;
        Values values;
        // Three times the run time plus 2 s leaves room for the polls whose reply was lost.
        while (!finished && Pause::now() - t0 < runTime * 3 + 2s) {
            bool ended = false;
            // A failed stop after the end was seen fails the poll too: the next one stops again.
            if (counter->poll(values, nullptr, ended))
                finished = ended;
            else
                ++failedPolls;
        }
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(finished);
        // Without a failed poll, no reply was lost during the run and the test would show nothing.
        EXPECT_GT(failedPolls, 0) << "no reply was lost during the run";
        EXPECT_EQ(counter->state(), Scaler::IDLE);
        // The lock that expect needs, as in expectModel. The run must end whole despite the lost
        // replies.
        std::lock_guard<std::mutex> guard(instrument.crate.crate().lock());
        row.expect(values, instrument, true);
    }
}

// The card is no crate module: it has no serial line.
INSTANTIATE_TEST_SUITE_P(
    AnalyserCard, CounterCycle, testing::Combine(testing::Values(Link{"InProcess", false}), testing::Values(psdRow())),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name; });

} // namespace
