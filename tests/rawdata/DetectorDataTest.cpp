/*
 * Tests DetectorData on three inputs: event files written by Mesy::EventFileWriter, matrix raw
 * files of 1024 positions by 1024 amplitudes, and the export of raw files into one HDF5 file. Each
 * load is preceded by kindOf, which sorts a path into event file, raw file or none, and is
 * followed by summary or a check of the failure cause. The export test reads its output back
 * through the HDF5 C library, so it checks the written layout rather than DetectorData's own
 * reader.
 */
#include "mesy/EventFileWriter.h"
#include "rawdata/DetectorData.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace {

// A matrix raw file with the given counts at (position, amplitude); rows beyond lines
// are left out, and a row of fewer counts when short is set.
std::string matrix(const std::vector<std::array<int, 3>>& counts, int lines = 1024, int shortRow = -1)
{
    // The matrix is always 1024 by 1024, and rows past that reuse it through r % 1024. For lines =
    // 1025, row 1024 repeats row 0, which gives the loader one position too many.
    std::vector<std::vector<int>> m(1024, std::vector<int>(1024, 0));
    for (const auto& [p, a, n] : counts)
        m[static_cast<std::size_t>(p)][static_cast<std::size_t>(a)] = n;
    // The loader requires exactly this first line; the "scan file" fault shows that any other
    // first line is refused.
    std::string text = "#down: position, left: amplitudes\n";
    for (int r = 0; r < lines; ++r) {
        const int width = r == shortRow ? 1023 : 1024;
        for (int c = 0; c < width; ++c)
            text += " " + std::to_string(m[static_cast<std::size_t>(r % 1024)][static_cast<std::size_t>(c)]);
        text += "\n";
    }
    return text;
}

TEST(DetectorData, EventFileSummaryPerTubeWithTheTimeSpan)
{
    TempDir dir;
    Mesy::EventFileWriter::Setup setup;
    // active gets two default entries, the same count as the modules listed next.
    setup.active.resize(2);
    setup.modules = {0, 1};
    setup.variant = "fixed";
    const std::string file = dir.file("run.nxs");
    {
        Mesy::EventFileWriter writer(file, setup);
        std::string cause;
        ASSERT_TRUE(writer.open(cause)) << cause;
        // 1.5 s after the epoch at tick 0; buffers at 0 and 1.25 s of module time.
        writer.anchor(0, 1'500'000'000);
        // The second buffer starts at 12,500,000 ticks, and the summary reports it 1.25 s after
        // the first, so one tick is 100 ns. Its second header field is 1, and its neutron is
        // reported under module 1.
        Mesy::DataBuffer::Header header{1, 0, 0, {}};
        writer.beginBuffer(header);
        // The first argument is the tube and the third the position. Tube 29 is reported as MPSD
        // 3, channel 5, because 29 = 3 * 8 + 5; likewise tube 63 is MPSD 7, channel 7.
        writer.neutron(29, 7, 12, 0);
        writer.neutron(29, 8, 700, 0);
        // This neutron is written after tube 29, yet the summary lists tube 0 first: lines come
        // out ordered by module and then tube.
        writer.neutron(0, 9, 5, 0);
        writer.endBuffer();
        header = {2, 1, 12'500'000, {}};
        writer.beginBuffer(header);
        writer.neutron(63, 1, 1023, 0);
        writer.endBuffer();
        ASSERT_TRUE(writer.close(cause)) << cause;
    }
    ASSERT_EQ(DetectorData::kindOf(file), DetectorData::Kind::EventFile);
    DetectorData data;
    std::string cause;
    ASSERT_TRUE(data.loadEventFile(file, cause)) << cause;
    // TZ must be set before summary is called so that the times print with +00:00.
    setenv("TZ", "UTC", 1);
    tzset();
    std::string text = data.summary();
    // The run's own times are the wall clock of the test: checked for their form only.
    const auto runLine = text.find("\nrun: ");
    ASSERT_NE(runLine, std::string::npos) << text;
    // This removes everything from the character after the newline up to and including the next
    // newline, so the whole run line is gone and the text around it joins cleanly.
    text.erase(runLine + 1, text.find('\n', runLine + 1) - runLine);
    EXPECT_EQ(text, file + ": detector event file, variant fixed\n"
                           "4 neutron events in 2 buffers, 1970-01-01T00:00:01.500+00:00 to "
                           "1970-01-01T00:00:02.750+00:00 (1.250 s)\n"
                           "module 0 tube 0 (MPSD 0, channel 0): 1 events, positions 5 to 5\n"
                           "module 0 tube 29 (MPSD 3, channel 5): 2 events, positions 12 to 700\n"
                           "module 1 tube 63 (MPSD 7, channel 7): 1 events, positions 1023 to 1023\n");
}

TEST(DetectorData, MatrixRawFileAndItsFaults)
{
    TempDir dir;
    writeFile(dir.file("good.dat"), matrix({{3, 100, 5}, {3, 101, 2}, {900, 0, 1}}));
    ASSERT_EQ(DetectorData::kindOf(dir.file("good.dat")), DetectorData::Kind::RawFile);
    DetectorData data;
    std::string cause;
    ASSERT_TRUE(data.loadRawFile(dir.file("good.dat"), cause)) << cause;
    // The event count is the sum of all counts, 5 + 2 + 1 = 8. The range runs over the positions
    // holding counts, 3 to 900.
    EXPECT_EQ(data.summary(), dir.file("good.dat") + ": detector raw file, 8 neutron events, positions 3 to 900\n");

    const struct {
        const char* name;
        std::string text;
        const char* cause;
    } faults[] = {
        {"short row", matrix({}, 1024, 17), "line 19: not 1024 counts"},
        {"few rows", matrix({}, 1000), "holds 1000 positions, not 1024"},
        {"many rows", matrix({}, 1025), "line 1026: more than 1024 positions"},
        {"not a number", "#down: position, left: amplitudes\n 1 x 3\n", "line 2: not 1024 counts"},
        {"scan file", "some other header\n", "not a detector raw file: its first line is not \"#down: position, "
                                             "left: amplitudes\""},
    };
    // The same DetectorData and cause are reused after the successful load, so each case checks
    // only the failure and its newly written cause.
    for (const auto& f : faults) {
        writeFile(dir.file("bad.dat"), f.text);
        EXPECT_FALSE(data.loadRawFile(dir.file("bad.dat"), cause)) << f.name;
        EXPECT_EQ(cause, f.cause) << f.name;
    }
    // A file that is not HDF5 and is not a raw file, like a path that does not exist, is
    // Kind::None rather than an error.
    writeFile(dir.file("other"), "HDF? no\n");
    EXPECT_EQ(DetectorData::kindOf(dir.file("other")), DetectorData::Kind::None);
    EXPECT_EQ(DetectorData::kindOf(dir.file("missing")), DetectorData::Kind::None);
    // An HDF5 file without events is no event file.
    writeFile(dir.file("fake.nxs"), "\x89HDF\r\n\x1a\n and then nothing");
    // The bytes start with the HDF5 signature but hold nothing after it, so loading fails at
    // HDF5's own open step.
    EXPECT_FALSE(data.loadEventFile(dir.file("fake.nxs"), cause));
    EXPECT_EQ(cause, "HDF5 cannot open it");
}

} // namespace

