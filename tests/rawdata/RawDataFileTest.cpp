/*
 * Tests loading raw data files into RawDataFile and picking a plot series with ScanSeries. Inputs
 * are written by golden models or copied from golden files into the fixture's scratch directory.
 * load fails with a text cause and takes an optional run number; without one it takes the last
 * run. numbers reads run, item and snapshot from the file name. loadRuns splits a file written
 * twice into runs with their own line ranges and skipped lines, which RawDataSummary then renders.
 */
#include "rawdata/RawDataFile.h"
#include "rawdata/RawDataSummary.h"
#include "rawdata/ScanSeries.h"

#include "tests/rawdata/GoldenModels.h"
#include "tests/rawdata/RawDataFiles.h"

namespace {

class RawDataFileTest : public RawDataFiles {};

// Each unusable path must fail with exactly its cause, whether it is missing, not a regular file,
// not a raw data file, empty of rows, or asked for a run it lacks.
TEST_F(RawDataFileTest, FilesThatCannotBeAnalysedGiveTheirCause)
{
    KAVELRawData headOnly = golden::scanSetup();
    // head_1.dat gets a head, standing motors and a column line but no row, so it is recognised
    // yet holds no data.
    std::ofstream head("head_1.dat");
    ASSERT_TRUE(headOnly.writeHead(head, false) && headOnly.writeStandingMotors(head));
    head << "Monitor [Counts,Time-sec] MRotate [pulse]  start_date(LOCAL) end_date(LOCAL)\n";
    head.close();
    std::filesystem::create_directory("dir");
    std::ofstream("text.dat") << "hello\n";
    std::ofstream("empty.dat");
    const std::string single = golden("scan_1.dat");
    // mixed_1.dat is a whole scan followed by a second head, cut before its column line and given
    // other columns. Run 2 therefore has no row, while run 1 still loads.
    std::ofstream("mixed_1.dat") << single << single.substr(0, single.find("Monitor ["))
                                 << "Monitor [Counts] M [pulse]\n";

    struct Case {
        const char* path;
        int run;
        const char* cause;
    };
    // A run of 0 loads the same run as leaving the number out, which is the last run.
    const Case cases[] = {
        {"missing.dat", 0, "No such file or directory"},
        {"dir", 0, "is a directory"},
        {"/dev/zero", 0, "is not a regular file"},
        {"text.dat", 0, "is not a KAVEL raw data file"},
        {"empty.dat", 0, "is not a KAVEL raw data file"},
        {"head_1.dat", 0, "holds no data"},
        {"head_1.dat", 2, "has 1 run: no run 2"},
        // Its second run is a head with other columns and no row.
        {"mixed_1.dat", 0, "run 2 of 2 (lines 15 to 25) holds no data"},
        {"mixed_1.dat", 3, "has 2 runs: no run 3"},
    };
    for (const Case& c : cases) {
        RawDataFile file;
        std::string cause;
        EXPECT_FALSE(file.load(c.path, cause, c.run)) << c.path;
        EXPECT_EQ(cause, c.cause) << c.path;
    }
    RawDataFile first;
    std::string cause;
    // Run 1 of the mixed file still loads, with six channel counts.
    ASSERT_TRUE(first.load("mixed_1.dat", cause, 1)) << cause;
    EXPECT_EQ(first.model.counters[0].channel_counts.size(), 6u);
}

TEST_F(RawDataFileTest, RunNumbersComeFromTheFileNameThroughTheLink)
{
    KAVELRawData model = golden::bulkModel();
    // The bulk model's sample, item and snapshot writes create the psd files for run 4 that are
    // loaded below.
    ASSERT_TRUE(model.WriteNewSample("psd", false, 4));
    ASSERT_TRUE(model.WriteNewItem(false));
    ASSERT_TRUE(model.WriteNewSnapshot(false));
    std::filesystem::copy_file(std::filesystem::path(KAVEL_SOURCE_DIR) / "tests/rawdata/golden/scan_1.dat",
                               "scan_12.dat");
    struct Case {
        const char* path;
        bool bulk;
        int run, item, snapshot;
    };
    // A path without .dat (psd_4_2) and one with it both resolve. A single file, scan_12.dat,
    // gives run 12 with item and snapshot 0.
    for (const Case& c :
         {Case{"psd_4_2", true, 4, 2, 2}, Case{"psd_4_1_1.dat", true, 4, 1, 1}, Case{"scan_12.dat", false, 12, 0, 0}}) {
        RawDataFile file;
        std::string cause;
        ASSERT_TRUE(file.load(c.path, cause)) << cause;
        EXPECT_EQ(file.bulk, c.bulk);
        int run = -1, item = -1, snapshot = -1;
        ASSERT_TRUE(file.numbers(run, item, snapshot)) << c.path;
        EXPECT_EQ(run, c.run);
        EXPECT_EQ(item, c.item);
        EXPECT_EQ(snapshot, c.snapshot);
    }
    std::filesystem::copy_file("scan_12.dat", "renamed.dat");
    RawDataFile renamed;
    std::string cause;
    ASSERT_TRUE(renamed.load("renamed.dat", cause));
    int run = 0, item = 0, snapshot = 0;
    // The same content under a name without numbers gives numbers() false.
    EXPECT_FALSE(renamed.numbers(run, item, snapshot));
}

// A model of rows: monitor and detector counts, MRotate scanned, MTilt moved when asked.
KAVELRawData scanModel(int rows, bool tiltMoves, bool withDetector)
{
    KAVELRawData model;
    // The Det counter is added only when asked, with one channel plus a rate on each row.
    model.addCounterHead("Monitor", 2, 0, {"Counts", "Time-sec"});
    if (withDetector)
        model.addCounterHead("Det", 1, 1, {"Hits", "Rate"});
    // Table is added once, outside the row loop, and the tests treat it as the motor that stands
    // still.
    model.addMotor("Table", 5, true, nullptr);
    for (int row = 0; row < rows; ++row) {
        model.addCounts("Monitor", {100L + row, 1}, nullptr);
        const std::vector<double> rate{0.5};
        model.addCounts("Det", {10L * row}, &rate);
        model.addMotor("MRotate", 1000 + 10 * row, false, nullptr);
        // MTilt stays at 7 unless tiltMoves, so by default only MRotate changes: rows 0 to 2 give
        // 1000, 1010 and 1020.
        model.addMotor("MTilt", tiltMoves ? row : 7, false, nullptr);
    }
    return model;
}

// With no names given, select takes MRotate, the only motor that changes, and Det over Monitor.
// Naming MTilt and Monitor overrides both, giving Monitor's 100 + row as counts.
TEST(ScanSeriesTest, TheMotorThatMovesAgainstTheSignalCounter)
{
    ScanSeries series;
    std::string cause;
    ASSERT_TRUE(series.select(scanModel(3, false, true), "", "", cause)) << cause;
    EXPECT_EQ(series.motor, "MRotate");
    EXPECT_EQ(series.counter, "Det");
    EXPECT_EQ(series.caption, "Hits");
    EXPECT_EQ(series.positions, (std::vector<double>{1000, 1010, 1020}));
    EXPECT_EQ(series.counts, (std::vector<double>{0, 10, 20}));

    ASSERT_TRUE(series.select(scanModel(3, true, false), "MTilt", "Monitor", cause)) << cause;
    EXPECT_EQ(series.counter, "Monitor");
    EXPECT_EQ(series.positions, (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(series.counts, (std::vector<double>{100, 101, 102}));
}

// Each model that cannot give a series must fail with exactly its cause.
TEST(ScanSeriesTest, RowsThatMakeNoSeriesGiveTheirCause)
{
    struct Case {
        KAVELRawData model;
        const char* motor;
        const char* counter;
        const char* cause;
    };
    KAVELRawData uneven = scanModel(3, false, false);
    // uneven gets a fourth MRotate position for its three rows.
    uneven.addMotor("MRotate", 5, false, nullptr);
    const Case cases[] = {
        {scanModel(1, false, false), "", "", "holds a single point: no scan"},
        {scanModel(4, true, false), "", "", "motors MRotate, MTilt all move: name one with --x"},
        {scanModel(4, false, false), "Chi", "", "has no scanning motor Chi (scanning motors: MRotate, MTilt)"},
        {scanModel(4, false, false), "Table", "", "motor Table stands still in this file"},
        {scanModel(4, false, false), "", "Det", "has no counter Det (counters: Monitor)"},
        {scanModel(0, false, false), "", "", "holds no data"},
        {uneven, "", "", "motor MRotate has 4 positions for 3 rows"},
        {golden::bulkModel(), "", "PSD", "counter PSD is a spectrum, not a scan"},
    };
    KAVELRawData still = scanModel(3, false, false);
    // motors[1] is MRotate, given the order of addMotor calls. Setting all its rows to 1000 leaves
    // no motor that moves.
    still.motors[1].positions.assign(3, 1000);
    for (const Case& c : cases) {
        ScanSeries series;
        std::string cause;
        EXPECT_FALSE(series.select(c.model, c.motor, c.counter, cause)) << c.cause;
        EXPECT_EQ(cause, c.cause);
    }
    ScanSeries series;
    std::string cause;
    EXPECT_FALSE(series.select(still, "", "", cause));
    EXPECT_EQ(cause, "no motor moves over its 3 rows: no scan");
}

// The scan tool started twice under one name: two heads in one file, each run its own.
TEST_F(RawDataFileTest, RunsOfAFileStayApart)
{
    // Two writers append to scan_1.dat in turn: the first writes 3 rows, the second 4, with counts
    // raised by 1000. Row 0 starts the sample with run 1 both times, so both runs share one file.
    for (int run = 0; run < 2; ++run) {
        KAVELRawData writer = golden::scanSetup();
        writer.comments[KAVELRawData::SAMPLE] = "sample " + std::to_string(run);
        for (int row = 0; row < 3 + run; ++row) {
            golden::ScanPoint point = golden::SCAN_POINTS[row % 3];
            point.counts += 1000 * run;
            golden::addScanPoint(writer, point);
            ASSERT_TRUE(row == 0 ? writer.WriteNewSample("scan", true, 1) : writer.WriteNewItem(true));
        }
    }
    // A damaged row in the first run is that run's alone.
    std::string text = contents("scan_1.dat");
    text.replace(text.find("38245"), 5, "12x45");
    std::ofstream("scan_1.dat") << text;

    std::vector<RawDataFile> runs;
    std::string cause;
    ASSERT_TRUE(RawDataFile::loadRuns("scan_1.dat", runs, cause)) << cause;
    ASSERT_EQ(runs.size(), 2u);
    struct Expected {
        const char* sample;
        long firstLine, lastLine;
        std::vector<long> counts;
        std::vector<long> skippedLines;
    };
    // Counts interleave each row's two monitor channels, so rows = counts.size() / 2: 2 for run 1
    // and 4 for run 2. Motors and start times must match that count.
    const Expected expected[] = {
        {"sample 0", 1, 14, {5123, 10, 5020, 10}, {13}},
        {"sample 1", 15, 29, {6123, 10, 8311, 10, 6020, 10, 6123, 10}, {}},
    };
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        const RawDataFile& run = runs[i];
        EXPECT_EQ(run.path, "scan_1.dat");
        EXPECT_FALSE(run.bulk);
        EXPECT_EQ(run.runInFile, static_cast<int>(i + 1));
        EXPECT_EQ(run.runsInFile, 2);
        EXPECT_EQ(run.firstLine, expected[i].firstLine);
        EXPECT_EQ(run.lastLine, expected[i].lastLine);
        EXPECT_EQ(run.model.comments[KAVELRawData::SAMPLE], expected[i].sample);
        ASSERT_EQ(run.model.counters.size(), 1u);
        EXPECT_EQ(run.model.counters[0].channel_counts, expected[i].counts);
        const std::size_t rows = expected[i].counts.size() / 2;
        for (const auto& motor : run.model.motors)
            EXPECT_EQ(motor.positions.size(), rows) << motor.name;
        EXPECT_EQ(run.model.start_times.size(), rows);
        std::vector<long> lines;
        for (const auto& skipped : run.skipped)
            lines.push_back(skipped.line);
        EXPECT_EQ(lines, expected[i].skippedLines);
    }

    // Without a run number, load takes the last run; run 1 picks the first.
    RawDataFile last, first;
    ASSERT_TRUE(last.load("scan_1.dat", cause)) << cause;
    EXPECT_EQ(last.model.comments[KAVELRawData::SAMPLE], "sample 1");
    ASSERT_TRUE(first.load("scan_1.dat", cause, 1)) << cause;
    EXPECT_EQ(first.model.comments[KAVELRawData::SAMPLE], "sample 0");
    EXPECT_EQ(first.runInFile, 1);

    const std::string summary = RawDataSummary::text(runs);
    for (const char* line : {"file: scan_1.dat, 2 runs, each with its own head\n",
                             "run 1 of 2, lines 1 to 14 (SINGLE):\nsample: sample 0\n",
                             "  Monitor: 2 channels (Counts, Time-sec), 2 rows\n", "rows: 2\nleft out: 1 line (13)\n",
                             "run 2 of 2, lines 15 to 29 (SINGLE):\nsample: sample 1\n",
                             "  Monitor: 2 channels (Counts, Time-sec), 4 rows\n", "rows: 4\nfirst: "})
        EXPECT_NE(summary.find(line), std::string::npos) << line << summary;
    // Searching only after "run 2 of 2" shows the left-out line belongs to run 1 alone.
    EXPECT_EQ(summary.find("left out: 1 line", summary.find("run 2 of 2")), std::string::npos);
}

// The writer never appends to a snapshot file; one that holds two snapshots is two runs.
TEST_F(RawDataFileTest, SnapshotsAppendedToOneBulkFileAreRunsEach)
{
    const std::string snapshot = golden("psd_1_1_1.dat");
    std::string second = snapshot;
    second.replace(second.find("Si powder"), 9, "Ge powder");
    std::ofstream("psd_1_1_1.dat") << snapshot << second;
    std::vector<RawDataFile> runs;
    std::string cause;
    ASSERT_TRUE(RawDataFile::loadRuns("psd_1_1_1.dat", runs, cause)) << cause;
    ASSERT_EQ(runs.size(), 2u);
    for (const RawDataFile& run : runs) {
        EXPECT_TRUE(run.bulk);
        EXPECT_EQ(run.skipped, std::vector<KAVELRawData::skipped_line>());
        ASSERT_EQ(run.model.counters.size(), 3u);
        EXPECT_EQ(run.model.counters[1].channel_counts.size(), 1024u);
        EXPECT_EQ(run.model.counters[2].channel_counts.size(), 512u);
        EXPECT_EQ(run.model.counters[1].captions.size(), 1026u);
    }
    EXPECT_EQ(runs[0].model.comments[KAVELRawData::SAMPLE], "Si powder");
    EXPECT_EQ(runs[1].model.comments[KAVELRawData::SAMPLE], "Ge powder");
    EXPECT_EQ(runs[1].firstLine, 1049);
    EXPECT_EQ(runs[1].lastLine, 2096);
}

} // namespace
