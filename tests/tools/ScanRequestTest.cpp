// The scan tool without its dialogue: one scan from its options, on the virtual crate
// and virtual time; the options and the exit statuses of the program.
#include "tools/ScanRequest.h"

#include "camac/LineLock.h"
#include "platform/Pause.h"
#include "positioner/Motor.h"
#include "sim/DirectCamac.h"
#include "sim/SerialCrateServer.h"
#include "tests/support/ScanRows.h"
#include "tests/tools/ScanToolRig.h"
#include "tools/MonochromatorScan.h"
#include "tools/ResumeRecord.h"
#include "tools/ScanProgram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The motor settings file the tool reads and rewrites in the working directory. Each motor line
// holds a position and then its lower and upper limit. The limits show in the refusal messages
// ("limits 1000 to 4150"), and the position is rewritten after a scan ("MTilt 2520 1000 4150").
// Tests compare the file with this string to show that nothing was written.
const std::string DEFAULT_FILE = "collimator\nslits\nholder\nenvironment\nsd slits\ndetector\n600\n4\n"
                                 "MTilt 2500 1000 4150\nMShift 3000 200 7000\nMRotate 38000 23568 39051 -8.638889\n"
                                 "DArmRotate 3000 0 4289 40.740000\n0 1\n";

// Splits on whitespace the way a shell would build argv, but without quoting, so no argument can
// hold a space.
std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> all;
    for (std::string w; in >> w;)
        all.push_back(w);
    return all;
}

// Counts only the direct entries of a directory, so a test can show that nothing but the expected
// files stayed. directory_iterator throws if the directory does not exist.
std::size_t filesIn(const std::filesystem::path& dir)
{
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// One option line with the status parse must return: 0 when the options are taken, 2 for wrong
// usage.
struct OptionCase {
    const char* args;
    int status;
    const char* reason; // in the error, for wrong usage
};

class ScanOptions : public ::testing::TestWithParam<OptionCase> {};

// Both the status and the reason are checked, so a case also fails if the right status comes with
// the wrong explanation.
TEST_P(ScanOptions, AreTakenOrNamedWithTheReason)
{
    ScanRequest request;
    std::string error;
    EXPECT_EQ(ScanRequest::parse(words(GetParam().args), request, error), GetParam().status) << error;
    EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
}

// Among the rejected cases: a step of -1 cannot reach 5 from 1, and a grid needs all four inner
// options. The inner motor must differ from the outer one. --resume with any scan option, or
// without --name, is answered with "give --name".
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanOptions,
    ::testing::Values(
        OptionCase{"--motor MTilt --from 1 --to 5 --step 2 --time 3", 0, ""},
        OptionCase{"--motor MTilt --from 5 --to 1 --step -2 --monitor 1000 --relative --yes", 0, ""},
        OptionCase{"--resume --name base --yes", 0, ""},
        OptionCase{"--motor MTilt --from 1 --to 5 --step 2", 2, "one of --time and --monitor"},
        OptionCase{"--motor MTilt --from 1 --to 5 --step 2 --time 1 --monitor 5", 2, "one of --time and --monitor"},
        OptionCase{"--from 1 --to 5 --step 2 --time 1", 2, "needs --motor"},
        OptionCase{"--motor MTilt --from 1 --to 5 --step 0 --time 1", 2, "step other than 0"},
        OptionCase{"--motor MTilt --from 1 --to 5 --step -1 --time 1", 2, "the step -1 does not lead from 1 to 5"},
        OptionCase{"--motor MTilt --from x --to 5 --step 1 --time 1", 2, "--from needs a whole number, not \"x\""},
        OptionCase{"--motor MTilt --from 1 --to 5 --step 1 --time 0", 2, "--time needs a whole number"},
        OptionCase{"--motor MTilt --from 1 --to 5 --step 1 --time", 2, "--time needs a whole number"},
        OptionCase{"--motor MTilt --from 1 --to 5 --step 1 --time 1 --fast", 2, "wrong argument \"--fast\""},
        OptionCase{"--resume --motor MTilt --name base", 2, "give --name"}, OptionCase{"--resume", 2, "give --name"},
        OptionCase{"--motor MTilt --from 1 --to 5 --step 2 --time 1 --inner MShift --inner-from 0 "
                   "--inner-to 10 --inner-step 5",
                   0, ""},
        OptionCase{"--motor MTilt --from 1 --to 5 --step 2 --time 1 --inner MShift --inner-from 0", 2,
                   "a grid needs --inner, --inner-from, --inner-to and --inner-step"},
        OptionCase{"--motor MTilt --from 1 --to 5 --step 2 --time 1 --inner MTilt --inner-from 0 "
                   "--inner-to 10 --inner-step 5",
                   2, "two motors, not MTilt twice"},
        OptionCase{"--motor MTilt --from 1 --to 5 --step 2 --time 1 --inner MShift --inner-from 0 "
                   "--inner-to 10 --inner-step -5",
                   2, "the inner step -5 does not lead from 0 to 10"},
        OptionCase{"--resume --name base --inner MShift", 2, "give --name"}));

