/*
 * Tests the NeXus/HDF5 export by writing a generated scan and a copied spectrum snapshot to a
 * file, then reading the result back with tools outside the exporter. The fixture builds and loads
 * both inputs in the scratch directory before each test. Three tests run a Python listing script
 * through h5py. Its output lines, marked G for a group, A for an attribute and D for a dataset,
 * are matched against the expected structure, values, units and entry names. Other tests read the
 * file with h5dump, check failure causes and the replacement of an earlier file, and check the
 * local-time text with its offset.
 */
#include "rawdata/NexusExport.h"

#include "tests/rawdata/ExternalTools.h"
#include "tests/rawdata/GoldenModels.h"
#include "tests/rawdata/RawDataFiles.h"
#include "tests/support/GaussianScan.h"

#include <map>
#include <set>
#include <sstream>

namespace {

// Fixture that, before each test, writes a 23-point seed-0 scan and copies the golden PSD
// snapshot, then loads both so every test can export them.
class NexusExportTest : public RawDataFiles {
protected:
    void SetUp() override
    {
        // The base SetUp must run first: it moves into a fresh scratch directory, so the files
        // written and copied below land there and are removed at teardown.
        RawDataFiles::SetUp();
        // write returns the counts it put into rock_1.dat, so expectations are built from them
        // instead of being restated.
        scanCounts = GaussianScan{.seed = 0}.write("rock");
        // The expected MRotate axis below assumes exactly 23 points, so a change in GaussianScan's
        // defaults stops the tests here.
        ASSERT_EQ(scanCounts.size(), 23u);
        std::filesystem::copy_file(std::filesystem::path(KAVEL_SOURCE_DIR) / "tests/rawdata/golden/psd_1_1_1.dat",
                                   "psd_1_1_1.dat");
        std::string cause;
        // A fatal assertion in SetUp makes gtest skip the test body, and cause names why the load
        // failed.
        ASSERT_TRUE(scan.load("rock_1.dat", cause)) << cause;
        ASSERT_TRUE(snapshot.load("psd_1_1_1.dat", cause)) << cause;
    }

    // Renders numbers as the listing prints an array, with no spaces: {1,2,3} gives "[1,2,3]", and
    // an empty vector gives "[]".
    template <typename T> static std::string list(const std::vector<T>& values)
    {
        std::string text = "[";
        for (std::size_t i = 0; i < values.size(); ++i)
            text += (i ? "," : "") + std::to_string(values[i]);
        return text + "]";
    }