namespace {

// Returns an empty vector when the dataset cannot be opened or read; callers test size to tell.
std::vector<std::uint32_t> readCounts(const std::string& file, const std::string& set)
{
    // H5S_ALL reads the whole dataset into this buffer, so it is sized to the full 1024 by 1024
    // matrix first.
    std::vector<std::uint32_t> counts(1024 * 1024);
    const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t d = H5Dopen2(f, set.c_str(), H5P_DEFAULT);
    if (d < 0 || H5Dread(d, H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, counts.data()) < 0)
        counts.clear();
    if (d >= 0)
        H5Dclose(d);
    H5Fclose(f);
    return counts;
}

// Each matrix raw file as an entry named after it, its counts by position and amplitude;
// a file that cannot be read leaves no output at all.
TEST(DetectorData, MatrixRawFilesExportedToNeXus)
{
    TempDir dir;
    writeFile(dir.file("run_raw1.dat"), matrix({{3, 100, 5}, {1023, 0, 9}}));
    writeFile(dir.file("run_raw2.dat"), matrix({{0, 1023, 4}}));
    std::string cause;
    ASSERT_TRUE(DetectorData::exportRawFiles({dir.file("run_raw1.dat"), dir.file("run_raw2.dat")}, dir.file("out.nxs"),
                                             cause))
        << cause;
    // Each entry is named after its file without ".dat", and holds data/counts.
    const auto first = readCounts(dir.file("out.nxs"), "/run_raw1/data/counts");
    const auto second = readCounts(dir.file("out.nxs"), "/run_raw2/data/counts");
    ASSERT_EQ(first.size(), 1024u * 1024);
    ASSERT_EQ(second.size(), 1024u * 1024);
    // Counts are row-major, with position as the row: position 3, amplitude 100 sits at 3 * 1024 +
    // 100 = 3172.
    EXPECT_EQ(first[3 * 1024 + 100], 5u);
    EXPECT_EQ(first[1023 * 1024 + 0], 9u);
    EXPECT_EQ(first[100 * 1024 + 3], 0u) << "position by amplitude, not transposed";
    // Index 1023 is position 0, amplitude 1023.
    EXPECT_EQ(second[1023], 4u);

    // The 1000-row file fails even though the first file is valid. The cause is prefixed with that
    // file's path, and neither the output file nor a ".partial" file is left behind.
    writeFile(dir.file("run_raw3.dat"), matrix({}, 1000));
    EXPECT_FALSE(DetectorData::exportRawFiles({dir.file("run_raw1.dat"), dir.file("run_raw3.dat")},
                                              dir.file("bad.nxs"), cause));
    EXPECT_EQ(cause, dir.file("run_raw3.dat") + ": holds 1000 positions, not 1024");
    EXPECT_FALSE(std::filesystem::exists(dir.file("bad.nxs")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("bad.nxs.partial")));
}

} // namespace