// With from -20, to 20 and step 20 the points are -20, 0 and 20. Relative to the origin 1000 they
// become 980, 1000 and 1020. A target of -40 that a positive step cannot reach gives no points
// rather than an error.
TEST(ScanRequestPoints, RelativePointsStartFromTheOrigin)
{
    ScanRequest r;
    r.from = -20;
    r.to = 20;
    r.step = 20;
    EXPECT_EQ(r.points(1000), (std::vector<long long>{-20, 0, 20}));
    r.relative = true;
    EXPECT_EQ(r.points(1000), (std::vector<long long>{980, 1000, 1020}));
    r.to = -40;
    EXPECT_TRUE(r.points(1000).empty());
}

// The program: wrong options end before the line is opened.
class ScanProgramOptions : public ::testing::Test {
protected:
    // The program is built on a line name that has no device and on an empty lock directory. Its
    // stderr is kept in errors so each test can check which message ended the run.
    int run(const std::string& args)
    {
        std::istringstream in;
        std::ostringstream out;
        testing::internal::CaptureStderr();
        const int status = ScanProgram({"kavel_no_such_line", locks.path().string()}).run(words(args), in, out);
        errors = testing::internal::GetCapturedStderr();
        return status;
    }
    // As in the rig, the true flag makes this directory the working one: writeFile("default") in
    // the dry-run test lands in it, and its count there is 1.
    TempDir dir{true};
    TempDir locks;
    std::string errors;
};

// Option errors carry the tool's name and the usage line, and an unknown motor is answered with
// the list of motors. The missing device is never named, which shows that the line was not opened.
// Only when the options are right does the missing line give NO_CRATE. Even then neither directory
// holds a file.
TEST_F(ScanProgramOptions, WrongOptionsAreUsageErrorsThatOpenNothing)
{
    EXPECT_EQ(run("--motor MTilt --from 1 --to 5 --step 2"), ScanProgram::WRONG_USAGE);
    EXPECT_NE(errors.find("ERROR (kavel_monochromator_scan): a scan needs"), std::string::npos) << errors;
    EXPECT_NE(errors.find("usage: kavel_monochromator_scan --motor M"), std::string::npos) << errors;
    EXPECT_EQ(run("--motor Theta --from 1 --to 5 --step 2 --time 1"), ScanProgram::WRONG_USAGE);
    EXPECT_NE(errors.find("no motor \"Theta\"; the motors are MTilt, MShift, MRotate, DArmRotate"), std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("/dev/kavel_no_such_line"), std::string::npos) << errors;
    // With the options right, the missing line is the failure.
    EXPECT_EQ(run("--motor MTilt --from 1 --to 5 --step 2 --time 1 --dry-run"), ScanProgram::NO_CRATE);
    EXPECT_NE(errors.find("cannot open /dev/kavel_no_such_line"), std::string::npos) << errors;
    EXPECT_EQ(filesIn(dir.path()), 0u);
    EXPECT_EQ(filesIn(locks.path()), 0u);
}

// --help runs on a default-built program, since help needs no line. Each topic, including the name
// of the resume record, must appear in the text.
TEST_F(ScanProgramOptions, HelpNamesTheScriptOptions)
{
    std::istringstream in;
    std::ostringstream out;
    EXPECT_EQ(ScanProgram().run({"--help"}, in, out), 0);
    for (const char* topic : {"--motor M", "--monitor N", "--relative", "--dry-run", "--resume", "BASE_1.dat.resume"})
        EXPECT_NE(out.str().find(topic), std::string::npos) << topic;
}

