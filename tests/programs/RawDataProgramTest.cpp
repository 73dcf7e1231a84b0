// kavel_rawdata as a user runs it: its commands on files the writer made, its messages and
// exit statuses.
#include "rawdata/KAVELRawData.h"
#include "rawdata/PeakFigures.h"
#include "tests/support/GaussianScan.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tools/PeakSummary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace {

using namespace std::chrono_literals;

// KAVEL_BIN_DIR and KAVEL_SOURCE_DIR come from the build; GOLDEN holds stored raw files, and its
// psd_1_1_1.dat, a BULK snapshot, serves below both as a file peak refuses and as one plot and
// nexus accept.
const std::string PROGRAM = std::string(KAVEL_BIN_DIR) + "/kavel_rawdata";
const std::string GOLDEN = std::string(KAVEL_SOURCE_DIR) + "/tests/rawdata/golden/";

// Each test gets its own TempDir, and every run and helper works inside it, so the file names in
// the cases are relative to that directory.
class RawDataProgram : public ::testing::Test {
protected:
    struct Result {
        int status;
        std::string out, err;
    };

    // args comes by value so the program path can be put in front; a run still going after 60 s
    // gives status -1, which no test expects, with the reason in err.
    Result run(std::vector<std::string> args)
    {
        args.insert(args.begin(), PROGRAM);
        Process process(args, dir.path().string());
        if (!process.wait(60s))
            return {-1, "", "did not end"};
        return {process.exitStatus(), process.out(), process.err()};
    }

    // Writes a scan into the working directory; returns its file name.
    std::string scan(const std::string& sample, GaussianScan shape)
    {
        // GaussianScan::write writes into the current directory, so the process directory is
        // switched to dir and back; a second scan of one sample goes into that same file as
        // another run, as RunPicksOneRunOfTheFileTheLastByDefault relies on.
        const auto previous = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        shape.write(sample);
        std::filesystem::current_path(previous);
        return sample + "_1.dat";
    }

    std::string pngSize(const std::string& name)
    {
        // Prefers /usr/bin/python3 and otherwise takes python3 from PATH; the check prints the
        // size as WIDTH HEIGHT, and a failure yields text starting "not a whole PNG", which never
        // equals an expected size and so shows its cause in the failed check.
        const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        Process check({python, std::string(KAVEL_SOURCE_DIR) + "/tests/rawdata/png_check.py", name},
                      dir.path().string());
        if (!check.wait(30s) || check.exitStatus() != 0)
            return "not a whole PNG: " + check.err();
        return check.out();
    }

    TempDir dir;
};

TEST_F(RawDataProgram, HelpForTheProgramAndEachCommand)
{
    const Result all = run({"--help"});
    EXPECT_EQ(all.status, 0);
    // Top-level help must start with the general usage line, and each command's help with its own
    // usage line, with nothing on stderr.
    EXPECT_EQ(all.out.rfind("usage: kavel_rawdata COMMAND FILE [options]\n", 0), 0u);
    for (const char* command : {"summary", "peak", "plot", "nexus"}) {
        const Result help = run({command, "--help"});
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_EQ(help.out.rfind(std::string("usage: kavel_rawdata ") + command, 0), 0u) << help.out;
        EXPECT_EQ(help.err, "");
    }
}

