// The scan dialogue in-process on the virtual crate, on virtual time: every wait of
// the tool and of the motors' watchers costs nothing, and the crate's clock moves with
// the pauses and with every command (as the serial line's time would).
#include "tools/MonochromatorScan.h"

#include "camac/SerialCamac.h"

#include "platform/Pause.h"
#include "positioner/Motor.h"
#include "sim/DirectCamac.h"
#include "sim/VirtualCrate.h"
#include "tests/support/Pty.h"
#include "tests/support/ScanRows.h"
#include "tests/support/TempDir.h"
#include "tests/tools/ScanToolRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <streambuf>
#include <thread>
#include <utility>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Runs the monochromator scan tool in-process against the virtual instrument and checks what it
// measures, prints, writes and leaves behind. Each test drives the tool's menu through a scripted
// input stream, sometimes through a Camac wrapper that drops Q on chosen commands or a watch hook
// that changes files, kills the crate or raises a signal at a pause. It then reads the data file
// scan_1.dat, the "default" file, the captured output and standard error, and the instrument's
// final state. The ScanTool fixture owns the crate link and resets the tool's stop flag around
// each test; SafeStop adds the tool's signal handlers and a pacing rule between threads.
const std::string DEFAULT_FILE = "collimator\nslits\nholder\nenvironment\nsd slits\ndetector\n600\n4\n"
                                 "MTilt 1 1000 4150\nMShift 2 200 7000\nMRotate 3 23568 39051 0.0\n"
                                 "DArmRotate 4 0 4289\n0 1\ntrailing text \n";

// Hands out its text one character at a time and calls back before each, so a test can
// look at the instrument at the moment the tool reads a given character.
class ProbingInput : public std::streambuf {
public:
    // The probe receives the index of each character just before the tool gets it, so a test can
    // match it against a position in the text.
    ProbingInput(std::string text, std::function<void(std::size_t)> probe)
        : text(std::move(text)), probe(std::move(probe))
    {
    }

protected:
    // The get area holds a single character, so every character read goes through here and the
    // probe fires once per character. For "5\nx\n6\n" it fires with 0, 1, 2 and so on, and it
    // fires with 2 just before the 'x' is delivered.
    int_type underflow() override
    {
        // At the end of the text the tool sees end of input and the probe is not called.
        if (next >= text.size())
            return traits_type::eof();
        probe(next);
        current = text[next++];
        setg(&current, &current, &current + 1);
        return traits_type::to_int_type(current);
    }

private:
    std::string text;
    std::function<void(std::size_t)> probe;
    std::size_t next = 0;
    char current = 0;
};

// Passes commands to the crate, but lets a test spoil the answers of some: reads lose
// their Q, writes are lost.
class FilteringCamac : public Camac {
public:
    using Filter = std::function<bool(unsigned char a, unsigned char f, unsigned char n)>;
    // Each test's filter decides which commands are spoiled; the other three overrides forward
    // unchanged.
    FilteringCamac(Camac& inner, Filter noQ) : Camac("", 1), inner(inner), noQ(std::move(noQ)) {}
    bool Reset() override { return inner.Reset(); }
    bool SetResetInhibit(bool release) override { return inner.SetResetInhibit(release); }
    bool GetInhibit(bool which) override { return inner.GetInhibit(which); }
    unsigned int getdata(unsigned char A, unsigned char F, unsigned char N, unsigned char* status,
                         bool control) override
    {
        // The filter is asked before the command is forwarded, so it sees every command once and
        // in order, spoiled or not, and can log or count them.
        const bool spoil = noQ(A, F, N);
        // The read still reaches the crate, so a spoiled read has the instrument's real effect;
        // only the answer loses its Q.
        unsigned int r = inner.getdata(A, F, N, status, control);
        if (spoil) {
            if (status)
                *status &= ~Camac::STATUS_Q;
            // With control set, the status comes back inside the returned word, so Q is cleared
            // there as well.
            if (control)
                r &= ~Camac::STATUS_Q;
        }
        return r;
    }
    unsigned char setdata(unsigned char A, unsigned char F, unsigned char N, unsigned int data) override
    {
        // A spoiled write is lost on the way: no X, no Q.
        const bool spoil = noQ(A, F, N);
        // The write is still forwarded and acts on the instrument; only the status the tool sees
        // is zeroed.
        const unsigned char status = inner.setdata(A, F, N, data);
        return spoil ? 0 : status;
    }

private:
    Camac& inner;
    Filter noQ;
};

// Every test gets a fresh instrument from the rig; this fixture adds the crate link, the calls
// that run the tool, and readers for the data file.
class ScanTool : public ScanToolRig {
protected:
    ScanTool()
    {
        // Each crate command advances the crate's clock by 20 ms, like a command on the serial
        // line would.
        camac.setCommandTime(20ms);
        camac.SetResetInhibit(true);
        // The stop flag is static and outlives a tool object, so it is cleared both here and in
        // the destructor to keep one test's signal out of the next.
        MonochromatorScan::stopSignal = 0;
    }
    ~ScanTool() override { MonochromatorScan::stopSignal = 0; }

    // Runs the tool on the default crate link unless a test passes a wrapped or a serial one.
    int run(const std::string& input, Camac* crate = nullptr)
    {
        std::istringstream in(input);
        return runWith(in, crate);
    }
    // The scan object lives in its own block, so it is destroyed before the capture ends and any
    // message it writes then is still caught. The output stream is read only after that.
    int runWith(std::istream& in, Camac* crate = nullptr)
    {
        std::ostringstream out;
        testing::internal::CaptureStderr();
        int status = 0;
        {
            MonochromatorScan scan(crate ? *crate : camac, "scan", in, out);
            status = scan.run();
        }
        errors = testing::internal::GetCapturedStderr();
        output = out.str();
        return status;
    }