// The dry run as a program on a line: the lock is taken and given back, nothing else stays.
TEST(ScanProgramDryRun, LeavesNoLockNoFileAndNoMove)
{
    // The dry run runs the whole program over a serial line that the server gives to the virtual
    // crate. This tests the lock and the line, not only the scan.
    TempDir dir(true);
    TempDir locks;
    writeFile("default", DEFAULT_FILE);
    sim::VirtualCrate instrument;
    sim::SerialCrateServer server(instrument.crate());
    ASSERT_TRUE(server.open());
    ASSERT_TRUE(server.start());
    std::istringstream in;
    std::ostringstream out;
    testing::internal::CaptureStderr();
    // The relative points -20, 0 and 20 are taken from MTilt at 2500, which gives 2480, 2500 and
    // 2520.
    const int status =
        ScanProgram({server.slaveName(), locks.path().string()})
            .run(words("--motor MTilt --from -20 --to 20 --step 20 --time 1 --relative --dry-run"), in, out);
    const std::string errors = testing::internal::GetCapturedStderr();
    // The server is stopped before the checks. The run has returned by then, so the instrument's
    // state is final.
    server.stop();
    EXPECT_EQ(status, 0) << errors;
    EXPECT_NE(out.str().find("Points: 2480 2500 2520\n"), std::string::npos) << out.str();
    // The line was held, yet the lock directory is empty afterwards, so the lock was given back.
    EXPECT_NE(out.str().find("Line: " + server.slavePath() + " held for the scan\n"), std::string::npos);
    EXPECT_EQ(readFile("default"), DEFAULT_FILE);
    // The single file is "default", unchanged. No data file or resume record stays, MTilt stands
    // at 2500, and the instrument shows no outputs.
    EXPECT_EQ(filesIn(dir.path()), 1u);
    EXPECT_EQ(filesIn(locks.path()), 0u);
    EXPECT_EQ(instrument.position("MTilt"), 2500u);
    EXPECT_EQ(instrument.outputs(), 0u);
}

// One scan in-process: the request's scan on the virtual crate, on virtual time.
class ScriptedScan : public ScanToolRig {
protected:
    // Each CAMAC command costs 20 ms of virtual time. stopSignal is static and shared by every
    // test, so it is cleared here and again in the destructor; a signal left over from one test
    // would end the next scan at once.
    ScriptedScan()
    {
        camac.setCommandTime(20ms);
        camac.SetResetInhibit(true);
        MonochromatorScan::stopSignal = 0;
        writeFile("default", DEFAULT_FILE);
    }
    ~ScriptedScan() override { MonochromatorScan::stopSignal = 0; }

    // The options must parse. The input stream gives the answer to the confirmation prompt, and an
    // empty input means no answer. With no crate given, the scan runs on the direct crate.
    int run(const std::string& args, Camac* crate = nullptr, const std::string& input = "")
    {
        ScanRequest request;
        std::string error;
        EXPECT_EQ(ScanRequest::parse(words(args), request, error), 0) << error;
        std::istringstream in(input);
        std::ostringstream out;
        testing::internal::CaptureStderr();
        int status = 0;
        {
            // The scan lives in an inner scope, so it is destroyed before stderr capture ends.
            // Anything it reports on the way out still lands in errors.
            MonochromatorScan scan(crate ? *crate : camac, request.name, in, out);
            status = scan.runRequest(request, "/dev/test_line");
        }
        errors = testing::internal::GetCapturedStderr();
        output = out.str();
        return status;
    }

    // Returns one column of a data file, row by row. The tests read counts from column 0 and
    // seconds from column 1. Positions come from one column per motor: MTilt 2, MShift 3 and
    // MRotate 4, in the order of the default file. row.at throws if a row is shorter.
    std::vector<long> column(const std::string& file, std::size_t c) const
    {
        std::vector<long> values;
        for (const auto& row : scanRows(file))
            values.push_back(row.at(c));
        return values;
    }