TEST_F(RawDataProgram, WrongUsageIsRefusedWithStatusTwo)
{
    const std::string file = scan("rock", {});
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{}, "ERROR (kavel_rawdata ): no command\n"},
        {{"fit", file}, "ERROR (kavel_rawdata ): unknown command fit\n"},
        {{"peak"}, "ERROR (kavel_rawdata peak): no file named\n"},
        {{"peak", file, file}, "ERROR (kavel_rawdata peak): one file at a time\n"},
        {{"peak", file, "--x"}, "ERROR (kavel_rawdata peak): --x needs a value\n"},
        {{"peak", file, "-o", "x.png"}, "ERROR (kavel_rawdata peak): unknown option -o\n"},
        {{"summary", file, "--counter", "Monitor"}, "ERROR (kavel_rawdata summary): unknown option --counter\n"},
        {{"plot", file}, "ERROR (kavel_rawdata plot): no output file: name it with -o\n"},
        {{"plot", file, "-o", "a.png", "--size", "800"},
         "ERROR (kavel_rawdata plot): --size wants WIDTHxHEIGHT in pixels, 16 to 10000 each, not 800\n"},
        {{"nexus", file}, "ERROR (kavel_rawdata nexus): no output file: name it with -o\n"},
        {{"peak", file, "--run", "0"}, "ERROR (kavel_rawdata peak): --run wants a run number from 1, not 0\n"},
        {{"nexus", file, "-o", "n.nxs", "--run", "2x"},
         "ERROR (kavel_rawdata nexus): --run wants a run number from 1, not 2x\n"},
        {{"summary", file, "--run", "1"}, "ERROR (kavel_rawdata summary): unknown option --run\n"},
    };
    for (const auto& [args, message] : cases) {
        const Result result = run(args);
        EXPECT_EQ(result.status, 2) << message;
        // Only stderr's first line is compared; if stderr had no newline, find gives npos, npos +
        // 1 wraps to 0 and the empty substring fails the match.
        EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1), message);
        EXPECT_EQ(result.out, "");
    }
    // The directory must still hold just the one scan: no refused command may leave an output
    // file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(RawDataProgram, PeakLineCarriesTheFitOfAKnownGaussian)
{
    const GaussianScan shape{.centre = 38231.5, .sigma = 120, .height = 20000, .background = 350, .seed = 5};
    const Result result = run({"peak", scan("rock", shape)});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.out.rfind("peak MRotate Monitor: maximum ", 0), 0u) << result.out;
    const auto fit = result.out.find("fit: ");
    ASSERT_NE(fit, std::string::npos);
    double c, ce, w, we, h, he, b, be, chi2;
    // All nine figures must parse, which pins the fit line's wording exactly.
    ASSERT_EQ(std::sscanf(result.out.c_str() + fit,
                          "fit: centre %lf +/- %lf, FWHM %lf +/- %lf, height %lf +/- %lf, background %lf +/- %lf, "
                          "chi2/dof %lf\n",
                          &c, &ce, &w, &we, &h, &he, &b, &be, &chi2),
              9)
        << result.out;
    // Each fitted figure must lie within four of its own reported errors of the true value.
    EXPECT_NEAR(c, shape.centre, 4 * ce);
    // FWHM is sigma times 2√(2 ln 2), about 2.3548, so sigma 120 should give about 282.6.
    EXPECT_NEAR(w, shape.sigma * 2 * std::sqrt(2 * std::log(2.0)), 4 * we);
    EXPECT_NEAR(h, shape.height, 4 * he);
    EXPECT_NEAR(b, shape.background, 4 * be);
    // peak prints exactly one line.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
}