    // Each row holds, in the data file's column order, monitor counts, counting time, then MTilt,
    // MShift, MRotate and DArmRotate positions.
    std::vector<std::vector<long>> rows() const { return scanRows("scan_1.dat"); }

    static std::size_t occurrences(const std::string& text, const std::string& what)
    {
        std::size_t n = 0;
        // The search restarts one character past each find, so overlapping matches are counted
        // too.
        for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
            ++n;
        return n;
    }

    // Declared here so it is built after the rig base and its instrument, whose crate it wraps.
    sim::DirectCamac camac{instrument.crate()};
};

struct ScanCase {
    const char* input;
    std::vector<long> positions; // of DArmRotate, one per data row
};

class ScanExamples : public ScanTool, public ::testing::WithParamInterface<ScanCase> {};

// Positions run from start toward end in whole steps and stop at the last one not beyond end. So
// 100..130 by 10 gives 100, 110, 120, 130; 200 toward 100 by +10 gives no points; 200..100 by -50
// gives 200, 150, 100.
TEST_P(ScanExamples, MeasureWholeStepsFromStartTowardEnd)
{
    EXPECT_EQ(run(GetParam().input), 0);
    std::vector<long> measured;
    for (const auto& row : rows()) {
        measured.push_back(row[5]);
        EXPECT_GT(row[0], 0) << "monitor counts";
        EXPECT_EQ(row[1], 1) << "counting time";
    }
    EXPECT_EQ(measured, GetParam().positions);
    // Even with no points, DArmRotate is still moved to the initial position, 200.
    EXPECT_EQ(instrument.position("DArmRotate"), GetParam().positions.empty() ? 200u : GetParam().positions.back());
    EXPECT_EQ(errors.find("ERROR"), std::string::npos) << errors;
}

INSTANTIATE_TEST_SUITE_P(Scans, ScanExamples,
                         ::testing::Values(ScanCase{"4\n100 100 130 10 1\n6\n", {100, 110, 120, 130}},
                                           ScanCase{"4\n200 200 100 10 1\n6\n", {}},
                                           ScanCase{"4\n200 200 100 -50 1\n6\n", {200, 150, 100}}));

// MTilt starts at 2500, so neither the initial position nor the single point needs a move. Each of
// the two still reports its final position, and default records 2500.
TEST_F(ScanTool, PointAtTheCurrentPositionStartsNoMove)
{
    writeFile("default", DEFAULT_FILE);
    EXPECT_EQ(run("1\n2500 2500 2500 1 1\n6\n"), 0);
    EXPECT_EQ(occurrences(output, "The move of the motor started"), 0u);
    EXPECT_EQ(occurrences(output, "\tFinal position: 2500 pulses"), 2u);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_NE(readFile("default").find("\nMTilt 2500 1000 4150\n"), std::string::npos);
}

// The first scan sees the stop file after its first point (2500) and deletes it, so the second
// scan runs both of its points, 2500 and 2510.
TEST_F(ScanTool, StopFileEndsTheScanAfterThePointAndIsRemoved)
{
    writeFile("stop", "");
    EXPECT_EQ(run("1\n2500 2500 2540 10 1\n1\n2500 2500 2510 10 1\n6\n"), 0);
    EXPECT_EQ(occurrences(output, "Scan stopped by user request\n"), 1u);
    EXPECT_FALSE(std::filesystem::exists("stop"));
    std::vector<long> tilt;
    for (const auto& row : rows())
        tilt.push_back(row[2]);
    EXPECT_EQ(tilt, (std::vector<long>{2500, 2500, 2510}));
}

// Two points plus one point make three rows in a single scan_1.dat with one head. With no default
// file to update, nothing else appears in the directory.
TEST_F(ScanTool, TwoScansMakeOneRunOfOneFile)
{
    EXPECT_EQ(run("1\n2500 2500 2510 10 1\n2\n3000 3000 3000 1 1\n6\n"), 0);
    const std::string file = readFile("scan_1.dat");
    EXPECT_EQ(occurrences(file, "# KAVEL RAW datafile version 1 SINGLE\n"), 1u);
    EXPECT_EQ(occurrences(file, "Monitor [Counts,Time-sec] MTilt [pulse] MShift [pulse] MRotate [pulse] "
                                "DArmRotate [pulse]  start_date(LOCAL) end_date(LOCAL)\n"),
              1u);
    EXPECT_EQ(rows().size(), 3u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 1); // scan_1.dat only
}

