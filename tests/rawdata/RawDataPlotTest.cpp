/*
 * Tests RawDataPlot's PNG output. A scan with and without a fitted peak, and a snapshot's spectra,
 * must each give a whole image of the set size, as read by a Python check script. A failed plot
 * must leave no file and state its cause. Gnuplot string quoting is tested on its own.
 */
#include "rawdata/RawDataPlot.h"

#include "rawdata/RawDataFile.h"
#include "tests/rawdata/ExternalTools.h"
#include "tests/rawdata/RawDataFiles.h"
#include "tests/support/GaussianScan.h"

namespace {

class RawDataPlotTest : public RawDataFiles {
protected:
    // The image's size as an independent reader finds it; empty when it is no whole PNG.
    static std::string imageSize(const std::string& path)
    {
        int status = 0;
        std::string size = external::run({external::python(), external::script("png_check.py"), path}, status);
        // Output from a failed check is dropped, so a broken image compares as the empty string.
        return status == 0 ? size : std::string();
    }
};

TEST_F(RawDataPlotTest, ScanAndSnapshotMakeWholeImagesOfTheRequestedSize)
{
    GaussianScan{}.write("rock");
    std::filesystem::copy_file(std::filesystem::path(KAVEL_SOURCE_DIR) / "tests/rawdata/golden/psd_1_1_1.dat",
                               "psd_1_1_1.dat");
    RawDataFile scan, snapshot;
    std::string cause;
    ASSERT_TRUE(scan.load("rock_1.dat", cause)) << cause;
    ASSERT_TRUE(snapshot.load("psd_1_1_1.dat", cause)) << cause;
    ScanSeries series;
    ASSERT_TRUE(series.select(scan.model, "", "", cause)) << cause;
    ScanPeak peak;
    ASSERT_TRUE(peak.analyse(series.positions, series.counts, cause)) << cause;

    RawDataPlot plot;
    // Quotes and a backslash in the title exercise quoting inside the gnuplot command.
    plot.title = "rock \"quoted\" \\ title";
    plot.width = 640;
    plot.height = 400;
    ASSERT_TRUE(plot.scan(series, &peak, "", "scan.png", cause)) << cause;
    EXPECT_EQ(imageSize("scan.png"), "640 400\n");
    ASSERT_TRUE(plot.scan(series, nullptr, "no peak: reason", "nofit.png", cause)) << cause;
    EXPECT_EQ(imageSize("nofit.png"), "640 400\n");
    plot.width = 1024;
    plot.height = 768;
    ASSERT_TRUE(plot.spectra(snapshot.model, "psd.png", cause)) << cause;
    EXPECT_EQ(imageSize("psd.png"), "1024 768\n");
    // No temporary or extra file may remain beside the three images and the two inputs.
    EXPECT_EQ(files(), (std::vector<std::string>{"nofit.png", "psd.png", "psd_1_1_1.dat", "rock_1.dat", "scan.png"}));
}

TEST_F(RawDataPlotTest, FailedPlotLeavesNoImageAndSaysWhy)
{
    GaussianScan{}.write("rock");
    RawDataFile scan;
    std::string cause;
    ASSERT_TRUE(scan.load("rock_1.dat", cause)) << cause;
    ScanSeries series;
    ASSERT_TRUE(series.select(scan.model, "", "", cause)) << cause;
    RawDataPlot plot;
    EXPECT_FALSE(plot.scan(series, nullptr, "", "missing/scan.png", cause));
    EXPECT_EQ(cause.rfind("gnuplot failed to plot missing/scan.png", 0), 0u) << cause;
    // A snapshot without a whole spectrum has nothing to draw.
    EXPECT_FALSE(plot.spectra(scan.model, "none.png", cause));
    EXPECT_EQ(cause, "holds no complete spectrum");
    EXPECT_EQ(files(), std::vector<std::string>{"rock_1.dat"});
}

TEST(RawDataPlotQuoting, TextBecomesOneGnuplotString)
{
    // Quotes and backslashes are escaped, a newline becomes \n, and the control byte \x01 is
    // dropped.
    EXPECT_EQ(RawDataPlot::quoted("a \"b\" \\c\nd\x01"), "\"a \\\"b\\\" \\\\c\\nd\"");
}

} // namespace