// Before, the two tools printed different centres of mass for one scan (one over the raw
// counts, one above the lowest count) and two FWHMs without saying which was which.
TEST_F(RawDataProgram, ThePeakLineAndTheScanToolsSummaryAgreeOnOneScan)
{
    // Off the peak, so that a background left in would move the centre of mass.
    const GaussianScan shape{.from = 37900, .seed = 3};
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const std::vector<long> counts = shape.write("rock");
    std::filesystem::current_path(previous);
    // write returns one count per point; with positions from + step·i these rebuild the points the
    // file holds, for the scan tool's PeakSummary.
    ASSERT_EQ(counts.size(), static_cast<std::size_t>(shape.points));
    std::vector<PeakSummary::Point> points;
    for (int i = 0; i < shape.points; ++i)
        points.push_back({shape.from + shape.step * i, counts[static_cast<std::size_t>(i)]});
    const std::string summary = PeakSummary(points).describe(false, 0, 0);

    const Result result = run({"peak", "rock_1.dat"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The figure after each label, as both print it.
    const auto figure = [](const std::string& line, const std::string& label) {
        // For label X in "a, X 12.5, b", at points to the comma, from = at + 1 + 3 skips comma,
        // space, label and space, and the figure runs to the next space, comma or semicolon,
        // giving 12.5; a missing label yields a message instead.
        const auto at = line.find(", " + label + " ");
        if (at == std::string::npos)
            return "no \"" + label + "\" in " + line;
        const auto from = at + label.size() + 3;
        return line.substr(from, line.find_first_of(" ,;", from) - from);
    };
    for (const char* label : {PeakFigures::CENTRE_LABEL, PeakFigures::WIDTH_LABEL}) {
        const std::string tool = figure(summary, label), peak = figure(result.out, label);
        EXPECT_EQ(tool, peak) << summary << "\n" << result.out;
        // Two missing labels would give equal messages, so the peak figure must also not be such a
        // message.
        EXPECT_EQ(peak.find("no "), std::string::npos) << peak;
    }
    double centre = 0;
    ASSERT_EQ(std::sscanf(figure(result.out, PeakFigures::CENTRE_LABEL).c_str(), "%lf", &centre), 1);
    // The shared centre of mass must also lie within 10 of the true centre, although the scan
    // starts off the peak.
    EXPECT_NEAR(centre, shape.centre, 10);
}

TEST_F(RawDataProgram, NoPeakNoNumbers)
{
    const std::pair<GaussianScan, const char*> cases[] = {
        {{.points = 1}, "holds a single point: no scan"},
        {{.height = 0, .seed = 0}, "no peak stands out of the counting noise (counts 200 to 200)"},
        {{.centre = 37650}, "the peak is cut by the low end of the scan"},
        {{.points = 4}, "4 points: a peak needs at least 5"},
    };
    // Distinct sample names give each case its own file; one shared name would add each scan as a
    // further run of a single file.
    int sample = 0;
    for (const auto& [shape, cause] : cases) {
        const std::string file = scan("s" + std::to_string(sample++), shape);
        const Result result = run({"peak", file});
        // Each case must end with status 1, print nothing on stdout and start stderr with the file
        // name and the stated cause.
        EXPECT_EQ(result.status, 1) << cause;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("ERROR (kavel_rawdata peak): " + file + ": " + cause, 0), 0u) << result.err;
    }
}

TEST_F(RawDataProgram, UnreadableFilesNameTheFileAndTheCause)
{
    // A file that exists but is not raw data, beside names that do not exist at all.
    writeFile(dir.file("notes.txt"), "not raw data\n");
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"summary", "missing.dat"}, "ERROR (kavel_rawdata summary): missing.dat: No such file or directory\n"},
        {{"peak", "notes.txt"}, "ERROR (kavel_rawdata peak): notes.txt: is not a KAVEL raw data file\n"},
        {{"plot", "missing.dat", "-o", "m.png"},
         "ERROR (kavel_rawdata plot): missing.dat: No such file or directory\n"},
        {{"nexus", "notes.txt", "-o", "n.nxs"},
         "ERROR (kavel_rawdata nexus): notes.txt: is not a KAVEL raw data file\n"},
        {{"peak", GOLDEN + "psd_1_1_1.dat"},
         "ERROR (kavel_rawdata peak): " + GOLDEN + "psd_1_1_1.dat: is a BULK snapshot: a spectrum, not a scan\n"},
    };
    for (const auto& [args, message] : cases) {
        const Result result = run(args);
        EXPECT_EQ(result.status, 1) << message;
        // Here the whole of stderr must equal the message, and status 1 sets these file failures
        // apart from the status 2 of wrong usage.
        EXPECT_EQ(result.err, message);
    }
    // Failed plot and nexus runs must create no output file.
    EXPECT_FALSE(std::filesystem::exists(dir.file("m.png")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("n.nxs")));
}