// 37945 to 38545 by 100 gives 7 points; the sixth is 37945 + 300 = 38245. The tool's own estimate
// must lie within a third of the virtual time the run took.
TEST_F(ScanTool, RockingCurvePeaksAtTheReflection)
{
    const auto started = platform::Pause::now();
    EXPECT_EQ(run("3\n37945 37945 38545 100 1\n6\n"), 0);
    const double took = std::chrono::duration<double>(platform::Pause::now() - started).count();
    const auto estimate = output.find("Scan of MRotate: 7 points, estimated duration ");
    ASSERT_NE(estimate, std::string::npos) << output;
    int minutes = 0, seconds = 0;
    // 46 is the length of the prefix searched for above, so what remains is the duration text
    // alone.
    const std::string said = output.substr(estimate + 46, output.find('\n', estimate) - estimate - 46);
    // Below a minute the estimate has no minutes part, so the seconds-only form is tried next.
    if (std::sscanf(said.c_str(), "%d min %d s", &minutes, &seconds) != 2) {
        minutes = 0;
        ASSERT_EQ(std::sscanf(said.c_str(), "%d s", &seconds), 1) << said;
    }
    EXPECT_NEAR(60 * minutes + seconds, took, took / 3) << said;
    // The peak of the beam lies at 38245 with a standard deviation of 150 pulses: a full
    // width at half maximum of 353 pulses (1.96 degrees at 1/180 degree per pulse).
    const auto result = output.find("Scan result: maximum ");
    ASSERT_NE(result, std::string::npos) << output;
    const std::string line = output.substr(result, output.find('\n', result) - result);
    EXPECT_NE(line.find(" counts at 38245 pulses (-10.000000 deg)"), std::string::npos) << line;
    double centre = 0, width = 0, widthDegrees = 0;
    ASSERT_EQ(std::sscanf(line.substr(line.find("centre of mass")).c_str(),
                          "centre of mass (above the lowest count) %lf", &centre),
              1)
        << line;
    ASSERT_EQ(std::sscanf(line.substr(line.find("FWHM")).c_str(), "FWHM (interpolated) %lf pulses (%lf deg)", &width,
                          &widthDegrees),
              2)
        << line;
    EXPECT_NEAR(centre, 38245, 15);
    EXPECT_NEAR(width, 353, 40);
    // The degree figure is the pulse width divided by 180.
    EXPECT_NEAR(widthDegrees, width / 180, 1e-3);
    const auto data = rows();
    ASSERT_EQ(data.size(), 7u);
    const auto best = std::max_element(data.begin(), data.end(), [](auto& a, auto& b) { return a[0] < b[0]; });
    EXPECT_EQ((*best)[4], 38245);
    EXPECT_GT((*best)[0], 40000);
    // The first point lies 300 pulses, two standard deviations, from the peak, so it counts less
    // than half the peak.
    EXPECT_LT(data.front()[0], (*best)[0] / 2);
}

// 2500 to 2520 by 10 gives three rows, each with a start and an end date.
TEST_F(ScanTool, RowDatesEncloseTheCountInOrder)
{
    EXPECT_EQ(run("1\n2500 2500 2520 10 3\n6\n"), 0);
    const auto dates = scanDates("scan_1.dat");
    ASSERT_EQ(dates.size(), 3u);
    for (std::size_t k = 0; k < dates.size(); ++k) {
        // Dates are whole seconds: a count of 3 s and its commands span 3 or 4 of them.
        EXPECT_GE(dates[k].end - dates[k].start, 3) << "row " << k;
        EXPECT_LE(dates[k].end - dates[k].start, 4) << "row " << k;
        if (k > 0) { // a move of at least a second and the settle lie between two counts
            EXPECT_GE(dates[k].start, dates[k - 1].end + 1) << "row " << k;
        }
    }
}

// Records the virtual time of every crate command and whether it is the tool's own MTilt readout.
// A readout coming at least a second after the command before it is a read taken after the settle.
TEST_F(ScanTool, FinalPositionIsReadASecondAfterTheMotorCameToRest)
{
    struct Command {
        std::chrono::nanoseconds at;
        bool toolReadsTilt;
    };
    std::mutex logged;
    std::vector<Command> log;
    FilteringCamac timed(camac, [&](unsigned char a, unsigned char f, unsigned char n) {
        // The readout station with A 1 F 0 is the tool's read of MTilt's position; the watcher's
        // reads come from another thread and are left out by onToolThread.
        const bool tilt = n == sim::VirtualCrate::READOUT_STATION && a == 1 && f == 0;
        std::lock_guard<std::mutex> lock(logged);
        log.push_back({platform::Pause::now(), tilt && pacing.onToolThread()});
        // Nothing is spoiled; the wrapper only logs.
        return false;
    });
    // MTilt stands at 2500: the initial position and the first point need no move, the
    // second does.
    EXPECT_EQ(run("1\n2500 2500 2510 10 1\n6\n", &timed), 0);
    std::size_t settledReads = 0;
    for (std::size_t k = 1; k < log.size(); ++k)
        if (log[k].toolReadsTilt && log[k].at - log[k - 1].at >= 1s)
            ++settledReads;
    // Three settled reads: one for the initial position and one for each of the two points,
    // whether or not a move came before.
    EXPECT_EQ(settledReads, 3u);
    EXPECT_EQ(occurrences(output, "\tFinal position: 2500 pulses\n"), 2u);
    EXPECT_EQ(occurrences(output, "\tFinal position: 2510 pulses\n"), 1u);
}

// Only the motor lines change: MShift takes 3100, the other motors take their current positions,
// and MRotate and DArmRotate gain an extra value. Set-up lines, the period line, the "0 1" line
// and the trailing text stay as they were.
TEST_F(ScanTool, DefaultFileFollowsTheMotorsAndKeepsEverythingElse)
{
    writeFile("default", DEFAULT_FILE);
    EXPECT_EQ(run("2\n3100 3100 3100 1 1\n6\n"), 0);
    EXPECT_EQ(readFile("default"), "collimator\nslits\nholder\nenvironment\nsd slits\ndetector\n600\n4\n"
                                   "MTilt 2500 1000 4150\nMShift 3100 200 7000\nMRotate 38000 23568 39051 "
                                   "-8.638889\nDArmRotate 3000 0 4289 40.740000\n0 1\ntrailing text \n");
    EXPECT_NE(output.find("Monochromator-sample collimator: collimator\n"), std::string::npos);
    EXPECT_NE(output.find("Snapshot will be taken each 600th seconds during the measurement\n"), std::string::npos);
}

