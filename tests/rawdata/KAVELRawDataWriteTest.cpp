/*
 * Checks what KAVELRawData writes: exact bytes against golden files, names and numbers of samples,
 * runs, items and snapshots, and links to the newest snapshot. It also checks the choice of SINGLE
 * or BULK by the widest counter, and that incomplete models are refused. Tests write into the
 * working directory and inspect it through files and contents. WriteNewSample opens a sample at a
 * given run number, and WriteNewItem, WriteNewRun and WriteNewSnapshot then advance from the last
 * entry in runs. Calling them before any sample fails. Numbers are chosen to step around files
 * already on disk.
 */
#include "tests/rawdata/GoldenModels.h"
#include "tests/rawdata/RawDataFiles.h"

#include <climits>
#include <functional>
#include <sstream>
#include <streambuf>

namespace {

using Files = std::vector<std::string>;

class RawDataWrite : public RawDataFiles {};

// A small model that writes as SINGLE or BULK depending on its counter's width.
KAVELRawData modelWithChannels(int channels)
{
    KAVELRawData model;
    model.addCounterHead("Det", channels, 0, golden::numbered("c", channels, {}));
    // Every channel counts 3. M is a scanning motor at 10 pulses with no angle, and there is one
    // row whose times are ten seconds apart.
    model.addCounts("Det", std::vector<long>(static_cast<std::size_t>(channels), 3), nullptr);
    model.addMotor("M", 10, false, nullptr);
    model.start_times.push_back(1765800000);
    model.end_times.push_back(1765800010);
    return model;
}

TEST_F(RawDataWrite, ScanToolRunMakesOneSingleFileWithOneHead)
{
    KAVELRawData model = golden::scanSetup();
    for (const auto& point : golden::SCAN_POINTS) {
        golden::addScanPoint(model, point);
        // The first point opens the sample and later points go in as items, all into the single
        // file scan_1.dat with one head.
        EXPECT_TRUE(&point == golden::SCAN_POINTS ? model.WriteNewSample("scan", true, 1) : model.WriteNewItem(true));
    }
    EXPECT_EQ(contents("scan_1.dat"), golden("scan_1.dat"));
    EXPECT_EQ(files(), Files{"scan_1.dat"});
    // The last runs entry records the sample name, run 1 and the last item number reached.
    EXPECT_EQ(model.runs.back(), (KAVELRawData::run_data{"scan", 1, 3, 1}));
}

TEST_F(RawDataWrite, BulkSnapshotMatchesGoldenAndKeepsOnlyHeadsAfterClearing)
{
    KAVELRawData model = golden::bulkModel();
    ASSERT_TRUE(model.WriteNewSample("psd", true, 1));
    EXPECT_EQ(contents("psd_1_1_1.dat"), golden("psd_1_1_1.dat"));
    // A bulk sample makes the snapshot psd_1_1_1.dat and the link psd_1_1 naming it by bare file
    // name.
    EXPECT_EQ(std::filesystem::read_symlink("psd_1_1"), "psd_1_1_1.dat");

    std::vector<int> positions;
    std::vector<double> angles;
    bool standing = false, noAngles = false;
    // After a bulk write the standing motor STable keeps its position. Scanning motors, counts and
    // times are emptied, while captions and comments stay for the next snapshot.
    ASSERT_TRUE(model.getMotor("STable", positions, standing, noAngles, angles));
    EXPECT_EQ(positions, std::vector<int>{1200});
    ASSERT_TRUE(model.getMotor("DArmRotate", positions, standing, noAngles, angles));
    EXPECT_TRUE(positions.empty());
    EXPECT_TRUE(angles.empty());
    for (const auto& counter : model.counters) {
        EXPECT_TRUE(counter.channel_counts.empty() && counter.additional_counts.empty()) << counter.name;
        EXPECT_FALSE(counter.captions.empty()) << counter.name;
    }
    EXPECT_TRUE(model.start_times.empty() && model.end_times.empty());
    EXPECT_EQ(model.comments[KAVELRawData::SAMPLE], "Si powder");
}

TEST_F(RawDataWrite, SnapshotsOfAnItemGetFilesOfTheirOwnAndTheLinkNamesTheNewest)
{
    KAVELRawData model = modelWithChannels(64);
    ASSERT_TRUE(model.WriteNewSample("s", false, 1));
    ASSERT_TRUE(model.WriteNewSnapshot(false));
    ASSERT_TRUE(model.WriteNewSnapshot(false));
    // Each snapshot takes the next number and the item link moves to the newest.
    EXPECT_EQ(files(), (Files{"s_1_1", "s_1_1_1.dat", "s_1_1_2.dat", "s_1_1_3.dat"}));
    EXPECT_EQ(std::filesystem::read_symlink("s_1_1"), "s_1_1_3.dat");
    // Every snapshot is a complete file.
    EXPECT_EQ(contents("s_1_1_1.dat"), contents("s_1_1_3.dat"));

    ASSERT_TRUE(model.WriteNewItem(false));
    ASSERT_TRUE(model.WriteNewRun(false));
    // A new item and a new run each start again at snapshot 1 with a link of their own.
    EXPECT_EQ(std::filesystem::read_symlink("s_1_2"), "s_1_2_1.dat");
    EXPECT_EQ(std::filesystem::read_symlink("s_2_1"), "s_2_1_1.dat");
}

TEST_F(RawDataWrite, NewBulkSampleSkipsRunsThatHaveAFirstSnapshot)
{
    // Runs 1, 2 and 4 already have a first snapshot, so a sample asked to start at run 1 takes run
    // 3, the first free one. The earlier file stays as it was.
    for (const char* existing : {"s_1_1_1.dat", "s_2_1_1.dat", "s_4_1_1.dat"})
        std::ofstream(existing) << "earlier\n";
    KAVELRawData model = modelWithChannels(11);
    ASSERT_TRUE(model.WriteNewSample("s", true, 1));
    EXPECT_EQ(model.runs.back().run, 3);
    EXPECT_EQ(contents("s_1_1_1.dat"), "earlier\n");
    EXPECT_EQ(std::filesystem::read_symlink("s_3_1"), "s_3_1_1.dat");
}

TEST_F(RawDataWrite, FileKindFollowsTheWidestCounter)
{
    struct Case {
        int channels;
        Files made;
        const char* kindLine;
    };
    // Ten channels still give the SINGLE file s_1.dat, while eleven give a BULK snapshot and its
    // link.
    const Case cases[] = {{10, {"s_1.dat"}, "# KAVEL RAW datafile version 1 SINGLE\n"},
                          {11, {"s_1_1", "s_1_1_1.dat"}, "# KAVEL RAW datafile version 1 BULK\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        // The 10-channel case leaves s_1.dat behind, so it is removed before each case and files()
        // sees only that case's output.
        std::filesystem::remove_all("s_1.dat");
        KAVELRawData model = modelWithChannels(c.channels);
        ASSERT_TRUE(model.WriteNewSample("s", true, 1));
        EXPECT_EQ(files(), c.made);
        // rfind at position 0 tests that the file starts with the kind line.
        EXPECT_EQ(contents(c.made.back()).rfind(c.kindLine, 0), 0u);
    }
}

TEST_F(RawDataWrite, SingleRunsGetFilesOfTheirOwnWithAHeadEach)
{
    KAVELRawData model = modelWithChannels(2);
    ASSERT_TRUE(model.WriteNewSample("s", false, 1));
    ASSERT_TRUE(model.WriteNewItem(false));
    ASSERT_TRUE(model.WriteNewRun(false));
    EXPECT_EQ(files(), (Files{"s_1.dat", "s_2.dat"}));
    const std::string head = "# KAVEL RAW";
    const std::string run1 = contents("s_1.dat"), run2 = contents("s_2.dat");
    // The head appears only at the start of run 1's file, so the item was appended without a
    // second head.
    EXPECT_EQ(run1.find(head, 1), std::string::npos);
    // Run 1's file holds exactly one line more than run 2's file, which starts afresh with its own
    // head.
    EXPECT_EQ(std::count(run1.begin(), run1.end(), '\n'), std::count(run2.begin(), run2.end(), '\n') + 1);
    EXPECT_EQ(run2.rfind(head, 0), 0u);
}

TEST_F(RawDataWrite, LinkInASubdirectoryResolvesToItsSnapshot)
{
    std::filesystem::create_directory("sub");
    KAVELRawData model = modelWithChannels(20);
    ASSERT_TRUE(model.WriteNewSample("sub/s", true, 1));
    // The link target is a bare file name, so a link inside sub resolves to the snapshot beside
    // it.
    EXPECT_TRUE(std::filesystem::equivalent("sub/s_1_1", "sub/s_1_1_1.dat"));
}

TEST_F(RawDataWrite, BulkFileOfOneSmallCounterListsOnlyItsCaptions)
{
    KAVELRawData model;
    model.addCounterHead("Mon", 2, 1, {"Counts", "Time-sec", "Rate"});
    const std::vector<double> rate{2.5};
    model.addCounts("Mon", {5, 2}, &rate);
    model.start_times.push_back(0);
    model.end_times.push_back(0);
    std::ostringstream out;
    ASSERT_TRUE(model.write(out, true, false));
    const std::string text = out.str();
    // The table lists Mon's two channel captions, without the Rate caption, and with no counts
    // after them.
    EXPECT_EQ(text.substr(text.find("# Number of counters")),
              "# Number of counters: 1\n"
              "#\t counter_name number_of_channels number_of_additionals [channel_couts] [additional_counts] "
              "[captions]\n"
              "# caption_of_maximum [counts]\nCounts \nTime-sec \n");
}

TEST_F(RawDataWrite, ScanningMotorWithAnglesWritesPositionAndAngle)
{
    KAVELRawData model = modelWithChannels(1);
    const double angle = -0.5;
    model.addMotor("Omega", -120, false, &angle);
    model.addMotor("Table", 7, true, nullptr);
    std::ostringstream out;
    ASSERT_TRUE(model.write(out, false, true));
    // The standing motor Table goes into the head without an angle. Omega's column gets pulse and
    // degrees, and its row writes -120 then -0.5 after a double space.
    EXPECT_EQ(out.str().substr(out.str().find("# Number of stationary")),
              "# Number of stationary motors: 1\n#\tname position_in_pulses position_in_angles\n#\tTable 7\n"
              "Det [c0] M [pulse] Omega [pulse,degrees]  start_date(LOCAL) end_date(LOCAL)\n"
              "3 10 -120  -0.5  2025-12-15 13:00:00 2025-12-15 13:00:10\n");
}

// Every way a model can lack what a file needs.
const std::pair<const char*, std::function<void(KAVELRawData&)>> INCOMPLETE[] = {
    {"no counter", [](KAVELRawData& m) { m.clear_counters(false); }},
    {"no row", [](KAVELRawData& m) { m.clear_counters(true); }},
    {"short row", [](KAVELRawData& m) { m.counters[0].channel_counts.pop_back(); }},
    {"no additional values", [](KAVELRawData& m) { m.counters[1].additional_counts.clear(); }},
    {"captions missing", [](KAVELRawData& m) { m.counters[1].captions.pop_back(); }},
    {"no channels", [](KAVELRawData& m) { m.addCounterHead("Empty", 0, 0, {}); }},
    {"negative additionals", [](KAVELRawData& m) { m.addCounterHead("Neg", 1, -1, {"a"}); }},
    {"no start time", [](KAVELRawData& m) { m.start_times.clear(); }},
    {"no end time", [](KAVELRawData& m) { m.end_times.clear(); }},
    {"time without a date", [](KAVELRawData& m) { m.end_times.push_back(LONG_MAX); }},
    {"scanning motor without position",
     [](KAVELRawData& m) {
         // The new motor has no position while the others have one row each.
         m.motors.push_back({"New", false, true, {}, {}});
     }},
    {"standing motor without position", [](KAVELRawData& m) { m.clear_motors(true, false); }},
    {"motor without its angle", [](KAVELRawData& m) { m.motors[1].angles.clear(); }},
};

KAVELRawData completeModel()
{
    // Motors end up as M then Table and counters as Det then Mon. The index-1 spoilers therefore
    // hit Table's angle and Mon's additionals and captions.
    KAVELRawData model = modelWithChannels(3);
    const double angle = 1.5;
    model.addMotor("Table", 5, true, &angle);
    model.addCounterHead("Mon", 1, 1, {"Counts", "Rate"});
    const std::vector<double> rate{0.5};
    model.addCounts("Mon", {9}, &rate);
    return model;
}

TEST_F(RawDataWrite, IncompleteModelWritesNothingAndKeepsItsData)
{
    {
        KAVELRawData model = completeModel();
        std::ostringstream out;
        // The unspoiled model writes, so each failure below comes from its one change.
        ASSERT_TRUE(model.write(out, false, true));
    }
    for (const auto& [what, spoil] : INCOMPLETE) {
        SCOPED_TRACE(what);
        KAVELRawData model = completeModel();
        // Each change must make both kinds of write fail with no output at all. The model's data
        // must stay as it was.
        spoil(model);
        const KAVELRawData before = model;
        for (bool bulk : {false, true}) {
            std::ostringstream out;
            EXPECT_FALSE(model.write(out, bulk, true));
            EXPECT_EQ(out.str(), "");
        }
        EXPECT_FALSE(model.WriteNewSample("s", true, 1));
        EXPECT_EQ(files(), Files{});
        // The refused sample still leaves a runs entry, with snapshot 0, and no file.
        EXPECT_EQ(model.runs, (std::vector<KAVELRawData::run_data>{{"s", 1, 1, 0}}));
        EXPECT_EQ(model.counters, before.counters);
        EXPECT_EQ(model.motors, before.motors);
        EXPECT_EQ(model.start_times, before.start_times);
    }
}

TEST_F(RawDataWrite, FailedFileOperationsKeepTheRow)
{
    KAVELRawData model = completeModel();
    // With no sample opened there is nothing to continue, so these fail and record no run.
    EXPECT_FALSE(model.WriteNewSnapshot(true));
    EXPECT_FALSE(model.WriteNewItem(true));
    EXPECT_FALSE(model.WriteNewRun(true));
    EXPECT_TRUE(model.runs.empty());

    // A file that cannot be opened still uses up its snapshot number.
    EXPECT_FALSE(model.WriteNewSample("missing/s", true, 1));
    EXPECT_EQ(model.runs.back(), (KAVELRawData::run_data{"missing/s", 1, 1, 1}));

    // A disk that fills up is a failure too.
    std::filesystem::create_symlink("/dev/full", "full_1.dat");
    EXPECT_FALSE(model.WriteNewSample("full", true, 1));
    EXPECT_EQ(model.counters, completeModel().counters);
    EXPECT_EQ(model.start_times.size(), 1u);
    EXPECT_EQ(files(), Files{"full_1.dat"});
}

// Notes how much text had been written at every flush.
class FlushRecorder : public std::streambuf {
public:
    // Every character the stream has passed on.
    std::string text;
    // The size of text at each sync, i.e. at each flush.
    std::vector<std::size_t> flushes;

protected:
    // No put area is set, so every character reaches text through overflow or xsputn.
    int overflow(int c) override
    {
        if (c != traits_type::eof())
            text += static_cast<char>(c);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        text.append(s, static_cast<std::size_t>(n));
        return n;
    }
    int sync() override
    {
        flushes.push_back(text.size());
        return 0;
    }
};

// Flushes must fall exactly after each line end, and nowhere else, for both file kinds.
TEST_F(RawDataWrite, EveryLineIsFlushedAsItEnds)
{
    const KAVELRawData model = completeModel();
    for (bool bulk : {false, true}) {
        FlushRecorder recorder;
        std::ostream out(&recorder);
        ASSERT_TRUE(model.write(out, bulk, true));
        std::vector<std::size_t> lineEnds;
        for (std::size_t i = 0; i < recorder.text.size(); ++i)
            if (recorder.text[i] == '\n')
                lineEnds.push_back(i + 1);
        EXPECT_EQ(recorder.flushes, lineEnds) << bulk;
    }
}

TEST_F(RawDataWrite, SectionWritersRefuseAClosedFile)
{
    const KAVELRawData model = completeModel();
    using Writer = std::function<bool(std::ofstream&)>;
    const Writer writers[] = {
        [&](std::ofstream& f) { return model.write(f, true, true); },
        [&](std::ofstream& f) { return model.write(f, false, true); },
        [&](std::ofstream& f) { return model.writeHead(f, false); },
        [&](std::ofstream& f) { return model.writeStandingMotors(f); },
        [&](std::ofstream& f) { return model.writeBulkyScanningMotors(f); },
        [&](std::ofstream& f) { return model.writeBulkyTimes(f); },
        [&](std::ofstream& f) { return model.writeBulkyCounters(f); },
        [&](std::ofstream& f) { return model.writeSingleCountersHead(f); },
        [&](std::ofstream& f) { return model.writeSingleScanningMotors(true, f); },
        [&](std::ofstream& f) { return model.writeSingleTimes(f, false); },
        [&](std::ofstream& f) { return model.writeSingleCounters(f); },
    };
    for (const Writer& writer : writers) {
        std::ofstream closed;
        EXPECT_FALSE(writer(closed));
        // The stream stays good, so each writer gives up before writing anything to the unopened
        // file.
        EXPECT_TRUE(closed.good());
    }
}

} // namespace

namespace {

// Files of an earlier session that new numbers must step around, untouched.
TEST_F(RawDataWrite, BulkWritesNeverTouchAnExistingFile)
{
    KAVELRawData model = modelWithChannels(16);
    ASSERT_TRUE(model.WriteNewSample("s", false, 1));
    // Planted after the first sample: snapshot 2 of item 1, items 2 and 3 of run 1, and run 2.
    for (const char* earlier : {"s_1_1_2.dat", "s_1_2_1.dat", "s_1_3_1.dat", "s_2_1_1.dat"})
        std::ofstream(earlier) << "earlier\n";
    // A dangling link still occupies its name, so item 4 counts as taken.
    std::filesystem::create_symlink("elsewhere", "s_1_4_1.dat");

    ASSERT_TRUE(model.WriteNewSnapshot(false));
    // Snapshot 2 exists, so the new one is 3.
    EXPECT_EQ(model.runs.back(), (KAVELRawData::run_data{"s", 1, 1, 3}));
    EXPECT_EQ(std::filesystem::read_symlink("s_1_1"), "s_1_1_3.dat");
    ASSERT_TRUE(model.WriteNewItem(false));
    // Items 2, 3 and 4 are taken, so the new item is 5.
    EXPECT_EQ(model.runs.back(), (KAVELRawData::run_data{"s", 1, 5, 1}));
    EXPECT_EQ(std::filesystem::read_symlink("s_1_5"), "s_1_5_1.dat");
    ASSERT_TRUE(model.WriteNewRun(false));
    // Run 2 is taken, so the new run is 3.
    EXPECT_EQ(model.runs.back(), (KAVELRawData::run_data{"s", 3, 1, 1}));
    EXPECT_EQ(std::filesystem::read_symlink("s_3_1"), "s_3_1_1.dat");

    for (const char* earlier : {"s_1_1_2.dat", "s_1_2_1.dat", "s_1_3_1.dat", "s_2_1_1.dat"})
        EXPECT_EQ(contents(earlier), "earlier\n") << earlier;
    EXPECT_EQ(std::filesystem::read_symlink("s_1_4_1.dat"), "elsewhere");
    EXPECT_EQ(contents("s_1_1_3.dat"), contents("s_1_1_1.dat"));
}

TEST_F(RawDataWrite, ItemLinkReplacesOnlyALink)
{
    KAVELRawData model = modelWithChannels(16);
    // An old link naming another snapshot is repointed, but a regular file at an item's link name
    // is left as it is.
    std::filesystem::create_symlink("s_1_1_9.dat", "s_1_1");
    std::ofstream("s_1_2") << "not a link\n";
    ASSERT_TRUE(model.WriteNewSample("s", false, 1));
    EXPECT_EQ(std::filesystem::read_symlink("s_1_1"), "s_1_1_1.dat");
    ASSERT_TRUE(model.WriteNewItem(false));
    ASSERT_TRUE(model.WriteNewSnapshot(false));
    // Item 2's snapshot is still written, and its would-be link keeps the plain file's text.
    EXPECT_EQ(contents("s_1_2"), "not a link\n");
}

} // namespace
