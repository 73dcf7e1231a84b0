// Grids of two motors, their heat map, and counts divided by the monitor's.
#include "rawdata/GridSeries.h"

#include "rawdata/RawDataFile.h"
#include "rawdata/RawDataPlot.h"
#include "rawdata/ScanSeries.h"
#include "tests/rawdata/ExternalTools.h"
#include "tests/rawdata/RawDataFiles.h"

namespace {

// One grid row: the MTilt and MShift positions, the detector's count and the monitor's count.
struct Row {
    int tilt;
    int shift;
    long detector;
    long monitor;
};

// A SINGLE file with a detector and a monitor, MTilt and MShift scanning, MRotate standing by.
KAVELRawData written(const std::vector<Row>& rows)
{
    // Seven comment lines are filled in, only the first of them non-empty.
    KAVELRawData model;
    model.comments = {"grid", "", "", "", "", "", ""};
    model.addCounterHead("Detector", 1, 0, {"Counts"});
    model.addCounterHead("Monitor", 2, 0, {"Counts", "Time-sec"});
    for (std::size_t i = 0; i < rows.size(); ++i) {
        model.addCounts("Detector", {rows[i].detector}, nullptr);
        model.addCounts("Monitor", {rows[i].monitor, 1}, nullptr);
        model.addMotor("MTilt", rows[i].tilt, false, nullptr);
        model.addMotor("MShift", rows[i].shift, false, nullptr);
        // MRotate never changes position, so it does not count as a moving motor: the "one motor
        // moves" case reports 1 even though three motors are written.
        model.addMotor("MRotate", 38000, false, nullptr);
        // Rows start 2 s apart and each lasts 1 s.
        model.start_times.push_back(1781006400L + 2 * static_cast<long>(i));
        model.end_times.push_back(1781006401L + 2 * static_cast<long>(i));
        // The first row creates the sample file and each later row is appended to it. The model is
        // then loaded back from grid_1.dat, so the tests see what survives writing and reading.
        EXPECT_TRUE(i == 0 ? model.WriteNewSample("grid", true, 1) : model.WriteNewItem(true));
    }
    RawDataFile file;
    std::string cause;
    EXPECT_TRUE(file.load("grid_1.dat", cause)) << cause;
    return file.model;
}

class GridSeriesTest : public RawDataFiles {};

TEST_F(GridSeriesTest, FullGridIsTakenWithTheFirstMotorAsX)
{
    const auto model = written({{2500, 3000, 10, 100},
                                {2500, 3010, 20, 100},
                                {2600, 3000, 30, 100},
                                {2600, 3010, 40, 100},
                                {2700, 3000, 50, 100},
                                {2700, 3010, 60, 100}});
    GridSeries grid;
    std::string cause;
    // The empty name leaves the choice to select, which takes the first moving motor as x, the
    // second as y, and Detector as counter.
    ASSERT_TRUE(grid.select(model, "", cause)) << cause;
    EXPECT_EQ(grid.xMotor, "MTilt");
    EXPECT_EQ(grid.yMotor, "MShift");
    EXPECT_EQ(grid.counter, "Detector");
    // x, y and values follow the row order as written; they are not re-sorted.
    EXPECT_EQ(grid.x, (std::vector<double>{2500, 2500, 2600, 2600, 2700, 2700}));
    EXPECT_EQ(grid.y, (std::vector<double>{3000, 3010, 3000, 3010, 3000, 3010}));
    EXPECT_EQ(grid.values, (std::vector<double>{10, 20, 30, 40, 50, 60}));

    RawDataPlot plot;
    plot.width = 600;
    plot.height = 450;
    // png_check.py, an external reader, prints the image's width and height, confirming a 600 by
    // 450 PNG.
    ASSERT_TRUE(plot.grid(grid, "grid.png", cause)) << cause;
    int status = 0;
    EXPECT_EQ(external::run({external::python(), external::script("png_check.py"), "grid.png"}, status), "600 450\n");
}

struct BrokenGrid {
    const char* what;
    std::vector<Row> rows;
    const char* cause;
};

class GridRefusal : public RawDataFiles, public ::testing::WithParamInterface<BrokenGrid> {};

TEST_P(GridRefusal, NamesWhyTheRowsMakeNoGrid)
{
    const auto model = written(GetParam().rows);
    GridSeries grid;
    std::string cause;
    EXPECT_FALSE(grid.select(model, "", cause));
    EXPECT_EQ(cause, GetParam().cause);
}

// Three rows of a 2 x 2 grid and five rows with a pair repeated are both refused; the message
// gives the distinct positions per motor and the row count.
INSTANTIATE_TEST_SUITE_P(
    Cases, GridRefusal,
    ::testing::Values(
        BrokenGrid{"a pair missing",
                   {{2500, 3000, 1, 1}, {2500, 3010, 1, 1}, {2600, 3000, 1, 1}},
                   "the rows of MTilt and MShift make no full grid (2 x 2 positions, 3 rows)"},
        BrokenGrid{"a pair twice",
                   {{2500, 3000, 1, 1}, {2500, 3010, 1, 1}, {2600, 3000, 1, 1}, {2600, 3010, 1, 1}, {2600, 3010, 1, 1}},
                   "the rows of MTilt and MShift make no full grid (2 x 2 positions, 5 rows)"},
        BrokenGrid{"one motor moves", {{2500, 3000, 1, 1}, {2600, 3000, 1, 1}}, "1 motors move: a grid needs two"}),
    [](const auto& info) {
        // gtest names must be identifiers, so the spaces in each case's description become
        // underscores.
        std::string name = info.param.what;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST_F(GridSeriesTest, PerMonitorTakesOutTheFluxAndKeepsTheScale)
{
    // The flux doubles from row to row; the detector follows it.
    const auto model = written({{2500, 3000, 100, 1000}, {2600, 3000, 200, 2000}, {2700, 3000, 400, 4000}});
    ScanSeries series;
    std::string cause;
    // With empty motor and counter names, select picks Detector as the counter.
    ASSERT_TRUE(series.select(model, "", "", cause)) << cause;
    ASSERT_TRUE(ScanSeries::perMonitor(model, series.counter, series.counts, series.caption, cause)) << cause;
    // Mean monitor 2333.3: each row 0.1 counts per monitor count.
    for (double c : series.counts)
        EXPECT_NEAR(c, 233.333, 1e-3);
    // Each row is divided by its monitor count and multiplied by the mean monitor, (1000 + 2000 +
    // 4000) / 3 = 2333.3, which the caption shows rounded.
    EXPECT_EQ(series.caption, "Counts per monitor (Monitor, scaled to its mean 2333)");
    // The monitor divided by itself is no signal.
    ASSERT_TRUE(series.select(model, "", "Monitor", cause)) << cause;
    EXPECT_FALSE(ScanSeries::perMonitor(model, series.counter, series.counts, series.caption, cause));
    EXPECT_EQ(cause, "has no monitor counter apart from Monitor to divide by");
    // A row whose monitor counted nothing cannot be divided.
    const auto dark = written({{2500, 3000, 100, 1000}, {2600, 3000, 200, 0}});
    ASSERT_TRUE(series.select(dark, "", "", cause)) << cause;
    EXPECT_FALSE(ScanSeries::perMonitor(dark, series.counter, series.counts, series.caption, cause));
    // Rows are numbered from 1 in the message: the second row is "row 2".
    EXPECT_EQ(cause, "monitor Monitor counted 0 in row 2");
}

} // namespace