    std::vector<long> scanCounts;
    RawDataFile scan, snapshot;
};

// Each expected line must appear exactly once. Lines are held in a set, so their order is free and
// extra lines are allowed.
TEST_F(NexusExportTest, H5pyFindsEveryGroupClassAttributeAndValue)
{
    // The listing needs Python with h5py; without it the test is skipped, not failed.
    if (!external::available({external::python(), "-c", "import h5py"}))
        GTEST_SKIP() << "Debian's python3-h5py is not installed";
    std::string cause;
    ASSERT_TRUE(NexusExport::write({&scan, &snapshot}, "out.nxs", cause)) << cause;
    int status = 0;
    std::istringstream listing(
        external::run({external::python(), external::script("nexus_listing.py"), "out.nxs"}, status));
    // A nonzero exit status from the listing script stops the test before any line is compared.
    ASSERT_EQ(status, 0);
    std::set<std::string> lines;
    for (std::string line; std::getline(listing, line);)
        lines.insert(line);

    // MRotate positions start at 37700 and step by 50, so the last of the 23 is 37700 + 50 * 22 =
    // 38800.
    std::vector<int> rotate, channels;
    for (int i = 0; i < 23; ++i)
        rotate.push_back(37700 + 50 * i);
    std::vector<long> psd, diff;
    // The snapshot's 1024-channel spectrum and 512-channel Diff counter come from the golden
    // models, and its channel axis is just 0 to 1023.
    for (int i = 0; i < 1024; ++i) {
        psd.push_back(golden::psdCount(i));
        channels.push_back(i);
    }
    for (int i = 0; i < 512; ++i)
        diff.push_back(golden::diffCount(i));
    const std::string expected[] = {
        "A /@NX_class=NXroot",
        "A /@default=rock_1",
        "A /@file_name=out.nxs",
        // The scan: one entry with its times in local time and its offset from UTC.
        "A /rock_1@NX_class=NXentry",
        "A /rock_1@default=data",
        "D /rock_1/title str=rock_1.dat",
        "D /rock_1/start_time str=2026-06-09T14:00:00+02:00",
        "D /rock_1/end_time str=2026-06-09T14:00:45+02:00",
        "D /rock_1/run i4=1",
        "A /rock_1/sample@NX_class=NXsample",
        "D /rock_1/sample/name str=rock",
        "D /rock_1/sample/ms_collimator str=40 min",
        "D /rock_1/sample/ms_slits str=10 x 40 mm",
        "D /rock_1/sample/sample_holder str=Al can",
        "D /rock_1/sample/sample_environment str=none",
        "D /rock_1/sample/sd_slits str=5 mm",
        "D /rock_1/sample/detector_position str=2theta 90 deg",
        "A /rock_1/data@NX_class=NXdata",
        "A /rock_1/data@signal=counts",
        "A /rock_1/data@axes=MRotate",
        "A /rock_1/data@MRotate_indices=0",
        "D /rock_1/data/counts i8=" + list(scanCounts),
        "D /rock_1/data/MRotate i4=" + list(rotate),
        "A /rock_1/monitor@NX_class=NXmonitor",
        "D /rock_1/monitor/name str=Monitor",
        "D /rock_1/monitor/data i8=" + list(scanCounts),
        "D /rock_1/monitor/Time_sec i8=" + list(std::vector<long>(23, 1)),
        "A /rock_1/monitor/Time_sec@long_name=Time-sec",
        "A /rock_1/instrument@NX_class=NXinstrument",
        "A /rock_1/instrument/MRotate@NX_class=NXpositioner",
        "D /rock_1/instrument/MTilt/value i4=" + list(std::vector<int>(23, 2500)),
        // The snapshot: spectra against channel, standing motors as single values.
        "A /psd_1_1_1@NX_class=NXentry",
        "A /psd_1_1_1@default=PSD_data",
        "D /psd_1_1_1/start_time str=2025-12-15T13:00:00+01:00",
        "D /psd_1_1_1/end_time str=2025-12-15T13:10:00+01:00",
        "D /psd_1_1_1/run i4=1",
        "D /psd_1_1_1/item i4=1",
        "D /psd_1_1_1/snapshot i4=1",
        "D /psd_1_1_1/sample/name str=Si powder",
        "A /psd_1_1_1/PSD_data@NX_class=NXdata",
        "A /psd_1_1_1/PSD_data@signal=counts",
        "A /psd_1_1_1/PSD_data@axes=channel",
        "A /psd_1_1_1/PSD_data@channel_indices=0",
        "D /psd_1_1_1/PSD_data/counts i8=" + list(psd),
        "D /psd_1_1_1/PSD_data/channel i4=" + list(channels),
        "D /psd_1_1_1/Diff_data/counts i8=" + list(diff),
        "A /psd_1_1_1/instrument/PSD@NX_class=NXdetector",
        "D /psd_1_1_1/instrument/PSD/Total f8=1000000.0",
        "D /psd_1_1_1/instrument/PSD/Time_sec f8=600.0",
        "A /psd_1_1_1/monitor@NX_class=NXmonitor",
        "D /psd_1_1_1/monitor/data i8=[5123]",
        "D /psd_1_1_1/monitor/Rate f8=[8.53833]",
        "D /psd_1_1_1/instrument/STable/value i4=1200",
        "D /psd_1_1_1/instrument/STable/angle f8=45.5",
        "A /psd_1_1_1/instrument/STable/angle@units=degrees",
        "D /psd_1_1_1/instrument/SSlit/value i4=-5",
        "D /psd_1_1_1/instrument/DArmRotate/angle f8=[30.1235]",
    };
    // substr(0, 200) keeps failure messages short for the long array lines.
    for (const std::string& line : expected)
        EXPECT_EQ(lines.count(line), 1u) << line.substr(0, 200);
    // SSlit must appear as a group line, since its value is a dataset inside it.
    EXPECT_EQ(lines.count("G /psd_1_1_1/instrument/SSlit"), 1u);
}

// Checks the units attribute of named datasets. It then checks that every dataset inside a
// positioner, monitor, detector or data group has units, except those named name or channel.
TEST_F(NexusExportTest, PositionsCountsAndTimesCarryTheirUnits)
{
    if (!external::available({external::python(), "-c", "import h5py"}))
        GTEST_SKIP() << "Debian's python3-h5py is not installed";
    std::string cause;
    ASSERT_TRUE(NexusExport::write({&scan, &snapshot}, "units.nxs", cause)) << cause;
    int status = 0;
    std::istringstream listing(
        external::run({external::python(), external::script("nexus_listing.py"), "units.nxs"}, status));
    ASSERT_EQ(status, 0);
    std::set<std::string> lines;
    std::map<std::string, std::string> classes;
    std::vector<std::string> datasets;
    for (std::string line; std::getline(listing, line);) {
        lines.insert(line);
        // Maps each group path to its NX_class. For "A /rock_1@NX_class=NXentry", at is 9, the
        // path is substr(2, 7) = "/rock_1", and the class starts 10 characters after at.
        if (const auto at = line.find("@NX_class="); line.rfind("A ", 0) == 0 && at != std::string::npos)
            classes[line.substr(2, at - 2)] = line.substr(at + 10);
        // A dataset path ends at the first space after position 2, before the type and the value.
        if (line.rfind("D ", 0) == 0)
            datasets.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    // The prefix "A " plus "@units=" is 9 characters, hence path.size() + 9. Matching the whole
    // prefix keeps "/a/b" from matching "/a/bc". A path with no units gives "(none)".
    const auto units = [&](const std::string& path) {
        for (const std::string& line : lines)
            if (line.rfind("A " + path + "@units=", 0) == 0)
                return line.substr(path.size() + 9);
        return std::string("(none)");
    };
    const struct {
        const char* path;
        const char* units;
    } cases[] = {
        {"/rock_1/instrument/MRotate/value", "pulses"},
        {"/rock_1/instrument/MTilt/value", "pulses"},
        {"/rock_1/data/MRotate", "pulses"},
        {"/rock_1/data/counts", "counts"},
        {"/rock_1/monitor/Counts", "counts"},
        {"/rock_1/monitor/Time_sec", "s"},
        {"/psd_1_1_1/instrument/STable/value", "pulses"},
        {"/psd_1_1_1/instrument/STable/angle", "degrees"},
        {"/psd_1_1_1/instrument/SSlit/value", "pulses"},
        {"/psd_1_1_1/instrument/DArmRotate/angle", "degrees"},
        {"/psd_1_1_1/instrument/PSD/data", "counts"},
        {"/psd_1_1_1/instrument/PSD/Total", "counts"},
        {"/psd_1_1_1/instrument/PSD/Time_sec", "s"},
        {"/psd_1_1_1/PSD_data/counts", "counts"},
        {"/psd_1_1_1/monitor/Counts", "counts"},
        {"/psd_1_1_1/monitor/Time_sec", "s"},
        {"/psd_1_1_1/monitor/Rate", "counts/s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(units(c.path), c.units) << c.path;
    // And no value of a positioner, counter or plot goes without one.
    for (const std::string& path : datasets) {
        // Splits at the last slash into parent group and leaf. A parent with no NX_class line maps
        // to the empty string and is not checked.
        const std::string group = path.substr(0, path.rfind('/'));
        const std::string leaf = path.substr(path.rfind('/') + 1);
        const std::string nxClass = classes.count(group) ? classes[group] : "";
        if ((nxClass == "NXpositioner" || nxClass == "NXmonitor" || nxClass == "NXdetector" || nxClass == "NXdata") &&
            leaf != "name" && leaf != "channel") {
            EXPECT_NE(units(path), "(none)") << path;
        }
    }
    // Guards against a listing so short that the loop above would check almost nothing.
    EXPECT_GT(datasets.size(), 20u);
}

// Appends a second 7-point run to rock_1.dat. loadRuns must then give two runs, exported as
// entries suffixed _run1 and _run2, while the snapshot keeps its plain name.
TEST_F(NexusExportTest, EachRunOfAFileIsAnEntryOfItsOwn)
{
    if (!external::available({external::python(), "-c", "import h5py"}))
        GTEST_SKIP() << "Debian's python3-h5py is not installed";
    // The same sample started again: its second run appended to the same file.
    const std::vector<long> again = GaussianScan{.centre = 38400, .points = 7, .seed = 0}.write("rock");
    std::vector<RawDataFile> runs;
    std::string cause;
    ASSERT_TRUE(RawDataFile::loadRuns("rock_1.dat", runs, cause)) << cause;
    ASSERT_EQ(runs.size(), 2u);
    ASSERT_TRUE(NexusExport::write({&runs[0], &runs[1], &snapshot}, "runs.nxs", cause)) << cause;
    int status = 0;
    std::istringstream listing(
        external::run({external::python(), external::script("nexus_listing.py"), "runs.nxs"}, status));
    ASSERT_EQ(status, 0);
    std::set<std::string> lines, entries;
    for (std::string line; std::getline(listing, line);) {
        lines.insert(line);
        // A top-level group line is "G /name" with no slash after position 3; substr(3) keeps the
        // name.
        if (line.size() > 3 && line.rfind("G /", 0) == 0 && line.find('/', 3) == std::string::npos)
            entries.insert(line.substr(3));
    }
    EXPECT_EQ(entries, (std::set<std::string>{"rock_1_run1", "rock_1_run2", "psd_1_1_1"}));
    std::vector<int> rotate;
    // The second run's seven positions also start at 37700 and step by 50.
    for (int i = 0; i < 7; ++i)
        rotate.push_back(37700 + 50 * i);
    // Both runs keep run number 1 and differ only in their titles, which carry the run index and
    // the line range of each.
    for (const std::string& line : std::vector<std::string>{
             "A /@default=rock_1_run1",
             "D /rock_1_run1/title str=rock_1.dat, run 1 of 2, lines 1 to 34",
             "D /rock_1_run1/data/counts i8=" + list(scanCounts),
             "D /rock_1_run2/title str=rock_1.dat, run 2 of 2, lines 35 to 52",
             "D /rock_1_run2/data/counts i8=" + list(again),
             "D /rock_1_run2/data/MRotate i4=" + list(rotate),
             "D /rock_1_run2/run i4=1",
             "D /psd_1_1_1/title str=psd_1_1_1.dat",
         })
        EXPECT_EQ(lines.count(line), 1u) << line.substr(0, 200);
}

// h5dump -A prints the structure, which is searched for group names, classes and the signal and
// axes attributes. The counts dataset is then dumped without indices on one unwrapped line. It
// must equal the fixture's counts joined by ", " and be stored as 64-bit little-endian integers.
TEST_F(NexusExportTest, H5dumpReadsTheSameStructure)
{
    if (!external::available({"/usr/bin/h5dump", "--version"}))
        GTEST_SKIP() << "hdf5-tools (h5dump) is not installed";
    std::string cause;
    ASSERT_TRUE(NexusExport::write({&scan}, "scan.nxs", cause)) << cause;
    int status = 0;
    const std::string header = external::run({"/usr/bin/h5dump", "-A", "scan.nxs"}, status);
    for (const char* group :
         {"GROUP \"rock_1\"", "GROUP \"data\"", "GROUP \"monitor\"", "GROUP \"sample\"", "\"NXentry\"", "\"NXdata\"",
          "\"NXmonitor\"", "\"NXsample\"", "\"NXpositioner\"", "ATTRIBUTE \"signal\"", "ATTRIBUTE \"axes\""})
        EXPECT_NE(header.find(group), std::string::npos) << group;
    const std::string counts =
        external::run({"/usr/bin/h5dump", "-y", "-w", "0", "-d", "/rock_1/data/counts", "scan.nxs"}, status);
    std::string values;
    for (std::size_t i = 0; i < scanCounts.size(); ++i)
        values += (i ? ", " : "") + std::to_string(scanCounts[i]);
    EXPECT_NE(counts.find(values + "\n"), std::string::npos) << counts;
    EXPECT_NE(counts.find("H5T_STD_I64LE"), std::string::npos);
}

// A path that cannot be created and a repeated entry name each fail with a fixed cause. The
// repeated one must leave neither the target nor its .partial file behind.
TEST_F(NexusExportTest, FailureLeavesNoFileAndNamesTheCause)
{
    std::string cause;
    EXPECT_FALSE(NexusExport::write({&scan}, "missing/out.nxs", cause));
    EXPECT_EQ(cause, "missing/out.nxs: HDF5 cannot create the file");
    EXPECT_FALSE(NexusExport::write({&scan, &scan}, "twice.nxs", cause));
    EXPECT_EQ(cause, "rock_1.dat: its entry name \"rock_1\" is not usable or not unique");
    EXPECT_FALSE(std::filesystem::exists("twice.nxs"));
    EXPECT_FALSE(std::filesystem::exists("twice.nxs.partial"));
    // An earlier export is replaced whole.
    std::ofstream("again.nxs") << "old";
    ASSERT_TRUE(NexusExport::write({&snapshot}, "again.nxs", cause)) << cause;
    EXPECT_EQ(contents("again.nxs").substr(1, 3), "HDF");
}

// Sets TZ itself rather than using the fixture. Each result carries the offset in force at its own
// instant: +01:00 in winter and +02:00 in summer under the central European rule. A zone 3:30 west
// of UTC gives -03:30 for time 0. TZ is unset at the end so later tests see the default.
TEST(NexusTime, IsoTimeCarriesTheOffsetOfItsDate)
{
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    EXPECT_EQ(NexusExport::isoTime(1765800000), "2025-12-15T13:00:00+01:00");
    EXPECT_EQ(NexusExport::isoTime(1781006400), "2026-06-09T14:00:00+02:00");
    setenv("TZ", "NST+3:30", 1);
    tzset();
    EXPECT_EQ(NexusExport::isoTime(0), "1969-12-31T20:30:00-03:30");
    unsetenv("TZ");
    tzset();
}

} // namespace
