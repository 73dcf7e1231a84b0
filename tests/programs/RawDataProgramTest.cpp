// kavel_rawdata as a user runs it: its commands on files the writer made, its messages and
// exit statuses.
#include "tests/support/GaussianScan.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace {

using namespace std::chrono_literals;

const std::string PROGRAM = std::string(KAVEL_BIN_DIR) + "/kavel_rawdata";
const std::string GOLDEN = std::string(KAVEL_SOURCE_DIR) + "/tests/rawdata/golden/";

class RawDataProgram : public ::testing::Test {
protected:
    struct Result {
        int status;
        std::string out, err;
    };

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
        const auto previous = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        shape.write(sample);
        std::filesystem::current_path(previous);
        return sample + "_1.dat";
    }

    std::string pngSize(const std::string& name)
    {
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
    };
    for (const auto& [args, message] : cases) {
        const Result result = run(args);
        EXPECT_EQ(result.status, 2) << message;
        EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1), message);
        EXPECT_EQ(result.out, "");
    }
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
    ASSERT_EQ(std::sscanf(result.out.c_str() + fit,
                          "fit: centre %lf +/- %lf, FWHM %lf +/- %lf, height %lf +/- %lf, background %lf +/- %lf, "
                          "chi2/dof %lf\n",
                          &c, &ce, &w, &we, &h, &he, &b, &be, &chi2),
              9)
        << result.out;
    EXPECT_NEAR(c, shape.centre, 4 * ce);
    EXPECT_NEAR(w, shape.sigma * 2 * std::sqrt(2 * std::log(2.0)), 4 * we);
    EXPECT_NEAR(h, shape.height, 4 * he);
    EXPECT_NEAR(b, shape.background, 4 * be);
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
}

TEST_F(RawDataProgram, NoPeakNoNumbers)
{
    const std::pair<GaussianScan, const char*> cases[] = {
        {{.points = 1}, "holds a single point: no scan"},
        {{.height = 0, .seed = 0}, "no peak stands out of the counting noise (counts 200 to 200)"},
        {{.centre = 37650}, "the peak is cut by the low end of the scan"},
        {{.points = 4}, "4 points: a peak needs at least 5"},
    };
    int sample = 0;
    for (const auto& [shape, cause] : cases) {
        const std::string file = scan("s" + std::to_string(sample++), shape);
        const Result result = run({"peak", file});
        EXPECT_EQ(result.status, 1) << cause;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("ERROR (kavel_rawdata peak): " + file + ": " + cause, 0), 0u) << result.err;
    }
}

TEST_F(RawDataProgram, UnreadableFilesNameTheFileAndTheCause)
{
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
        EXPECT_EQ(result.err, message);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("m.png")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("n.nxs")));
}

TEST_F(RawDataProgram, SummaryOfAScan)
{
    const Result result = run({"summary", scan("rock", {})});
    ASSERT_EQ(result.status, 0) << result.err;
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
    Result result = run({"plot", file, "-o", "rock.png", "--size", "500x300"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(pngSize("rock.png"), "500 300\n");
    result = run({"plot", GOLDEN + "psd_1_1_1.dat", "-o", "psd.png"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(pngSize("psd.png"), "800 500\n");
    // A scan without a peak is still drawn, and the user told why there is no fit.
    result = run({"plot", flat, "-o", "flat.png"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "WARNING (kavel_rawdata plot): flat_1.dat: plotted without a fit: no peak: no peak stands "
                          "out of the counting noise (counts 200 to 200)\n");
    EXPECT_EQ(pngSize("flat.png"), "800 500\n");

    result = run({"nexus", file, GOLDEN + "psd_1_1_1.dat", "-o", "both.nxs"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dir.file("both.nxs")).substr(0, 8), "\x89HDF\r\n\x1a\n");
}

} // namespace
