/*
 * Checks that KAVELRawData reads back what it and the scan tool write: golden files under
 * tests/rawdata/golden, round trips through WriteNewSample and WriteNewItem, and hand-made texts
 * built from the shared head, column head and row pieces below. read reports one verdict for a
 * whole stream. readRun keeps going past bad lines and lists each one with its file line number
 * and a reason. Tests that write files read them back by the names the writer chose, such as
 * r_5.dat or the item link b_1_1. Each test compares only what the files can carry: comments,
 * motors, counters and times.
 */
#include "tests/rawdata/GoldenModels.h"
#include "tests/rawdata/RawDataFiles.h"

#include <sstream>

namespace {

using Counter = KAVELRawData::counter_data;
using Motor = KAVELRawData::motor_data;

// Fixture whose helpers hand back the model even when read fails, so a test can check what was
// kept as well as the verdict.
class RawDataRead : public RawDataFiles {
protected:
    // expected lets a case demand failure from read and still inspect the partly filled model.
    static KAVELRawData readText(const std::string& text, bool expected = true)
    {
        KAVELRawData model;
        std::istringstream in(text);
        EXPECT_EQ(model.read(in), expected);
        return model;
    }

    // The path is added to the failure message, so a golden file that is missing or unreadable
    // names itself.
    static KAVELRawData readFile(const std::string& path)
    {
        KAVELRawData model;
        std::ifstream in(path);
        EXPECT_TRUE(model.read(in)) << path;
        return model;
    }

