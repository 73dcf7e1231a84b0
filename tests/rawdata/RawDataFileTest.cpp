#include "rawdata/RawDataFile.h"
#include "rawdata/ScanSeries.h"

#include "tests/rawdata/GoldenModels.h"
#include "tests/rawdata/RawDataFiles.h"

namespace {

class RawDataFileTest : public RawDataFiles {};

TEST_F(RawDataFileTest, FilesThatCannotBeAnalysedGiveTheirCause)
{
    KAVELRawData headOnly = golden::scanSetup();
    std::ofstream head("head_1.dat");
    ASSERT_TRUE(headOnly.writeHead(head, false) && headOnly.writeStandingMotors(head));
    head << "Monitor [Counts,Time-sec] MRotate [pulse]  start_date(LOCAL) end_date(LOCAL)\n";
    head.close();
    std::filesystem::create_directory("dir");
    std::ofstream("text.dat") << "hello\n";
    std::ofstream("empty.dat");
    const std::string single = golden("scan_1.dat");
    std::ofstream("mixed_1.dat") << single << single.substr(0, single.find("Monitor ["))
                                 << "Monitor [Counts] M [pulse]\n";

    const std::pair<const char*, const char*> cases[] = {
        {"missing.dat", "No such file or directory"},
        {"dir", "is a directory"},
        {"/dev/zero", "is not a regular file"},
        {"text.dat", "is not a KAVEL raw data file"},
        {"empty.dat", "is not a KAVEL raw data file"},
        {"head_1.dat", "holds no data"},
        {"mixed_1.dat", "holds samples whose columns differ; the rows before the first other head were read"},
    };
    for (const auto& [path, expected] : cases) {
        RawDataFile file;
        std::string cause;
        EXPECT_FALSE(file.load(path, cause)) << path;
        EXPECT_EQ(cause, expected) << path;
    }
}

TEST_F(RawDataFileTest, RunNumbersComeFromTheFileNameThroughTheLink)
{
    KAVELRawData model = golden::bulkModel();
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
    EXPECT_FALSE(renamed.numbers(run, item, snapshot));
}

// A model of rows: monitor and detector counts, MRotate scanned, MTilt moved when asked.
KAVELRawData scanModel(int rows, bool tiltMoves, bool withDetector)
{
    KAVELRawData model;
    model.addCounterHead("Monitor", 2, 0, {"Counts", "Time-sec"});
    if (withDetector)
        model.addCounterHead("Det", 1, 1, {"Hits", "Rate"});
    model.addMotor("Table", 5, true, nullptr);
    for (int row = 0; row < rows; ++row) {
        model.addCounts("Monitor", {100L + row, 1}, nullptr);
        const std::vector<double> rate{0.5};
        model.addCounts("Det", {10L * row}, &rate);
        model.addMotor("MRotate", 1000 + 10 * row, false, nullptr);
        model.addMotor("MTilt", tiltMoves ? row : 7, false, nullptr);
    }
    return model;
}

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

TEST(ScanSeriesTest, RowsThatMakeNoSeriesGiveTheirCause)
{
    struct Case {
        KAVELRawData model;
        const char* motor;
        const char* counter;
        const char* cause;
    };
    KAVELRawData uneven = scanModel(3, false, false);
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

} // namespace