// Without a default file, the tool warns, runs with empty set-up lines and a period of 0, and does
// not create the file afterwards.
TEST_F(ScanTool, MissingDefaultFileStaysMissing)
{
    EXPECT_EQ(run("1\n2510 2510 2510 1 1\n6\n"), 0);
    EXPECT_FALSE(std::filesystem::exists("default"));
    // rfind(..., 0) == 0 means the captured errors start with the warning.
    EXPECT_EQ(errors.rfind("WARNING (commod at monochromator_scan): there is no file \"default\" in " +
                               std::filesystem::current_path().string() +
                               "; the set-up lines stay empty, the snapshot period is 0 and the motor positions are "
                               "not kept in a file\n",
                           0),
              0u)
        << errors;
    EXPECT_NE(output.find("Snapshot will be taken each 0th seconds"), std::string::npos);
    EXPECT_EQ(rows().size(), 1u);
}

// The probe records the instrument's outputs at the moment the tool reads the 'x' typed at the air
// prompt. The masked bits must be set then and cleared once the tool has read it.
TEST_F(ScanTool, AirSwitchSetsTheValvesUntilACharacterIsTyped)
{
    const std::string input = "5\nx\n6\n";
    std::uint32_t whileWaiting = 0;
    ProbingInput probing(input, [&](std::size_t at) {
        if (at == input.find('x'))
            whileWaiting = instrument.outputs();
    });
    std::istream in(&probing);
    EXPECT_EQ(runWith(in), 0);
    EXPECT_EQ(whileWaiting & 0x30000000u, 0x30000000u);
    EXPECT_EQ(instrument.outputs() & 0x30000000u, 0u);
    EXPECT_NE(output.find("Write any character and type ENTER to switch compressed air off: "), std::string::npos);
}

struct DialogueCase {
    const char* what;
    const char* input;
    std::size_t menus;
    const char* message;
    const char* refusal; // the line on the error stream that names what was refused
};

class Dialogue : public ScanTool, public ::testing::WithParamInterface<DialogueCase> {};

// Whatever is typed, the tool ends with status 0, measures nothing, moves no motor, and writes
// only the expected refusals, one per line, to the error stream.
TEST_P(Dialogue, EndsCleanlyWhateverTheOperatorTypes)
{
    writeFile("default", DEFAULT_FILE);
    EXPECT_EQ(run(GetParam().input), 0);
    EXPECT_EQ(occurrences(output, "Which one would you like to move/leave the program?"), GetParam().menus);
    EXPECT_NE(output.find(GetParam().message), std::string::npos);
    EXPECT_NE(output.find("Program finished\n"), std::string::npos);
    EXPECT_TRUE(rows().empty());
    // Nothing moved: a refused scan line is refused before the first move.
    EXPECT_EQ(output.find("The move of the motor started"), std::string::npos) << output;
    EXPECT_EQ(output.find("Scanning will be performed"), std::string::npos) << output;
    // A fresh crate gives the positions the motors start at, to compare against.
    const sim::VirtualCrate untouched;
    for (const char* motor : {"MTilt", "MShift", "MRotate", "DArmRotate"})
        EXPECT_EQ(instrument.position(motor), untouched.position(motor)) << motor;
    std::string refusals;
    std::istringstream lines(GetParam().refusal);
    for (std::string line; std::getline(lines, line);)
        refusals += "ERROR (commod at monochromator_scan): " + line + "\n";
    EXPECT_EQ(errors, refusals);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Dialogue,
    ::testing::Values(
        DialogueCase{"end of input at the menu", "", 1, "Program finished", ""},
        DialogueCase{"text at the menu", "abc\n6\n", 2, "Program finished",
                     "\"abc\" is not a menu choice: choose 1 to 4 for a motor, 5 for the compressed air, 6 to finish"},
        DialogueCase{"number and text run together at the menu", "1x\n6\n", 2, "Program finished",
                     "\"1x\" is not a menu choice: choose 1 to 4 for a motor, 5 for the compressed air, 6 to finish"},
        DialogueCase{"choice below 1", "0\n-3\n7\n", 3, "Program finished",
                     "0 is not a menu choice: choose 1 to 4 for a motor, 5 for the compressed air, 6 to finish\n"
                     "-3 is not a menu choice: choose 1 to 4 for a motor, 5 for the compressed air, 6 to finish"},
        DialogueCase{"text in the scan parameters", "1\n2500 x 1 1 1\n6\n", 2, "Please specify the initial_position",
                     "\"x\" is not a whole number; the scan is not started"},
        DialogueCase{"number too large in the scan parameters", "1\n2500 2500 99999999999 1 1\n6\n", 2,
                     "Please specify the initial_position",
                     "\"99999999999\" is not a whole number; the scan is not started"},
        DialogueCase{"end of input in the scan parameters", "1\n2500 2500", 2, "Please specify the initial_position",
                     ""},
        DialogueCase{"step of zero", "1\n2500 2500 2600 0 1\n6\n", 2, "A scan needs a step other than 0\n", ""},
        DialogueCase{"initial position above the limit", "1\n5000 2500 2600 10 1\n6\n", 2, "Program finished",
                     "the initial position 5000 lies above the high limit 4150 of MTilt; the scan is not started"},
        DialogueCase{"first point below the limit", "2\n3000 100 400 100 1\n6\n", 2, "Program finished",
                     "the point 100 lies below the low limit 200 of MShift; the scan is not started"},
        DialogueCase{"scan upwards across the limit", "1\n2500 2500 5000 100 1\n6\n", 2, "Program finished",
                     "the point 4200 lies above the high limit 4150 of MTilt; the scan is not started"},
        DialogueCase{"scan downwards across the limit", "2\n3000 3000 0 -500 1\n6\n", 2, "Program finished",
                     "the point 0 lies below the low limit 200 of MShift; the scan is not started"},
        DialogueCase{"no points and the initial position beyond", "3\n40000 38000 37000 10 1\n6\n", 2,
                     "Program finished",
                     "the initial position 40000 lies above the high limit 39051 of MRotate; the scan is not started"},
        DialogueCase{"end of input at the air prompt", "5\n", 2, "switch compressed air off", ""}),
    [](const auto& info) {
        // Test names may not contain spaces, so each case's description becomes a name with
        // underscores.
        std::string name = info.param.what;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST_F(ScanTool, LostEndOfRunReportIsStoppedAfterTheCountingTimeAndMargin)
{
    // The monitor's LAM never answers Q: the run end is never reported.
    FilteringCamac lamless(camac, [](unsigned char a, unsigned char f, unsigned char n) {
        // The monitor station's LAM test, A 0 F 8, never gets Q, so the tool never learns that
        // counting ended.
        return n == sim::VirtualCrate::MONITOR_STATION && a == 0 && f == 8;
    });
    const auto start = platform::Pause::now();
    EXPECT_EQ(run("1\n2500 2500 2500 1 2\n6\n", &lamless), 0);
    // A 2 s count takes at least 12 s of virtual time before the tool gives up waiting and stops
    // the monitor.
    EXPECT_GE(platform::Pause::now() - start, 12s);
    EXPECT_NE(errors.find("ERROR: the monitor did not report the end of counting"), std::string::npos);
    ASSERT_EQ(rows().size(), 1u);
    // The counts are still read after the stop, so the single row holds a real count.
    EXPECT_GT(rows()[0][0], 0);
}

// On a dead crate, the first point's move and monitor set-up fail. The row carries -2 for counts
// and time and -1 for each position, the scan ends, default keeps its text, and no motor is left
// marked as moving.
TEST_F(ScanTool, DeadCrateLeavesDefaultAsItWasAndEndsTheScanAfterOnePoint)
{
    writeFile("default", DEFAULT_FILE);
    camac.setDead(true);
    EXPECT_EQ(run("1\n2500 2500 2520 10 1\n6\n"), MonochromatorScan::FAILED);
    EXPECT_NE(errors.find("ERROR: at motor move"), std::string::npos);
    EXPECT_NE(output.find("Error at monitor configuration"), std::string::npos);
    EXPECT_EQ(occurrences(errors, "the crate does not answer; the scan is ended\n"), 1u) << errors;
    EXPECT_EQ(readFile("default"), DEFAULT_FILE);
    const auto data = rows();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0], (std::vector<long>{-2, -2, -1, -1, -1, -1}));
    EXPECT_NE(output.find("Program finished\n"), std::string::npos);
    EXPECT_EQ(Positioner::Motor::MOVING_motor.load(), nullptr);
}