    // What the model holds apart from the run bookkeeping, which lives outside the files.
    static void expectSameMeasurement(const KAVELRawData& actual, const KAVELRawData& expected)
    {
        EXPECT_EQ(actual.comments, expected.comments);
        EXPECT_EQ(actual.motors, expected.motors);
        EXPECT_EQ(actual.counters, expected.counters);
        EXPECT_EQ(actual.start_times, expected.start_times);
        EXPECT_EQ(actual.end_times, expected.end_times);
    }
};

const std::string SINGLE_HEAD = "# KAVEL RAW datafile version 1 SINGLE\n"
                                "# Sample: s\n"
                                "# Setup information (M-monochromator, S-sample, D-detector): \n"
                                "# \tMS collimator: \n# \tMS slits: \n# \tS environment: \n# \tS holder: \n"
                                "# \tSD slits: \n# \tD position: \n"
                                "# Number of stationary motors: 0\n";
// One counter Mon with two channel captions and one scanning motor M in pulses only. A row
// therefore wants 7 fields: 2 counts, 1 position and two dates of two words each.
const std::string COLUMN_HEAD = "Mon [Counts,Time-sec] M [pulse]  start_date(LOCAL) end_date(LOCAL)\n";
// Mon counts 5 and 10, M at 100 pulses, start and end ten seconds apart.
const std::string ROW = "5 10 100  2025-12-15 13:00:00 2025-12-15 13:00:10\n";

// The golden scan file must read back as scanSetup's comments plus one Monitor counter and
// scanning motors filled point by point.
TEST_F(RawDataRead, ScanToolFileReadsBackAsItsPoints)
{
    const KAVELRawData model = readFile(KAVEL_SOURCE_DIR "/tests/rawdata/golden/scan_1.dat");
    KAVELRawData expected;
    expected.comments = golden::scanSetup().comments;
    expected.addCounterHead("Monitor", 2, 0, {"Counts", "Time-sec"});
    // In a motor the first flag marks a standing motor and the second one without angles. These
    // start empty so addScanPoint supplies every position.
    for (const char* name : golden::SCAN_MOTORS)
        expected.motors.push_back({name, false, true, {}, {}});
    for (const auto& point : golden::SCAN_POINTS)
        golden::addScanPoint(expected, point);
    expectSameMeasurement(model, expected);
}

TEST_F(RawDataRead, BulkFileReadsBackAndWritesTheSameBytes)
{
    const KAVELRawData model = readFile(KAVEL_SOURCE_DIR "/tests/rawdata/golden/psd_1_1_1.dat");

    // bulkModel holds more than one row, but a bulk file holds only the newest.
    KAVELRawData expected = golden::bulkModel();
    for (auto& counter : expected.counters) {
        // One row per file.
        counter.channel_counts.erase(counter.channel_counts.begin(),
                                     counter.channel_counts.end() - counter.number_of_channels);
        // Keeping the last number_of_channels counts and the last number_of_additionals values
        // leaves exactly the final row.
        counter.additional_counts.erase(counter.additional_counts.begin(),
                                        counter.additional_counts.end() - counter.number_of_additionals);
    }
    // Six significant digits, as written.
    expected.counters[0].additional_counts = {8.53833};
    expected.counters[2].additional_counts = {0.000123457};
    // Motor index 3 comes back scanning, with an angle, one position and its angle cut to six
    // significant digits.
    expected.motors[3] = {"DArmRotate", false, false, {3000}, {30.1235}};
    // The narrower spectrum gets the row captions of the widest.
    expected.counters[2].captions = golden::numbered("c", 1024, {"Time-sec"});
    expectSameMeasurement(model, expected);
    // Captions and counts differ in length here: 512 counts sit beside the widest table's
    // captions.
    EXPECT_EQ(model.counters[2].channel_counts.size(), 512u);

    std::ostringstream out;
    ASSERT_TRUE(model.write(out, true, true));
    // Writing the model that was read reproduces the golden bytes, so nothing the writer needs is
    // lost on reading.
    EXPECT_EQ(out.str(), golden("psd_1_1_1.dat"));
}

// writer and expected are built identically. Only writer goes to disk, and expected shows what the
// file must give back.
TEST_F(RawDataRead, SingleRunRoundTrip)
{
    KAVELRawData writer, expected;
    // Seven comments fill the sample line and the six setup lines of the head.
    for (KAVELRawData* model : {&writer, &expected}) {
        model->comments = {"a", "b", "c", "d", "e", "f", "g"};
        const double tilt = -1.25;
        // The third argument of addMotor marks a standing motor, and a null angle leaves it
        // without angles. Slit checks a negative standing position.
        model->addMotor("Table", 3, true, &tilt);
        model->addMotor("Slit", -4, true, nullptr);
        // Captions cover channels and additionals together: Mon has 2 + 1 = 3, Aux 1 + 2 = 3.
        model->addCounterHead("Mon", 2, 1, {"Counts", "Time-sec", "Rate"});
        model->addCounterHead("Aux", 1, 2, {"Hits", "Mean", "Sigma"});
    }
    for (int row = 0; row < 4; ++row) {
        for (KAVELRawData* model : {&writer, &expected}) {
            // omega runs -7, 3.5, 14, 24.5. mean runs 1000000 to 1000003, which six significant
            // digits write as 1e+06.
            const double omega = 10.5 * row - 7, mean = 1e6 + row;
            const std::vector<double> rate{row / 4.0}, aux{mean, -0.001};
            // Mon's rate row/4 gives 0, 0.25, 0.5, 0.75, all exact when written. Aux's single
            // count is -row, so negative counts are covered.
            model->addCounts("Mon", {1000L * row, 60}, &rate);
            model->addCounts("Aux", {-row}, &aux);
            model->addMotor("Omega", 100 * row, false, &omega);
            model->addMotor("Chi", -row, false, nullptr);
            model->start_times.push_back(1781006400 + 100 * row);
            model->end_times.push_back(1781006460 + 100 * row);
        }
        // Row 0 opens sample "r" as run 5. Each later row goes in by WriteNewItem, and all four
        // must end up in r_5.dat, since both counters are narrow enough for SINGLE.
        ASSERT_TRUE(row == 0 ? writer.WriteNewSample("r", true, 5) : writer.WriteNewItem(true));
    }
    // Values need six significant digits to come back whole.
    expected.counters[1].additional_counts = {1e6, -0.001, 1e6, -0.001, 1e6, -0.001, 1e6, -0.001};
    expectSameMeasurement(readFile("r_5.dat"), expected);
}

// Wide's 16 channels make this a bulk file. Mon and Narrow ride along in the same snapshot.
TEST_F(RawDataRead, BulkRoundTrip)
{
    KAVELRawData model;
    model.comments = {"a", "b", "c", "d", "e", "f", "g"};
    const double angle = 12.5;
    model.addMotor("Table", 3, true, &angle);
    model.addMotor("Omega", -30, false, &angle);
    model.addMotor("Chi", 30, false, nullptr);
    model.addCounterHead("Mon", 1, 0, {"Counts"});
    model.addCounts("Mon", {77}, nullptr);
    // 16 channel captions plus Time for Wide's one additional.
    model.addCounterHead("Wide", 16, 1, golden::numbered("w", 16, {"Time"}));
    // Narrow has 12 channels but 16 captions, as the reader assigns the widest table's captions to
    // a narrower spectrum. That makes the read-back compare equal.
    model.addCounterHead("Narrow", 12, 0, golden::numbered("w", 16, {}));
    std::vector<long> wide, narrow;
    for (long i = 0; i < 16; ++i)
        wide.push_back(i * i);
    narrow.assign(12, 0);
    const std::vector<double> time{60};
    model.addCounts("Wide", wide, &time);
    model.addCounts("Narrow", narrow, nullptr);
    model.start_times.push_back(1765800000);
    model.end_times.push_back(1765800001);
    // The copy is taken before writing, because a bulk write leaves the model with its heads but
    // no rows.
    const KAVELRawData written = model;
    ASSERT_TRUE(model.WriteNewSample("b", true, 1));
    // b_1_1 is the item link, which the writer points at the newest snapshot file.
    expectSameMeasurement(readFile("b_1_1"), written);
}

// Ten channels is the widest counter that keeps its counts on its own line; eleven go
// to the spectrum table. Both must come back as written.
TEST_F(RawDataRead, BulkCountersAtTheSmallCounterLimitKeepTheirLayoutAndValues)
{
    // Both counters are large enough to matter: Ten stays inline in the counter list, while Eleven
    // forces a spectrum table.
    KAVELRawData model;
    model.comments = {"a", "b", "c", "d", "e", "f", "g"};
    model.addMotor("Table", 3, true, nullptr);
    model.addCounterHead("Ten", 10, 1, golden::numbered("t", 10, {"Time"}));
    model.addCounterHead("Eleven", 11, 0, golden::numbered("e", 11, {}));
    std::vector<long> ten, eleven;
    for (long i = 0; i < 11; ++i) {
        if (i < 10)
            ten.push_back(100 + i);
        eleven.push_back(200 + i);
    }
    const std::vector<double> time{60};
    model.addCounts("Ten", ten, &time);
    model.addCounts("Eleven", eleven, nullptr);
    model.start_times.push_back(1765800000);
    model.end_times.push_back(1765800001);
    const KAVELRawData written = model;
    ASSERT_TRUE(model.WriteNewSample("b", true, 1));

    const std::string text = contents("b_1_1");
    // Ten's line carries its name, channels, additionals, then its ten counts and the time value
    // 60.
    EXPECT_NE(text.find("\n#\t Ten 10 1 100 101 102 103 104 105 106 107 108 109 60 "), std::string::npos) << text;
    // A '*' stands where a counter's values would be once they live in the table.
    EXPECT_NE(text.find("\n#\t Eleven 11 0 * \n"), std::string::npos) << text;
    // Table rows are named by the widest counter's captions, here Eleven's e0 to e10. Ten has no
    // column, so row e0 holds only 200.
    EXPECT_NE(text.find("\ne0 200 \n"), std::string::npos) << "only the large counter has a column";
    // e10 carries 210, the last of Eleven's eleven counts.
    EXPECT_NE(text.find("\ne10 210 \n"), std::string::npos) << text;
    expectSameMeasurement(readFile("b_1_1"), written);
}

// Texts that read must accept. times is how many start and end times each case must leave.
TEST_F(RawDataRead, ToleratedFiles)
{
    struct Case {
        const char* what;
        std::string text;
        std::vector<Counter> counters;
        std::vector<Motor> motors;
        std::size_t times;
    };
    // Counter fields run: name, channels, additionals, captions, channel counts, additional
    // counts.
    const std::vector<Counter> monRow{{"Mon", 2, 0, {"Counts", "Time-sec"}, {5, 10}, {}}};
    // M scanning, without angles, at the row's 100 pulses.
    const std::vector<Motor> mRow{{"M", false, true, {100}, {}}};
    std::string misspelt = SINGLE_HEAD;
    misspelt.replace(misspelt.find("SINGLE"), 6, "BULKY");
    std::string standing = SINGLE_HEAD;
    // Two standing motors: S with pulses only and T with pulses and an angle. The expected list
    // puts them before the scanning motor M.
    standing.replace(standing.find("0\n"), 2, "2\n#\tname position_in_pulses position_in_angles\n#\tS 7\n#\tT 8 1.5\n");
    // In the semicolon case, Mon's row 4 0.5 1e+06 takes one count and two additionals, leaving -3
    // pulses and 2.25 degrees for M.
    const Case cases[] = {
        {"plain", SINGLE_HEAD + COLUMN_HEAD + ROW, monRow, mRow, 1},
        {"unknown kind word is SINGLE", misspelt + COLUMN_HEAD + ROW, monRow, mRow, 1},
        {"standing motors with and without angle",
         standing + COLUMN_HEAD + ROW,
         monRow,
         {{"S", true, true, {7}, {}}, {"T", true, false, {8}, {1.5}}, mRow[0]},
         1},
        {"blanks inside captions are lost",
         SINGLE_HEAD + "Mon [a b,c] M [pulse]  start_date(LOCAL) end_date(LOCAL)\n",
         {{"Mon", 2, 0, {"ab", "c"}, {}, {}}},
         {{"M", false, true, {}, {}}},
         0},
        {"additional captions after the semicolon",
         SINGLE_HEAD + "Mon [Counts;Rate,Sigma] M [pulse,degrees]  start_date(LOCAL) end_date(LOCAL)\n"
                       "4 0.5 1e+06 -3  2.25  2025-12-15 13:00:00 2025-12-15 13:00:10\n",
         {{"Mon", 1, 2, {"Counts", "Rate", "Sigma"}, {4}, {0.5, 1e6}}},
         {{"M", false, false, {-3}, {2.25}}},
         1},
        {"last line without line end is not read", SINGLE_HEAD + COLUMN_HEAD + ROW + ROW.substr(0, ROW.size() - 1),
         monRow, mRow, 1},
        {"blank and comment lines carry no data", SINGLE_HEAD + COLUMN_HEAD + "\n" + ROW + "   \n" + SINGLE_HEAD,
         monRow, mRow, 1},
        {"short row is dropped", SINGLE_HEAD + COLUMN_HEAD + "5 \n" + ROW, monRow, mRow, 2},
        {"no column head", SINGLE_HEAD, {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const KAVELRawData model = readText(c.text);
        EXPECT_EQ(model.counters, c.counters);
        EXPECT_EQ(model.motors, c.motors);
        // Times are checked by count only, since their values are covered by the round-trip tests.
        EXPECT_EQ(model.start_times.size(), c.times);
        EXPECT_EQ(model.end_times.size(), c.times);
    }
}

TEST_F(RawDataRead, TruncatedSpectrumKeepsTheHeadButNoRow)
{
    std::string text = golden("psd_1_1_1.dat");
    // Cutting at the first "c700 " drops that row and everything after it, so the PSD table stops
    // after 700 of its 1024 rows.
    text.resize(text.find("c700 "));
    const KAVELRawData model = readText(text);
    // The counter list sits in the head, before the cut, so all three counters keep their heads.
    ASSERT_EQ(model.counters.size(), 3u);
    EXPECT_EQ(model.counters[1].name, "PSD");
    EXPECT_EQ(model.counters[1].number_of_channels, 1024);
    EXPECT_TRUE(model.counters[1].channel_counts.empty());
    // Only the captions met before the cut are kept, fewer than the 1024 channels.
    EXPECT_EQ(model.counters[1].captions.size(), 702u);
    // The narrower one was complete.
    EXPECT_EQ(model.counters[2].channel_counts.size(), 512u);
}

// Every section reader returns false on a stream that was never opened. A missing file fails the
// same way and leaves no time behind.
TEST_F(RawDataRead, ClosedFileIsRefused)
{
    KAVELRawData model;
    std::ifstream closed;
    // bulk is an out parameter through which readHead reports the file kind.
    bool bulk = true;
    EXPECT_FALSE(model.read(closed));
    EXPECT_FALSE(model.readHead(closed, bulk));
    EXPECT_FALSE(model.readStandingMotors(closed));
    EXPECT_FALSE(model.readBulkyScanningMotors(closed));
    EXPECT_FALSE(model.readBulkyTimes(closed));
    EXPECT_FALSE(model.readBulkyCounters(closed));
    std::ifstream missing("no such file");
    EXPECT_FALSE(model.read(missing));
    EXPECT_TRUE(model.start_times.empty());
}

// Write_Time renders a Unix time as local date and time and Read_Time parses it back. The texts
// assume a zone one hour ahead of UTC in winter and two in summer. The last two cases straddle the
// spring change, where local 02:00 to 03:00 does not exist.
TEST_F(RawDataRead, LocalTimesBothWays)
{
    struct Case {
        long t;
        const char* text;
    };
    const Case cases[] = {{0, "1970-01-01 01:00:00"},
                          {1765800000, "2025-12-15 13:00:00"},
                          {1781006400, "2026-06-09 14:00:00"},
                          {1774745999, "2026-03-29 01:59:59"},
                          {1774746000, "2026-03-29 03:00:00"}};
    for (const Case& c : cases) {
        EXPECT_EQ(Write_Time(c.t), c.text);
        // Read_Time must consume exactly the two words of the date and leave the following word in
        // the stream.
        std::stringstream text(std::string(c.text) + " rest");
        EXPECT_EQ(Read_Time(text), c.t) << c.text;
        std::string rest;
        text >> rest;
        EXPECT_EQ(rest, "rest");
    }
    // Empty text, a date alone, non-numbers and a year too large for the fields each give -1.
    for (const char* bad : {"", "2025-12-15", "x y", "99999999999999999999-1-1 0:0:0"}) {
        std::stringstream text(bad);
        EXPECT_EQ(Read_Time(text), -1) << bad;
    }
}

} // namespace

namespace {

// The scan tool appends a second sample of the same name to the run's file, head and all.
TEST_F(RawDataRead, SingleFileWithAppendedSampleReadsEveryRow)
{
    KAVELRawData expected = golden::scanSetup();
    expected.clear_motors(true, false);
    for (int sample = 0; sample < 2; ++sample) {
        KAVELRawData writer = golden::scanSetup();
        // Each sample gets its own sample comment, but the reader keeps the first head's, as the
        // last check shows.
        writer.comments[KAVELRawData::SAMPLE] = "sample " + std::to_string(sample);
        for (const auto& point : golden::SCAN_POINTS) {
            golden::ScanPoint shifted = point;
            // Shifted counts and start times make the second sample's rows tell apart from the
            // first's.
            shifted.counts += sample;
            shifted.start += 1000 * sample;
            golden::addScanPoint(writer, shifted);
            golden::addScanPoint(expected, shifted);
            // The first point of each sample opens sample "scan" as run 1. For the second sample
            // that lands on the existing scan_1.dat.
            ASSERT_TRUE(&point == golden::SCAN_POINTS ? writer.WriteNewSample("scan", true, 1)
                                                      : writer.WriteNewItem(true));
        }
    }
    // Rows of both samples must come back in order, under the first sample's head.
    const KAVELRawData model = readFile("scan_1.dat");
    EXPECT_EQ(model.counters, expected.counters);
    EXPECT_EQ(model.motors, expected.motors);
    EXPECT_EQ(model.start_times, expected.start_times);
    EXPECT_EQ(model.end_times, expected.end_times);
    EXPECT_EQ(model.comments[KAVELRawData::SAMPLE], "sample 0");
}

// A second head whose columns differ in a caption, an angle column, a motor name or an extra
// counter makes read fail. The first head's row still stays in the model.
TEST_F(RawDataRead, AppendedSampleWithOtherColumnsIsRefusedAndEarlierRowsStay)
{
    const std::string other[] = {
        "Mon [Counts,Time] M [pulse]  start_date(LOCAL) end_date(LOCAL)\n",
        "Mon [Counts,Time-sec] M [pulse,degrees]  start_date(LOCAL) end_date(LOCAL)\n",
        "Mon [Counts,Time-sec] N [pulse]  start_date(LOCAL) end_date(LOCAL)\n",
        "Mon [Counts,Time-sec] Det [Hits] M [pulse]  start_date(LOCAL) end_date(LOCAL)\n",
    };
    for (const std::string& head : other) {
        SCOPED_TRACE(head);
        const KAVELRawData model = readText(SINGLE_HEAD + COLUMN_HEAD + ROW + SINGLE_HEAD + head + ROW, false);
        ASSERT_EQ(model.counters.size(), 1u);
        EXPECT_EQ(model.counters[0].channel_counts, (std::vector<long>{5, 10}));
        EXPECT_EQ(model.start_times.size(), 1u);
    }
    // A second head with identical columns just continues the table, giving two rows.
    const KAVELRawData same = readText(SINGLE_HEAD + COLUMN_HEAD + ROW + SINGLE_HEAD + COLUMN_HEAD + ROW);
    EXPECT_EQ(same.counters[0].channel_counts, (std::vector<long>{5, 10, 5, 10}));
    EXPECT_EQ(same.motors[0].positions, (std::vector<int>{100, 100}));
}

} // namespace

// Gives gtest a readable form of a skipped line in failure messages. It sits outside the anonymous
// namespace so lookup by argument type finds it next to KAVELRawData.
void PrintTo(const KAVELRawData::skipped_line& skipped, std::ostream* out)
{
    *out << "{" << skipped.line << ", \"" << skipped.reason << "\"}";
}

namespace {

using Skipped = KAVELRawData::skipped_line;

// Collects readRun's results: the model, the file kind it detected and the lines it left out.
struct RunRead {
    KAVELRawData model;
    bool bulk = false;
    std::vector<Skipped> skipped;
};

// firstLine is the file line number of the text's first line, so reasons carry file lines. readRun
// must return true even when it skips lines.
RunRead readRun(const std::string& text, long firstLine = 1)
{
    RunRead run;
    std::istringstream in(text);
    EXPECT_TRUE(run.model.readRun(in, firstLine, run.bulk, run.skipped));
    return run;
}

// Lines 1 to 11 are the head and the column head; rows start at line 12.
TEST_F(RawDataRead, RunRowsAreTakenWholeOrLeftOutWithTheirLineAndReason)
{
    // Mon with one count and a Rate additional, and M with pulses and degrees. A row is 4 0.5 -3
    // 2.25 plus the dates.
    const std::string angled = "Mon [Counts;Rate] M [pulse,degrees]  start_date(LOCAL) end_date(LOCAL)\n";
    const std::string angledRow = "4 0.5 -3 2.25  2025-12-15 13:00:00 2025-12-15 13:00:10\n";
    struct Case {
        const char* what;
        std::string text;
        std::vector<Skipped> skipped;
        std::vector<long> counts; // of the first counter, every row read
    };
    // Every bad row lands in skipped with its line and reason, and adds nothing to the model. The
    // following good row is still read. In the column head case, the blank line is 13 and the
    // stray head 14, so the row after it at 15 still counts.
    const Case cases[] = {
        {"whole rows", SINGLE_HEAD + COLUMN_HEAD + ROW + ROW, {}, {5, 10, 5, 10}},
        {"motor position not a number",
         SINGLE_HEAD + COLUMN_HEAD + "5 10 12x45  2025-12-15 13:00:00 2025-12-15 13:00:10\n" + ROW,
         {{12, "M: \"12x45\" is not a position in pulses"}},
         {5, 10}},
        {"count not a number",
         SINGLE_HEAD + COLUMN_HEAD + ROW + "5 1x0 100  2025-12-15 13:00:00 2025-12-15 13:00:10\n",
         {{13, "Mon Time-sec: \"1x0\" is not a whole number"}},
         {5, 10}},
        {"a count that is a fraction",
         SINGLE_HEAD + COLUMN_HEAD + "5.5 10 100  2025-12-15 13:00:00 2025-12-15 13:00:10\n",
         {{12, "Mon Counts: \"5.5\" is not a whole number"}},
         {}},
        {"too few fields",
         SINGLE_HEAD + COLUMN_HEAD + "5 \n" + ROW,
         {{12, "holds 1 field where its columns want 7"}},
         {5, 10}},
        {"a field too many",
         SINGLE_HEAD + COLUMN_HEAD + "5 10 100 7  2025-12-15 13:00:00 2025-12-15 13:00:10\n",
         {{12, "holds 8 fields where its columns want 7"}},
         {}},
        {"start time not a date",
         SINGLE_HEAD + COLUMN_HEAD + "5 10 100  2025-12-15 13:0x:00 2025-12-15 13:00:10\n",
         {{12, "start time \"2025-12-15 13:0x:00\" is not a date"}},
         {}},
        {"end time out of its range",
         SINGLE_HEAD + COLUMN_HEAD + "5 10 100  2025-12-15 13:00:00 2025-13-15 13:00:10\n",
         {{12, "end time \"2025-13-15 13:00:10\" is not a date"}},
         {}},
        {"angle not a number",
         SINGLE_HEAD + angled + "4 0.5 -3 2.2x5  2025-12-15 13:00:00 2025-12-15 13:00:10\n" + angledRow,
         {{12, "M degrees: \"2.2x5\" is not a number"}},
         {4}},
        {"additional value not a number",
         SINGLE_HEAD + angled + "4 fast -3 2.25  2025-12-15 13:00:00 2025-12-15 13:00:10\n",
         {{12, "Mon Rate: \"fast\" is not a number"}},
         {}},
        {"last line without its line end",
         SINGLE_HEAD + COLUMN_HEAD + ROW + ROW.substr(0, 9),
         {{13, "no line end: the line may be cut short or still being written"}},
         {5, 10}},
        {"a column head among the rows",
         SINGLE_HEAD + COLUMN_HEAD + ROW + "\n" + COLUMN_HEAD + ROW,
         {{14, "a column head without a file head before it"}},
         {5, 10, 5, 10}},
        {"a comment among the rows", SINGLE_HEAD + COLUMN_HEAD + "# note\n" + ROW, {{12, "not a data row"}}, {5, 10}},
        {"no column head", SINGLE_HEAD + ROW, {{11, "not a column head"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunRead run = readRun(c.text);
        EXPECT_FALSE(run.bulk);
        EXPECT_EQ(run.skipped, c.skipped);
        const KAVELRawData& model = run.model;
        // What is read is whole: one position of every motor and both times per row.
        const std::size_t rows =
            model.counters.empty() ? 0 : model.counters[0].channel_counts.size() / model.counters[0].number_of_channels;
        EXPECT_EQ(model.counters.empty() ? std::vector<long>() : model.counters[0].channel_counts, c.counts);
        for (const auto& motor : model.motors)
            EXPECT_EQ(motor.positions.size(), rows) << motor.name;
        EXPECT_EQ(model.start_times.size(), rows);
        EXPECT_EQ(model.end_times.size(), rows);
        // -1 is Read_Time's failure value, so no row with a bad date may leave it among the times.
        EXPECT_EQ(std::count(model.start_times.begin(), model.start_times.end(), -1), 0);
    }
    // Line numbers count from the run's first line in the file.
    EXPECT_EQ(readRun(SINGLE_HEAD + COLUMN_HEAD + "5 \n", 40).skipped,
              (std::vector<Skipped>{{51, "holds 1 field where its columns want 7"}}));
}

// Spectrum rows are c0 at line 25 to c1023 at line 1048; PSD has 1024 channels, Diff 512.
TEST_F(RawDataRead, SpectrumRowsAreTakenWholeOrTheSpectrumIsNotKept)
{
    const std::string psd = golden("psd_1_1_1.dat");
    const auto row = [&](int channel) {
        const auto at = psd.find("\nc" + std::to_string(channel) + " ") + 1;
        return std::pair{at, psd.find('\n', at) - at};
    };
    // Returns a copy of the golden text with one row's contents swapped.
    const auto replaced = [&](int channel, const std::string& text) {
        std::string copy = psd;
        const auto [at, size] = row(channel);
        return copy.replace(at, size, text);
    };
    std::string cut = psd;
    cut.resize(row(700).first);
    std::string unended = psd;
    // Dropping the final line end leaves row c1023 unended.
    unended.pop_back();
    std::string badMonitor = psd;
    badMonitor.replace(badMonitor.find("5123 600"), 8, "5123 6x0");
    struct Case {
        const char* what;
        std::string text;
        std::vector<Skipped> skipped;
        bool psdKept, diffKept, monitorKept;
    };
    // Every row holds a field for each spectrum, even past Diff's 512 channels. A count there, or
    // -1 inside Diff's range, is refused. A bad field drops each spectrum it touches, while the
    // other spectra and Mon stay.
    const Case cases[] = {
        {"whole", psd, {}, true, true, true},
        {"a count not a number",
         replaced(5, "c5 12x45 25 "),
         {{30, "PSD: \"12x45\" is not a whole number"}},
         false,
         false,
         true},
        {"a value missing", replaced(600, "c600 178"), {{625, "holds 1 value for 2 spectra"}}, false, true, true},
        {"a value too many", replaced(3, "c3 111 9 9"), {{28, "holds more values than 2 spectra"}}, false, false, true},
        {"a count beyond the narrower spectrum",
         replaced(600, "c600 178 7"),
         {{625, "Diff: \"7\" where its channel 600 does not exist"}},
         false,
         true,
         true},
        {"padding inside a spectrum",
         replaced(6, "c6 222 -1"),
         {{31, "Diff: \"-1\" where its channel 6 wants a count"}},
         false,
         false,
         true},
        {"the table ends early", cut, {{725, "the spectrum table ends after 700 of 1024 rows"}}, false, true, true},
        {"last row without its line end",
         unended,
         {{1048, "the spectrum table ends after 1023 of 1024 rows"},
          {1048, "no line end: the line may be cut short or still being written"}},
         false,
         true,
         true},
        {"a line after the table", psd + "c1024 1 1 \n", {{1049, "after the spectrum table"}}, true, true, true},
        {"a small counter's values",
         badMonitor,
         {{21, "counter Mon: its values cannot be read whole"}},
         true,
         true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunRead run = readRun(c.text);
        // The golden snapshot must be recognised as a bulk file.
        EXPECT_TRUE(run.bulk);
        EXPECT_EQ(run.skipped, c.skipped);
        ASSERT_EQ(run.model.counters.size(), 3u);
        EXPECT_EQ(run.model.counters[0].channel_counts.size(), c.monitorKept ? 2u : 0u);
        EXPECT_EQ(run.model.counters[1].channel_counts.size(), c.psdKept ? 1024u : 0u);
        EXPECT_EQ(run.model.counters[2].channel_counts.size(), c.diffKept ? 512u : 0u);
    }
}

} // namespace