    // On virtual time every pause moves the one clock: while a stop is under way, the
    // watcher must not run the move on before the tool asked for the stop, nor the tool
    // wait out its bound before the watcher had its turn.
    void keepPace() const
    {
        using Positioner::Motor;
        // The wait is bounded by 5 s of real time, so a stuck thread cannot hang the test.
        const auto limit = std::chrono::steady_clock::now() + 5s;
        const bool tool = pacing.onToolThread();
        // On a watcher's thread the loop waits until stop_indicator turns true. On the tool's
        // thread it waits until stop_indicator is false again. In both cases it waits only while a
        // motor is moving.
        while (Motor::MOVING_motor.load() != nullptr && Motor::stop_indicator.load() == tool &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
    }

    // Commands go straight to the virtual crate, with no serial line between them.
    sim::DirectCamac camac{instrument.crate()};
};

TEST_F(ScriptedScan, MeasuresEveryPointIntoItsDataFileAndLeavesNoRecord)
{
    // From 2500 to 2520 in steps of 10 gives three points, each counted for 1 s.
    EXPECT_EQ(run("--motor MTilt --from 2500 --to 2520 --step 10 --time 1 --name tilt --yes"), 0) << errors;
    EXPECT_EQ(column("tilt_1.dat", 2), (std::vector<long>{2500, 2510, 2520}));
    EXPECT_EQ(column("tilt_1.dat", 1), (std::vector<long>{1, 1, 1}));
    EXPECT_NE(output.find("Scan of MTilt: 3 points, estimated duration "), std::string::npos) << output;
    EXPECT_NE(output.find("Scan result: maximum "), std::string::npos) << output;
    EXPECT_NE(output.find("Program finished\n"), std::string::npos);
    // A completed scan removes its resume record and writes the last position, 2520, into the
    // default file with the limits kept.
    EXPECT_FALSE(std::filesystem::exists("tilt_1.dat.resume"));
    EXPECT_NE(readFile("default").find("\nMTilt 2520 1000 4150\n"), std::string::npos);
    EXPECT_EQ(errors, "");
}

// One case in which the scan must not start. The message is searched for in the output and the
// errors together.
struct RefusalCase {
    const char* what;
    const char* args;
    const char* input;
    const char* message; // in output or errors
};

class ScriptRefusal : public ScriptedScan, public ::testing::WithParamInterface<RefusalCase> {};

// Nothing moves and no file appears when a check fails, on a dry run, or when the
// operator does not confirm.
TEST_P(ScriptRefusal, MovesNothingAndWritesNothing)
{
    // Only the dry run ends with 0. Every other refusal returns 1.
    const int status = run(GetParam().args, nullptr, GetParam().input);
    EXPECT_EQ(status, std::string(GetParam().what) == "dry run" ? 0 : 1);
    EXPECT_NE((output + errors).find(GetParam().message), std::string::npos) << output << errors;
    // Neither motor moved and "default" is unchanged. The working directory holds that one file
    // only, so no data file was opened.
    EXPECT_EQ(output.find("The move of the motor started"), std::string::npos);
    EXPECT_EQ(instrument.position("MTilt"), 2500u);
    EXPECT_EQ(instrument.position("DArmRotate"), 3000u);
    EXPECT_EQ(readFile("default"), DEFAULT_FILE);
    EXPECT_EQ(filesIn("."), 1u);
}

// The relative DArmRotate case is a dry run and still returns 1: from 3000 the first point is
// -3500 + 3000 = -500, below the lower limit 0. So limits are checked before the dry run succeeds.
// An empty input counts as no confirmation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptRefusal,
    ::testing::Values(
        RefusalCase{"dry run", "--motor MTilt --from 2500 --to 2600 --step 50 --time 2 --dry-run", "",
                    "Points: 2500 2550 2600\n"},
        RefusalCase{"point beyond the limit", "--motor MTilt --from 4100 --to 4200 --step 50 --time 1 --yes", "",
                    "the point 4200 of MTilt lies outside its limits 1000 to 4150\n"},
        RefusalCase{"relative point beyond the limit",
                    "--motor DArmRotate --from -3500 --to 0 --step 500 --time 1 --relative --dry-run", "",
                    "the point -500 of DArmRotate lies outside its limits 0 to 4289\n"},
        RefusalCase{"no confirmation", "--motor MTilt --from 2500 --to 2600 --step 50 --time 1", "n\n",
                    "Scan not started\n"},
        RefusalCase{"no answer", "--motor MTilt --from 2500 --to 2600 --step 50 --time 1", "", "Scan not started\n"},
        RefusalCase{"unwritable directory", "--motor MTilt --from 2500 --to 2600 --step 50 --time 1 --name no/x --yes",
                    "", "the data file no/x_1.dat cannot be written: No such file or directory"}),
    [](const auto& info) {
        // Test names may not hold spaces, so each space in the case's text becomes an underscore.
        std::string name = info.param.what;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST_F(ScriptedScan, ConfirmedScanMovesAndAFailedPointFailsIt)
{
    // The second point is refused by the controller: the scan goes on and fails.
    int moves = 0;
    // Passes every command through to the direct crate, except the writes chosen in setdata.
    class Refusing : public Camac {
    public:
        Refusing(Camac& inner, int& moves) : Camac("", 1), inner(inner), moves(moves) {}
        bool Reset() override { return inner.Reset(); }
        bool SetResetInhibit(bool r) override { return inner.SetResetInhibit(r); }
        bool GetInhibit(bool w) override { return inner.GetInhibit(w); }
        unsigned int getdata(unsigned char a, unsigned char f, unsigned char n, unsigned char* s, bool c) override
        {
            return inner.getdata(a, f, n, s, c);
        }
        // Writes to the controller station are refused while tilt_1.dat holds exactly one row,
        // that is, while the move to the second point is under way. The increment comes first, so
        // moves counts every refused write.
        unsigned char setdata(unsigned char a, unsigned char f, unsigned char n, unsigned int d) override
        {
            // Refuse the controller's writes during the second move.
            if (n == sim::VirtualCrate::CONTROLLER_STATION && std::filesystem::exists("tilt_1.dat") &&
                scanRows("tilt_1.dat").size() == 1 && ++moves > 0)
                return 0;
            return inner.setdata(a, f, n, d);
        }
        Camac& inner;
        int& moves;
    } refusing(camac, moves);
    // The confirmation is answered with "y". The run must end FAILED and not with a refusal.
    EXPECT_EQ(run("--motor MTilt --from 2500 --to 2520 --step 10 --time 1 --name tilt", &refusing, "y\n"),
              MonochromatorScan::FAILED);
    EXPECT_NE(output.find("Start the scan? (y/n) "), std::string::npos);
    EXPECT_GT(moves, 0);
    // All three rows are still written, so a failed point does not end the scan early.
    EXPECT_EQ(column("tilt_1.dat", 2).size(), 3u);
    EXPECT_NE(output.find("Program finished\n"), std::string::npos);
}

// Counted to the monitor: the drifting flux changes the times, not the counts.
TEST_F(ScriptedScan, MonitorPresetKeepsCountsFlatWhileTimesFollowTheRate)
{
    // The rate is shared through an atomic so that the monitor's provider and the watch hook can
    // both read it on any thread. Once two rows exist, the watch raises the rate to 2500.
    auto rate = std::make_shared<std::atomic<double>>(1000.0);
    instrument.monitor().setRateProvider([rate] { return rate->load(); });
    watch = [rate] {
        if (std::filesystem::exists("shift_1.dat") && scanRows("shift_1.dat").size() == 2)
            *rate = 2500.0;
    };
    EXPECT_EQ(run("--motor MShift --from 3000 --to 3030 --step 10 --monitor 5000 --name shift --yes"), 0) << errors;
    watch = nullptr;
    // Every point stops at the 5000 preset. At 1000 per second that takes 5 s; at 2500 per second
    // it takes 5000 / 2500 = 2 s.
    EXPECT_EQ(column("shift_1.dat", 0), (std::vector<long>{5000, 5000, 5000, 5000}));
    EXPECT_EQ(column("shift_1.dat", 1), (std::vector<long>{5, 5, 2, 2}));
    EXPECT_EQ(column("shift_1.dat", 3), (std::vector<long>{3000, 3010, 3020, 3030}));
    EXPECT_NE(output.find("Counted to 5000 monitor counts a point: the peak is that of counts per second\n"),
              std::string::npos)
        << output;
    // The peak line tells the rate: 2500 counts per second at the last points.
    long maximum = 0;
    const auto result = output.find("Scan result: maximum ");
    ASSERT_NE(result, std::string::npos) << output;
    // sscanf's result counts only the %ld conversion, so this reads the maximum. That value is a
    // rate, about 2500 counts per second.
    ASSERT_EQ(std::sscanf(output.c_str() + result, "Scan result: maximum %ld counts at 30", &maximum), 1);
    EXPECT_NEAR(maximum, 2500, 100) << output.substr(result);
}

// A new point's preset may lie below what the module counted in its last run: the count
// left from that run never ends the new point at once.
TEST_F(ScriptedScan, PresetBelowTheLastRunsCountCountsTheWholeNewPreset)
{
    // At a fixed 1000 counts per second, a monitor preset of N counts takes N / 1000 seconds.
    instrument.monitor().setRateProvider([] { return 1000.0; });
    const struct {
        const char* args;
        long counts;
        long seconds;
    } runs[] = {
        {"--motor MShift --from 3000 --to 3000 --step 1 --monitor 20000 --name a --yes", 20000, 20},
        {"--motor MShift --from 3000 --to 3010 --step 10 --monitor 2000 --name b --yes", 2000, 2},
        {"--motor MShift --from 3010 --to 3010 --step 1 --time 3 --name c --yes", 3000, 3},
    };
    for (const auto& r : runs) {
        // The file name is built from the one character after "--name " (seven characters), so
        // each run's name must be a single letter.
        const std::string file = std::string(1, r.args[std::string(r.args).find("--name ") + 7]) + "_1.dat";
        EXPECT_EQ(run(r.args), 0) << r.args << errors;
        for (const auto& row : scanRows(file)) {
            // Counts may differ by a tenth of the preset, while the seconds must match exactly.
            EXPECT_NEAR(row[0], r.counts, r.counts / 10) << r.args;
            EXPECT_EQ(row[1], r.seconds) << r.args;
        }
        EXPECT_EQ(errors.find("did not report the end"), std::string::npos) << errors;
    }
}

TEST_F(ScriptedScan, MonitorPresetWithoutItsEndReportIsStoppedOnceTheCountIsReached)
{
    // The count itself still runs at 1000 per second; only the report of its end is taken away.
    instrument.monitor().setRateProvider([] { return 1000.0; });
    // The monitor's LAM never answers Q: the end of the run is never reported.
    class Lamless : public Camac {
    public:
        explicit Lamless(Camac& inner) : Camac("", 1), inner(inner) {}
        bool Reset() override { return inner.Reset(); }
        bool SetResetInhibit(bool r) override { return inner.SetResetInhibit(r); }
        bool GetInhibit(bool w) override { return inner.GetInhibit(w); }
        unsigned int getdata(unsigned char a, unsigned char f, unsigned char n, unsigned char* s, bool c) override
        {
            const unsigned int r = inner.getdata(a, f, n, s, c);
            // A read at the monitor station with a 0 and f 8 is the one changed. Its Q bit is
            // cleared in the status byte, and also in the returned value when c is set.
            const bool lamTest = n == sim::VirtualCrate::MONITOR_STATION && a == 0 && f == 8;
            if (lamTest && s)
                *s &= ~Camac::STATUS_Q;
            return lamTest && c ? r & ~Camac::STATUS_Q : r;
        }
        unsigned char setdata(unsigned char a, unsigned char f, unsigned char n, unsigned int d) override
        {
            return inner.setdata(a, f, n, d);
        }
        Camac& inner;
    } lamless(camac);
    // These are virtual times from the pause clock, not real time.
    const auto start = platform::Pause::now();
    EXPECT_EQ(run("--motor MShift --from 3000 --to 3000 --step 1 --monitor 3000 --name lost --yes", &lamless), 0);
    const auto took = platform::Pause::now() - start;
    // The run takes at least 13 s of virtual time, far more than the 3 s the count needs, yet
    // stays under 20 s.
    EXPECT_GE(took, 13s);
    EXPECT_LT(took, 20s);
    EXPECT_NE(errors.find("ERROR: the monitor did not report the end of counting"), std::string::npos) << errors;
    // The point is still recorded with its 3000 counts and 3 s, and the data file header names the
    // monitor preset.
    EXPECT_EQ(column("lost_1.dat", 0), (std::vector<long>{3000}));
    EXPECT_EQ(column("lost_1.dat", 1), (std::vector<long>{3})) << "the time until the count was seen reached";
    EXPECT_NE(readFile("lost_1.dat").find("# Sample: Monochromator setup, counted to 3000 monitor counts a point\n"),
              std::string::npos);
}

// A relative scan brings its motor back to where it stood, however the scan ends.
TEST_F(ScriptedScan, RelativeScanStoppedByTheStopFileEndsWithTheMotorAtItsStart)
{
    // The watch writes the stop file as soon as the first row exists. The point under way then is
    // still finished, so two rows stay.
    watch = [] {
        if (std::filesystem::exists("tilt_1.dat") && scanRows("tilt_1.dat").size() == 1)
            writeFile("stop", "");
    };
    // Relative to 2500 the points would be 2600 to 2900. A stop by file is a normal end and
    // returns 0.
    EXPECT_EQ(run("--motor MTilt --from 100 --to 400 --step 100 --time 1 --relative --name tilt --yes"), 0) << errors;
    watch = nullptr;
    EXPECT_EQ(column("tilt_1.dat", 2), (std::vector<long>{2600, 2700}));
    EXPECT_NE(output.find("Scan stopped by user request\n"), std::string::npos);
    EXPECT_NE(output.find("Return of MTilt to its start 2500\n"), std::string::npos) << output;
    EXPECT_NEAR(instrument.position("MTilt"), 2500, 1);
    // The return move is recorded in the default file as well as made on the motor.
    EXPECT_NE(readFile("default").find("\nMTilt 2500 1000 4150\n"), std::string::npos) << readFile("default");
}

TEST_F(ScriptedScan, RelativeScanInterruptedInAMoveStopsThenReturnsAndKeepsTheSignalsStatus)
{
    std::atomic<bool> sent{false};
    // The signal is sent once, in the middle of the move from 37000 to 36000, once MRotate has
    // gone below 36500. The exchange keeps it to one send. From then on, every pause on any thread
    // goes through keepPace.
    watch = [this, &sent] {
        if (!sent && std::filesystem::exists("rot_1.dat") && instrument.position("MRotate") < 36500 &&
            !sent.exchange(true))
            MonochromatorScan::stopSignal = SIGINT;
        if (MonochromatorScan::stopSignal != 0)
            keepPace();
    };
    // A scan ended by a signal returns 128 plus the signal number.
    EXPECT_EQ(run("--motor MRotate --from 0 --to -2000 --step -1000 --time 1 --relative --name rot --yes"),
              128 + SIGINT);
    watch = nullptr;
    // Relative to 38000 the points are 38000, 37000 and 36000. The third was never reached, yet
    // the motor ends back at 38000.
    EXPECT_EQ(column("rot_1.dat", 4), (std::vector<long>{38000, 37000}));
    EXPECT_NE(errors.find("the scan was interrupted by SIGINT; MRotate stands at "), std::string::npos) << errors;
    EXPECT_NEAR(instrument.position("MRotate"), 38000, 1);
    EXPECT_EQ(instrument.outputs(), 0u);
    EXPECT_EQ(errors.find("did not return"), std::string::npos) << errors;
}

TEST_F(ScriptedScan, RefusedReturnIsReportedAndFailsTheScan)
{
    // After the last point the step motor controller takes no command any more.
    class Refusing : public Camac {
    public:
        explicit Refusing(Camac& inner) : Camac("", 1), inner(inner) {}
        bool Reset() override { return inner.Reset(); }
        bool SetResetInhibit(bool r) override { return inner.SetResetInhibit(r); }
        bool GetInhibit(bool w) override { return inner.GetInhibit(w); }
        unsigned int getdata(unsigned char a, unsigned char f, unsigned char n, unsigned char* s, bool c) override
        {
            return inner.getdata(a, f, n, s, c);
        }
        // Controller writes are refused once two rows exist. With only two points, 2600 and 2700,
        // this hits just the return to 2500.
        unsigned char setdata(unsigned char a, unsigned char f, unsigned char n, unsigned int d) override
        {
            if (n == sim::VirtualCrate::CONTROLLER_STATION && std::filesystem::exists("tilt_1.dat") &&
                scanRows("tilt_1.dat").size() == 2)
                return 0;
            return inner.setdata(a, f, n, d);
        }
        Camac& inner;
    } refusing(camac);
    // The data is complete, but a return that fails turns the whole run into FAILED.
    EXPECT_EQ(run("--motor MTilt --from 100 --to 200 --step 100 --time 1 --relative --name tilt --yes", &refusing),
              MonochromatorScan::FAILED);
    EXPECT_EQ(column("tilt_1.dat", 2), (std::vector<long>{2600, 2700}));
    EXPECT_NE(errors.find("ERROR: at motor move\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("ERROR (commod at monochromator_scan): MTilt did not return to its start 2500: it stands "
                          "at 2700\n"),
              std::string::npos)
        << errors;
    // The motor stays where the last point left it, and the message gives that position.
    EXPECT_EQ(instrument.position("MTilt"), 2700u);
}

// A grid: both motors move to every point and stand in every row.
TEST_F(ScriptedScan, GridMeasuresEveryPairOnceOuterMotorFirst)
{
    // Two outer points times three inner points give six rows. The outer motor changes slowest:
    // the inner motor runs through all its points at each outer one.
    EXPECT_EQ(run("--motor MTilt --from 2500 --to 2600 --step 100 --time 1 --inner MShift --inner-from 3000 "
                  "--inner-to 3020 --inner-step 10 --name grid --yes"),
              0)
        << errors;
    EXPECT_EQ(column("grid_1.dat", 2), (std::vector<long>{2500, 2500, 2500, 2600, 2600, 2600}));
    EXPECT_EQ(column("grid_1.dat", 3), (std::vector<long>{3000, 3010, 3020, 3000, 3010, 3020}));
    EXPECT_NE(output.find("Scan of MTilt and MShift: 6 points, estimated duration "), std::string::npos) << output;
    EXPECT_NE(output.find("Grid: 2 x 3 points\nMTilt: 2500 2600\nMShift: 3000 3010 3020\n"), std::string::npos)
        << output;
    // Both positions in the progress line of every point.
    const auto counts = column("grid_1.dat", 0);
    ASSERT_EQ(counts.size(), 6u);
    EXPECT_NE(output.find("point 1 of 6: MTilt 2500, MShift 3000, Monitor " + std::to_string(counts[0]) + " counts, "),
              std::string::npos)
        << output;
    // The progress line of every point names both motors and the monitor counts read from the
    // file. The last line counts down to "0 s left".
    EXPECT_NE(output.find("point 6 of 6: MTilt 2600, MShift 3020, Monitor " + std::to_string(counts[5]) +
                          " counts, 0 s left\n"),
              std::string::npos)
        << output;
    EXPECT_FALSE(std::filesystem::exists("grid_1.dat.resume"));
    // Both motors' final positions are written into the default file.
    EXPECT_NE(readFile("default").find("\nMTilt 2600 1000 4150\nMShift 3020 200 7000\n"), std::string::npos);
}

TEST_F(ScriptedScan, RelativeGridInterruptedBringsBothMotorsBack)
{
    std::atomic<bool> sent{false};
    // SIGTERM is sent once four rows exist, and from then on each pause goes through keepPace.
    watch = [this, &sent] {
        if (!sent && std::filesystem::exists("grid_1.dat") && scanRows("grid_1.dat").size() == 4 &&
            !sent.exchange(true))
            MonochromatorScan::stopSignal = SIGTERM;
        if (MonochromatorScan::stopSignal != 0)
            keepPace();
    };
    // Around 2500 the outer points are 2400, 2500 and 2600; around 3000 the inner ones are 2980,
    // 3000 and 3020. After four rows the scan stands at the second outer point, and both motors
    // return to their starts.
    EXPECT_EQ(run("--motor MTilt --from -100 --to 100 --step 100 --time 1 --inner MShift --inner-from -20 "
                  "--inner-to 20 --inner-step 20 --relative --name grid --yes"),
              128 + SIGTERM);
    watch = nullptr;
    EXPECT_EQ(column("grid_1.dat", 2), (std::vector<long>{2400, 2400, 2400, 2500}));
    EXPECT_EQ(column("grid_1.dat", 3), (std::vector<long>{2980, 3000, 3020, 2980}));
    EXPECT_NEAR(instrument.position("MTilt"), 2500, 1);
    EXPECT_NEAR(instrument.position("MShift"), 3000, 1);
    EXPECT_EQ(errors.find("did not return"), std::string::npos) << errors;
    // An interrupted scan keeps its resume record, unlike a completed one.
    EXPECT_TRUE(std::filesystem::exists("grid_1.dat.resume"));
}

TEST_F(ScriptedScan, SignalAtTheConfirmationIsASafeStopWithoutAMove)
{
    // The signal came while the tool waited for the answer: the read returns without one.
    MonochromatorScan::stopSignal = SIGINT;
    // stopSignal is set before the run, and no answer is given. The tool ends with the signal's
    // status before any move, and opens neither a data file nor a resume record.
    EXPECT_EQ(run("--motor MTilt --from 2600 --to 2700 --step 50 --time 1 --name tilt"), 128 + SIGINT);
    EXPECT_NE(errors.find("the scan was interrupted by SIGINT"), std::string::npos) << errors;
    EXPECT_EQ(instrument.position("MTilt"), 2500u);
    EXPECT_FALSE(std::filesystem::exists("tilt_1.dat"));
    EXPECT_FALSE(std::filesystem::exists("tilt_1.dat.resume"));
}

} // namespace