TEST_F(RawDataProgram, SummaryOfAScan)
{
    const Result result = run({"summary", scan("rock", {})});
    ASSERT_EQ(result.status, 0) << result.err;
    // A default GaussianScan gives 23 rows from 37700 to 38800, so (38800 − 37700) / 22 = 50
    // pulses apart, with MTilt standing at 2500.
    for (const char* line :
         {"file: rock_1.dat (SINGLE)\n", "sample: rock\n", "  MS collimator: 40 min\n", "  S holder: Al can\n",
          "run: 1, 23 items or snapshots, one per row\n", "  Monitor: 2 channels (Counts, Time-sec), 23 rows\n",
          "  MRotate: from 37700 to 38800, between 37700 and 38800, 23 positions\n", "  MTilt: at 2500, 23 positions\n",
          "standing motors: none\n", "rows: 23\n"})
        EXPECT_NE(result.out.find(line), std::string::npos) << line << result.out;
    EXPECT_NE(result.out.find("first: 2026-06-09T"), std::string::npos);
}

TEST_F(RawDataProgram, PlotsAndExport)
{
    const std::string file = scan("rock", {});
    const std::string flat = scan("flat", {.height = 0, .seed = 0});
    // --size WIDTHxHEIGHT sets the PNG size; without it the image is 800 by 500, as the golden
    // snapshot and the flat scan show.
    Result result = run({"plot", file, "-o", "rock.png", "--size", "500x300"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(pngSize("rock.png"), "500 300\n");
    result = run({"plot", GOLDEN + "psd_1_1_1.dat", "-o", "psd.png"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(pngSize("psd.png"), "800 500\n");
    // A scan without a peak is still drawn, and the user told why there is no fit.
    result = run({"plot", flat, "-o", "flat.png"});
    ASSERT_EQ(result.status, 0) << result.err;
    // A flat scan still exits 0, with exactly one warning that says why no fit was drawn.
    EXPECT_EQ(result.err, "WARNING (kavel_rawdata plot): flat_1.dat: plotted without a fit: no peak: no peak stands "
                          "out of the counting noise (counts 200 to 200)\n");
    EXPECT_EQ(pngSize("flat.png"), "800 500\n");

    // nexus takes several inputs, here a scan and a snapshot, into one output; only the file's
    // leading 8-byte signature is checked.
    result = run({"nexus", file, GOLDEN + "psd_1_1_1.dat", "-o", "both.nxs"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dir.file("both.nxs")).substr(0, 8), "\x89HDF\r\n\x1a\n");
}

// Rows 12 to 34; the third row's MRotate damaged, and a last line cut short.
TEST_F(RawDataProgram, LinesThatCannotBeReadEndTheCommandUnlessSkipped)
{
    const std::string file = scan("rock", {});
    std::string text = readFile(dir.file(file));
    text.replace(text.find(" 37800 "), 7, " 378x0 ");
    writeFile(dir.file(file), text + "5123 1 2500");
    const std::vector<std::string> commands[] = {
        {"summary", file}, {"peak", file}, {"plot", file, "-o", "p.png"}, {"nexus", file, "-o", "n.nxs"}};
    for (const auto& args : commands) {
        const std::string prefix = "(kavel_rawdata " + args.front() + "): ";
        SCOPED_TRACE(args.front());
        Result result = run(args);
        // Without --skip-bad every command fails with status 1 and nothing on stdout, reporting
        // each bad line and then a total.
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "ERROR " + prefix + "rock_1.dat:14: MRotate: \"378x0\" is not a position in pulses\n" +
                                  "ERROR " + prefix +
                                  "rock_1.dat:35: no line end: the line may be cut short or still being written\n" +
                                  "ERROR " + prefix +
                                  "rock_1.dat: 2 lines cannot be read; --skip-bad leaves such lines out and goes on\n");
        const auto output = std::find(args.begin(), args.end(), "-o");
        if (output != args.end()) {
            // output[1] is the name after -o; the failing run must not leave that file behind.
            EXPECT_FALSE(std::filesystem::exists(dir.file(output[1])));
        }

        auto skipping = args;
        skipping.push_back("--skip-bad");
        result = run(skipping);
        EXPECT_EQ(result.status, 0) << result.err;
        // With --skip-bad the command succeeds; stderr is compared only up to the line holding ":
        // 2 lines", so any later messages of a command do not matter.
        EXPECT_EQ(result.err.substr(0, result.err.find('\n', result.err.find(": 2 lines")) + 1),
                  "WARNING " + prefix + "rock_1.dat:14: left out: MRotate: \"378x0\" is not a position in pulses\n" +
                      "WARNING " + prefix +
                      "rock_1.dat:35: left out: no line end: the line may be cut short or still being written\n" +
                      "WARNING " + prefix + "rock_1.dat: 2 lines left out\n");
    }
    // The 23 original rows plus the appended line make 24, and leaving out 2 leaves the 22 rows
    // named here, with both line numbers listed.
    const Result summary = run({"summary", file, "--skip-bad"});
    for (const char* line : {"  Monitor: 2 channels (Counts, Time-sec), 22 rows\n",
                             "  MRotate: from 37700 to 38800, between 37700 and 38800, 22 positions\n",
                             "rows: 22\nleft out: 2 lines (14, 35)\n"})
        EXPECT_NE(summary.out.find(line), std::string::npos) << line << summary.out;
    // p.png and n.nxs come from the --skip-bad runs in the loop, which must have written whole
    // files.
    EXPECT_EQ(pngSize("p.png"), "800 500\n");
    EXPECT_EQ(readFile(dir.file("n.nxs")).substr(1, 3), "HDF");
}

TEST_F(RawDataProgram, RunPicksOneRunOfTheFileTheLastByDefault)
{
    scan("rock", {.centre = 38000, .seed = 0});
    // Both scans of sample rock go into rock_1.dat, as run 1 centred at 38000 and run 2 at 38500.
    const std::string file = scan("rock", {.centre = 38500, .seed = 0});
    // centre runs peak on the file with extra arguments and reads the fit centre; a missing or
    // unreadable fit records a failure and yields 0.
    const auto centre = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"peak", file});
        const Result result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        double value = 0;
        const auto fit = result.out.find("fit: centre ");
        if (fit == std::string::npos || std::sscanf(result.out.c_str() + fit, "fit: centre %lf", &value) != 1)
            ADD_FAILURE() << result.out;
        return value;
    };
    // With no --run the last run, centred at 38500, is the one fitted.
    EXPECT_NEAR(centre({}), 38500, 1);
    EXPECT_NEAR(centre({"--run", "2"}), 38500, 1);
    EXPECT_NEAR(centre({"--run", "1"}), 38000, 1);

    // Asking for run 3 of a file with 2 runs is a file error with status 1, not a usage error.
    Result result = run({"peak", file, "--run", "3"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ERROR (kavel_rawdata peak): rock_1.dat: has 2 runs: no run 3\n");
    result = run({"summary", file});
    ASSERT_EQ(result.status, 0) << result.err;
    // The summary gives each run its own range of 34 lines, 1 to 34 and 35 to 68.
    for (const char* line : {"file: rock_1.dat, 2 runs, each with its own head\n",
                             "run 1 of 2, lines 1 to 34 (SINGLE):\n", "run 2 of 2, lines 35 to 68 (SINGLE):\n"})
        EXPECT_NE(result.out.find(line), std::string::npos) << line << result.out;
    result = run({"plot", file, "--run", "1", "-o", "first.png"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(pngSize("first.png"), "800 500\n");
    result = run({"nexus", file, "-o", "all.nxs"});
    EXPECT_EQ(result.status, 0) << result.err;
    result = run({"nexus", file, "--run", "2", "-o", "second.nxs"});
    EXPECT_EQ(result.status, 0) << result.err;
    // The group check runs only where h5dump is installed; h5dump -n lists the file's objects, and
    // each exported run is a group named after file and run.
    if (std::filesystem::exists("/usr/bin/h5dump")) {
        const auto groups = [&](const std::string& name) {
            Process dump({"/usr/bin/h5dump", "-n", name}, dir.path().string());
            EXPECT_TRUE(dump.wait(30s));
            return dump.out();
        };
        const std::string all = groups("all.nxs"), second = groups("second.nxs");
        EXPECT_NE(all.find(" group      /rock_1_run1\n"), std::string::npos) << all;
        EXPECT_NE(all.find(" group      /rock_1_run2\n"), std::string::npos) << all;
        // --run 2 must export the second run only.
        EXPECT_EQ(second.find("/rock_1_run1"), std::string::npos) << second;
        EXPECT_NE(second.find(" group      /rock_1_run2\n"), std::string::npos) << second;
    }
}

TEST_F(RawDataProgram, GridIsDrawnAsAHeatMapAndPeaksComePerMonitor)
{
    const auto previous = std::filesystem::current_path();
    // The model writes grid_1.dat into the current directory, so the process directory is switched
    // to dir while the rows are written.
    std::filesystem::current_path(dir.path());
    KAVELRawData model;
    model.comments = {"grid", "", "", "", "", "", ""};
    model.addCounterHead("Detector", 1, 0, {"Counts"});
    model.addCounterHead("Monitor", 2, 0, {"Counts", "Time-sec"});
    int row = 0;
    // 9 MTilt values (2300 to 2700 in steps of 50) times 2 MShift values (2990 and 3010) give 18
    // rows; the inner loop advances row, so it counts across both loops.
    for (int tilt = 2300; tilt <= 2700; tilt += 50)
        for (int shift = 2990; shift <= 3010; shift += 20, ++row) {
            // A peak at 2500 in MTilt under a flux that drifts with the rows.
            const long monitor = 1000 + 200 * row;
            const double z = (tilt - 2500) / 100.0;
            // For row 8, MTilt 2500 and MShift 2990: monitor 1000 + 200·8 = 2600, z = 0 and
            // detector round(0.5 · 2600) = 1300; the detector/monitor ratio depends only on MTilt,
            // up to rounding, while raw detector counts grow with the row.
            const long detector = std::lround((0.1 + 0.4 * std::exp(-0.5 * z * z)) * static_cast<double>(monitor));
            model.addCounts("Detector", {detector}, nullptr);
            model.addCounts("Monitor", {monitor, 1}, nullptr);
            model.addMotor("MTilt", tilt, false, nullptr);
            model.addMotor("MShift", shift, false, nullptr);
            model.start_times.push_back(1781006400L + 2 * row);
            model.end_times.push_back(1781006401L + 2 * row);
            // The first row starts the file with WriteNewSample and each later row is added with
            // WriteNewItem; every write must succeed.
            ASSERT_TRUE(row == 0 ? model.WriteNewSample("grid", true, 1) : model.WriteNewItem(true));
        }
    std::filesystem::current_path(previous);
    // With two motors moving and no --x, plot still succeeds, while peak in the same case is
    // refused below.
    Result result = run({"plot", "grid_1.dat", "-o", "grid.png", "--per-monitor"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(pngSize("grid.png"), "800 500\n");
    // Naming one motor draws the scan against it, as before.
    result = run({"plot", "grid_1.dat", "-o", "tilt.png", "--x", "MTilt"});
    EXPECT_EQ(result.status, 0) << result.err;
    result = run({"peak", "grid_1.dat", "--x", "MTilt", "--per-monitor"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.rfind("peak MTilt Detector: maximum ", 0), 0u) << result.out;
    // Divided by the drifting monitor the rows at one MTilt agree, and the centre is 2500.
    double centre = 0;
    const auto fit = result.out.find("fit: centre ");
    ASSERT_NE(fit, std::string::npos) << result.out;
    ASSERT_EQ(std::sscanf(result.out.c_str() + fit, "fit: centre %lf", &centre), 1) << result.out;
    // Divided by the monitor, the fit centre must lie within 2 of 2500.
    EXPECT_NEAR(centre, 2500, 2) << result.out;
    result = run({"peak", "grid_1.dat", "--x", "MTilt"});
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(std::sscanf(result.out.c_str() + result.out.find("fit: centre "), "fit: centre %lf", &centre), 1);
    // Raw counts grow with the row and so with MTilt, which pulls the fit without the division
    // more than 5 away from 2500.
    EXPECT_GT(std::abs(centre - 2500), 5) << "without the division the drift moves the centre: " << result.out;
    result = run({"peak", "grid_1.dat", "--per-monitor"});
    // Without --x, peak over a grid where two motors move is refused with status 1, and the
    // message names the motors.
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("motors MTilt, MShift all move: name one with --x"), std::string::npos) << result.err;
}

} // namespace