// The watch hook runs at the tool's pauses and kills the crate once the first row has made the
// data file exist. The second point gets the failure row, default keeps 2500 from the last good
// position, and the menu comes back once more before "6" ends the run.
TEST_F(ScanTool, CrateTakenAwayDuringAScanEndsItWithTheLastGoodPositionInDefault)
{
    writeFile("default", DEFAULT_FILE);
    watch = [this] {
        if (std::filesystem::exists("scan_1.dat"))
            camac.setDead(true);
    };
    EXPECT_EQ(run("1\n2500 2500 2560 10 1\n6\n"), MonochromatorScan::FAILED);
    const auto data = rows();
    ASSERT_EQ(data.size(), 2u) << "the first point measured, the second not, then the end";
    EXPECT_EQ(data[0][2], 2500);
    EXPECT_GT(data[0][0], 0);
    EXPECT_EQ(data[1][0], -2);
    EXPECT_EQ(data[1][1], -2);
    EXPECT_EQ(data[1][2], -1);
    EXPECT_EQ(occurrences(errors, "the scan is ended\n"), 1u) << errors;
    EXPECT_NE(readFile("default").find("\nMTilt 2500 1000 4150\n"), std::string::npos) << readFile("default");
    EXPECT_EQ(occurrences(output, "Which one would you like to move/leave the program?"), 2u);
}

TEST_F(ScanTool, FailedSetUpNeverRepeatsThePreviousCounts)
{
    // The second set-up of the monitor (its control register write) is refused.
    int setups = 0;
    // Counts F 17 writes at the monitor station and refuses only the second, the set-up for point
    // 2.
    FilteringCamac refusing(camac, [&](unsigned char, unsigned char f, unsigned char n) {
        return n == sim::VirtualCrate::MONITOR_STATION && f == 17 && ++setups == 2;
    });
    EXPECT_EQ(run("1\n2500 2500 2520 10 1\n6\n", &refusing), MonochromatorScan::FAILED);
    EXPECT_NE(output.find("Error at monitor configuration"), std::string::npos);
    const auto data = rows();
    ASSERT_EQ(data.size(), 3u);
    EXPECT_GT(data[0][0], 0);
    // The failed point's row carries the failure marker and its own position, 2510, rather than
    // the first point's counts.
    EXPECT_EQ(data[1][0], -2) << "the failure marker, not the first point's counts";
    EXPECT_EQ(data[1][1], -2);
    EXPECT_EQ(data[1][2], 2510);
    EXPECT_GT(data[2][0], 0);
    // The third point sets up and counts anew, so its count differs from the first.
    EXPECT_NE(data[2][0], data[0][0]);
}

// The second scan's time of -1 is refused, so its point counts for the 12 s still held in the
// module. The row records 12, and the count is comparable to the first.
TEST_F(ScanTool, RefusedPresetCountsForThePresetTheModuleHolds)
{
    // 12 s in the first scan; the second asks for a time the module refuses.
    EXPECT_EQ(run("1\n2500 2500 2500 1 12\n1\n2510 2510 2510 1 -1\n6\n"), MonochromatorScan::FAILED);
    EXPECT_NE(output.find("Error at setpreset of the monitor counter"), std::string::npos);
    EXPECT_EQ(errors.find("did not report the end of counting"), std::string::npos) << errors;
    const auto data = rows();
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[1][1], 12);
    EXPECT_GT(data[1][0], data[0][0] / 2);
}

// The directory "missing" does not exist, so each of the scan's two rows fails to write and is
// reported once.
TEST_F(ScanTool, UnwritableDataFileIsReportedOncePerRowAndFails)
{
    std::istringstream in("1\n2500 2500 2510 10 1\n6\n");
    std::ostringstream out;
    testing::internal::CaptureStderr();
    int status = 0;
    {
        MonochromatorScan scan(camac, "missing/x", in, out);
        status = scan.run();
    }
    errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, MonochromatorScan::FAILED);
    EXPECT_EQ(occurrences(errors, "the data file missing/x_1.dat was not written: No such file or directory\n"), 2u)
        << errors;
    EXPECT_NE(out.str().find("Program finished\n"), std::string::npos);
}

TEST_F(ScanTool, FirstRowThatIsWrittenBringsTheHead)
{
    // A directory stands in the data file's place while the first point counts and is
    // gone when the second counts: the first row is lost, the second starts the file.
    int counts = 0;
    bool wasCounting = false;
    // Pauses come from the tool's thread and the motor's watcher alike.
    std::mutex looking;
    watch = [&] {
        std::lock_guard<std::mutex> lock(looking);
        const bool counting = instrument.monitor().counting();
        // On each start of counting, and only for the first two, scan_1.dat is removed. The first
        // time a directory takes its place, so the first row fails. The second time the empty
        // directory is removed, so the second row creates the file with its head.
        if (counting && !wasCounting && ++counts <= 2) {
            std::filesystem::remove("scan_1.dat");
            if (counts == 1)
                std::filesystem::create_directory("scan_1.dat");
        }
        wasCounting = counting;
    };
    EXPECT_EQ(run("1\n2500 2500 2520 10 1\n6\n"), MonochromatorScan::FAILED);
    EXPECT_EQ(occurrences(errors, "the data file scan_1.dat was not written: Is a directory\n"), 1u) << errors;
    const std::string file = readFile("scan_1.dat");
    EXPECT_EQ(file.rfind("# KAVEL RAW datafile version 1 SINGLE\n", 0), 0u) << file;
    EXPECT_EQ(occurrences(file, "Monitor [Counts,Time-sec] MTilt [pulse] MShift [pulse] MRotate [pulse] "
                                "DArmRotate [pulse]  start_date(LOCAL) end_date(LOCAL)\n"),
              1u)
        << file;
    std::vector<long> tilt;
    for (const auto& row : rows())
        tilt.push_back(row[2]);
    EXPECT_EQ(tilt, (std::vector<long>{2510, 2520})) << "the lost row is not carried into the next";
}

// The estimate before a scan: hours, minutes below 60 and seconds below 60, each unit
// only from its size on. The "stop" file ends every scan after its first point.
TEST_F(ScanTool, DurationEstimateInHoursMinutesAndSeconds)
{
    const struct {
        const char* input;
        long points;
        int time;
        bool hours, minutes;
    } cases[] = {
        {"1\n2500 2500 2500 1 5\n6\n", 1, 5, false, false},
        {"1\n2500 2500 2600 1 1\n6\n", 101, 1, false, true},
        {"1\n2500 2500 3800 1 1\n6\n", 1301, 1, true, true},
        {"2\n3000 3000 6999 1 2\n6\n", 4000, 2, true, true},
    };
    // Hours and minutes are optional groups: m[2] and m[4] say whether each unit was printed, and
    // m[3], m[5] and m[6] hold the numbers.
    const std::regex said(R"(Scan of \w+: (\d+) points, estimated duration ((\d+) h )?((\d+) min )?(\d+) s\n)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // The stop file ends each scan after its first point, so even 4000 points take one count,
        // while the estimate still covers them all.
        writeFile("stop", "");
        EXPECT_EQ(run(c.input), 0);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(output, m, said)) << output;
        // Points count from start to end inclusive: 2500 to 2600 by 1 gives 101, and 3000 to 6999
        // gives 4000.
        EXPECT_EQ(std::stol(m[1]), c.points);
        EXPECT_EQ(m[2].matched, c.hours) << m[0];
        EXPECT_EQ(m[4].matched, c.minutes) << m[0];
        const long hours = m[3].matched ? std::stol(m[3]) : 0;
        const long minutes = m[5].matched ? std::stol(m[5]) : 0;
        const long seconds = std::stol(m[6]);
        EXPECT_LT(minutes, 60) << m[0];
        EXPECT_LT(seconds, 60) << m[0];
        // Every point counts its time and settles a second; moves and commands add less
        // than three seconds a point.
        const long total = 3600 * hours + 60 * minutes + seconds;
        EXPECT_GE(total, c.points * (c.time + 1)) << m[0];
        EXPECT_LE(total, c.points * (c.time + 4) + 10) << m[0];
    }
}

// After every point: its number, where the motor stands, the counts and the time the
// points still to come will take.
TEST_F(ScanTool, EveryPointEndsWithItsProgressLine)
{
    writeFile("default", DEFAULT_FILE);
    EXPECT_EQ(run("1\n2500 2500 2540 10 3\n6\n"), 0);
    // The minutes group is optional; m[6] is its number, and m[7] holds the seconds.
    const std::regex line(R"(point (\d+) of (\d+): MTilt (\d+), Monitor (\d+) counts, ((\d+) min )?(\d+) s left\n)");
    const auto data = rows();
    // 2500 to 2540 by 10 gives five points of 3 s each.
    ASSERT_EQ(data.size(), 5u);
    std::size_t k = 0;
    long before = 0;
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it, ++k) {
        const std::smatch& m = *it;
        ASSERT_LT(k, data.size()) << m[0];
        EXPECT_EQ(std::stoul(m[1]), k + 1) << m[0];
        EXPECT_EQ(std::stoul(m[2]), 5u) << m[0];
        EXPECT_EQ(std::stol(m[3]), data[k][2]) << m[0];
        EXPECT_EQ(std::stol(m[4]), data[k][0]) << m[0];
        const long left = (m[6].matched ? 60 * std::stol(m[6]) : 0) + std::stol(m[7]);
        // Each point to come counts 3 s and settles a second; its move and commands add
        // less than three seconds.
        const long toCome = static_cast<long>(4 - k);
        EXPECT_GE(left, toCome * 4) << m[0];
        EXPECT_LE(left, toCome * 7) << m[0];
        if (k > 0) {
            EXPECT_LT(left, before) << m[0];
        }
        before = left;
        // Right after the point's own final counts, before the next point begins.
        const auto at = static_cast<std::size_t>(m.position(0));
        const auto counted = output.rfind("Final counts: ", at);
        ASSERT_NE(counted, std::string::npos);
        // The progress line starts right after the line of the latest "Final counts: " before it.
        EXPECT_EQ(output.find('\n', counted) + 1, at) << m[0];
    }
    EXPECT_EQ(k, 5u) << output;
}

TEST_F(ScanTool, PointNotCountedSaysSoInItsProgressLine)
{
    // Every set-up of the monitor (its control register write) is refused.
    FilteringCamac refusing(camac, [](unsigned char, unsigned char f, unsigned char n) {
        // Every F 17 write at the monitor station is refused, so no point counts; the last point
        // still reports 0 s left.
        return n == sim::VirtualCrate::MONITOR_STATION && f == 17;
    });
    EXPECT_EQ(run("1\n2500 2500 2510 10 1\n6\n", &refusing), MonochromatorScan::FAILED);
    EXPECT_NE(output.find("point 1 of 2: MTilt 2500, Monitor not counted, "), std::string::npos) << output;
    EXPECT_NE(output.find("point 2 of 2: MTilt 2510, Monitor not counted, 0 s left\n"), std::string::npos) << output;
}

// A stop signal taken by the tool's own handlers at the moment the test chooses.
class SafeStop : public ScanTool {
protected:
    // Set once when the signal has been raised, so it fires a single time though the hook runs at
    // every pause.
    std::atomic<bool> sent{false};

    // The destructor returns SIGINT and SIGTERM to their default handling after the tool's
    // handlers were installed.
    SafeStop() { MonochromatorScan::installStopHandlers(); }
    ~SafeStop() override
    {
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
    }
    // The hook raises the signal at the first pause where the condition holds. The exchange makes
    // only one of the two threads raise it. From then on every pause waits via keepPace.
    void signalWhen(std::function<bool()> condition, int sig)
    {
        watch = [this, condition, sig] {
            if (!sent && condition() && !sent.exchange(true))
                std::raise(sig);
            if (sent)
                keepPace();
        };
    }
    // On virtual time every pause moves the one clock: while the stop is under way, the
    // watcher must not run the move on before the tool asked for the stop, nor the tool
    // wait out its bound before the watcher had its turn.
    void keepPace() const
    {
        using Positioner::Motor;
        // Bounded by five seconds of steady-clock time so a mismatched handshake cannot hang the
        // test.
        const auto limit = std::chrono::steady_clock::now() + 5s;
        const bool tool = pacing.onToolThread();
        // While a motor is moving, the watcher thread waits until the stop indicator is set, and
        // the tool thread waits while it stays set.
        while (Motor::MOVING_motor.load() != nullptr && Motor::stop_indicator.load() == tool &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
    }
    // The instrument after the tool ended: nothing moves any more.
    void expectStandingStill(const std::string& motor)
    {
        const auto stopped = instrument.position(motor);
        // Moving the instrument's clock 30 s on shows whether the motor is still being driven.
        instrument.advance(30s);
        EXPECT_EQ(instrument.position(motor), stopped) << motor << " runs on unattended";
    }
};

TEST_F(SafeStop, InterruptedMoveStopsTheMotorSwitchesOffAndRecordsWhereItStands)
{
    writeFile("default", DEFAULT_FILE);
    // DArmRotate rides on air; the signal comes in the middle of the move to the second point.
    signalWhen([this] { return instrument.position("DArmRotate") < 2950; }, SIGINT);
    // The tool returns 128 plus the signal's number when a stop signal ended it.
    EXPECT_EQ(run("4\n3000 3000 500 -2000 1\n6\n"), 128 + SIGINT);
    const auto stopped = instrument.position("DArmRotate");
    EXPECT_GT(stopped, 1000u);
    EXPECT_LT(stopped, 2950u);
    expectStandingStill("DArmRotate");
    EXPECT_EQ(instrument.outputs(), 0u) << "driver power and air";
    EXPECT_FALSE(instrument.airPressure());
    ASSERT_EQ(rows().size(), 1u) << "the point before the signal";
    EXPECT_EQ(rows()[0][5], 3000);
    EXPECT_NE(readFile("default").find("\nDArmRotate " + std::to_string(stopped) + " 0 4289 "), std::string::npos)
        << readFile("default");
    EXPECT_EQ(occurrences(errors,
                          "the scan was interrupted by SIGINT; DArmRotate stands at " + std::to_string(stopped) + "\n"),
              1u)
        << errors;
    // A stopped tool does not reach its normal ending.
    EXPECT_EQ(output.find("Program finished"), std::string::npos);
    EXPECT_EQ(Positioner::Motor::MOVING_motor.load(), nullptr);
}

// A closed terminal (SIGHUP) stops as safely as SIGTERM.
class SafeStopBySignal : public SafeStop, public ::testing::WithParamInterface<std::pair<int, const char*>> {
protected:
    // Returns SIGHUP to its default handling too, on top of the base's two.
    ~SafeStopBySignal() override { std::signal(SIGHUP, SIG_DFL); }
};

TEST_P(SafeStopBySignal, TerminationDuringACountStopsTheMonitorAndKeepsTheRowsBefore)
{
    const auto [sig, name] = GetParam();
    // The file exists only after the first row (2500) is written, so the signal comes during the
    // count of the second point, at 2510.
    signalWhen([this] { return std::filesystem::exists("scan_1.dat") && instrument.monitor().counting(); }, sig);
    EXPECT_EQ(run("1\n2500 2500 2540 10 5\n6\n"), 128 + sig);
    EXPECT_FALSE(instrument.monitor().counting());
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_NE(errors.find(std::string("the scan was interrupted by ") + name + "; MTilt stands at 2510\n"),
              std::string::npos)
        << errors;
}

INSTANTIATE_TEST_SUITE_P(Signals, SafeStopBySignal,
                         ::testing::Values(std::make_pair(SIGTERM, "SIGTERM"), std::make_pair(SIGHUP, "SIGHUP")),
                         [](const auto& info) { return std::string(info.param.second); });

// Output that raises a stop signal as the tool shows its menu prompt: the signal comes
// after the tool looked for one and before it reads the console.
class SignalAtThePrompt : public std::stringbuf {
public:
    // The atomic flag lets the test thread see from another thread that the prompt was shown and
    // the signal raised.
    explicit SignalAtThePrompt(int sig) : sig(sig) {}
    std::atomic<bool> sent{false};

protected:
    // Runs when the tool flushes its output; the signal is raised once the menu question has
    // reached the buffer.
    int sync() override
    {
        if (!sent && str().find("Which one would you like to move/leave the program?") != std::string::npos) {
            sent = true;
            std::raise(sig);
        }
        return 0;
    }

private:
    int sig;
};

// The console is a pseudo-terminal on standard input, so a blocking read would wait for real. The
// operator thread types "6" only if the tool is still running five seconds after the prompt, so a
// typed line shows the tool blocked on the read.
TEST_F(SafeStop, SignalJustBeforeTheConsoleReadEndsTheToolWithoutALine)
{
    // The tool reads its standard input, here a quiet terminal.
    Pty console;
    ASSERT_TRUE(console.ok());
    const int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    // Standard input is saved and replaced by the terminal's slave side, then restored after the
    // run.
    ASSERT_EQ(dup2(console.slave(), STDIN_FILENO), STDIN_FILENO);
    // Should the tool wait for a line after all, the operator types one, late.
    SignalAtThePrompt shown(SIGINT);
    std::atomic<bool> ended{false}, typed{false};
    std::thread operatorAtTheConsole([&] {
        // Waits for the prompt's signal for at most a minute, then gives the tool five more
        // seconds to end.
        auto limit = std::chrono::steady_clock::now() + 60s;
        while (!ended && !shown.sent && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(5ms);
        limit = std::chrono::steady_clock::now() + 5s;
        while (!ended && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(5ms);
        if (!ended) {
            typed = true;
            console.write({'6', '\n'});
        }
    });
    std::ostream out(&shown);
    testing::internal::CaptureStderr();
    int status = 0;
    {
        MonochromatorScan scan(camac, "scan", std::cin, out);
        status = scan.run();
    }
    errors = testing::internal::GetCapturedStderr();
    // Set before the join so the operator thread stops waiting without typing.
    ended = true;
    operatorAtTheConsole.join();
    dup2(saved, STDIN_FILENO);
    close(saved);
    // Both the C++ stream and the C stream may hold end-of-file or error states from the terminal,
    // so both are cleared for later tests.
    std::cin.clear();
    clearerr(stdin);

    EXPECT_EQ(status, 128 + SIGINT);
    EXPECT_FALSE(typed) << "the tool waited for a line";
    EXPECT_NE(errors.find("the scan was interrupted by SIGINT"), std::string::npos) << errors;
    EXPECT_EQ(shown.str().find("Program finished"), std::string::npos);
}

TEST_F(ScanTool, InstrumentThatIsNotRunningIsReportedAndTheToolEndsCleanly)
{
    testing::internal::CaptureStderr();
    // The port does not exist, so opening fails here and every later command has no line to use;
    // its opening error is captured apart from the run's.
    SerialCamac absent("kavel_no_such_port", 1, "", 0.5, 9600, 7, 'O', 2);
    const std::string openErrors = testing::internal::GetCapturedStderr();
    EXPECT_NE(openErrors.find("ERROR(Serial::Open): Error occured during the opening of the \"kavel_no_such_port\" "
                              "device."),
              std::string::npos);
    EXPECT_EQ(run("1\n2500 2500 2500 1 1\n6\n", &absent), MonochromatorScan::FAILED);
    EXPECT_NE(errors.find("ERROR(SerialCamac::communicate): Communication line is not available!"), std::string::npos);
    EXPECT_NE(errors.find("ERROR: at motor move"), std::string::npos);
    EXPECT_NE(output.find("Program finished\n"), std::string::npos);
    const auto data = rows();
    ASSERT_EQ(data.size(), 1u);
    // The failed first point still yields one row carrying the -2 marker, and the tool ends
    // through its normal finish.
    EXPECT_EQ(data[0][0], -2) << "the failed-read marker, not a count";
}

} // namespace
