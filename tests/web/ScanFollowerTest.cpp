// Following the scan tool's data files: the newest is the scan in progress while it grows,
// its curve and peak; the finished ones listed.
#include "tests/support/GaussianScan.h"
#include "tests/support/TempDir.h"
#include "web/ScanFollower.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <utime.h>

namespace {

// The lines of a whole scan file: the head (up to the column head) and the data lines.
void splitScan(const std::string& path, std::string& head, std::vector<std::string>& rows)
{
    std::ifstream in(path);
    std::string line;
    bool columns = false;
    while (std::getline(in, line)) {
        if (!columns) {
            head += line + '\n';
            columns = line.rfind('#', 0) != 0;
        } else {
            rows.push_back(line + '\n');
        }
    }
}

void touch(const std::string& path, std::time_t when)
{
    utimbuf times{when, when};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
}

TEST(ScanFollower, TheNewestFileGrowsIntoACurveWithItsPeak)
{
    TempDir work;
    GaussianScan scan;
    ASSERT_FALSE(scan.write(work.file("whole")).empty());
    std::string head;
    std::vector<std::string> rows;
    splitScan(work.file("whole_1.dat"), head, rows);
    ASSERT_EQ(rows.size(), 23u);

    const std::string dir = work.file("scans");
    std::filesystem::create_directory(dir);
    // An older finished scan beside it.
    writeFile(dir + "/older_1.dat", head + rows[0] + rows[1] + rows[2]);
    touch(dir + "/older_1.dat", 1000);

    ScanFollower follower(dir);
    const std::string path = dir + "/align_1.dat";
    std::string text = head;
    std::time_t now = 1781006400;
    for (std::size_t k = 1; k <= rows.size(); ++k) {
        text += rows[k - 1];
        writeFile(path, text);
        touch(path, now);
        const auto r = follower.follow(now + 1);
        ASSERT_TRUE(r.current);
        EXPECT_EQ(r.current->file, path);
        EXPECT_TRUE(r.current->running) << k;
        EXPECT_EQ(r.current->rows, k);
        // One point makes no scan yet: no motor moved over it.
        EXPECT_EQ(r.current->points.size(), k == 1 ? 0u : k);
        EXPECT_EQ(r.current->centre.has_value(), k >= 5 && r.current->peakCause.empty()) << r.current->peakCause;
        ASSERT_EQ(r.recent.size(), 1u);
        EXPECT_EQ(r.recent[0].file, dir + "/older_1.dat");
        now += 2;
    }
    const auto r = follower.follow(now);
    ASSERT_TRUE(r.current && r.current->centre && r.current->fwhm);
    EXPECT_EQ(r.current->motor, "MRotate");
    EXPECT_EQ(r.current->points.front().position, 37700);
    EXPECT_EQ(r.current->points.back().position, 37700 + 22 * 50);
    EXPECT_NEAR(*r.current->centre, scan.centre, 20);
    EXPECT_NEAR(*r.current->fwhm, 2.3548 * scan.sigma, 40);

    // Left alone, it is finished and joins the list, newest first.
    const auto later = follower.follow(now + ScanFollower::MIN_STALE_SECONDS + 1);
    ASSERT_TRUE(later.current);
    EXPECT_FALSE(later.current->running);
    ASSERT_EQ(later.recent.size(), 2u);
    EXPECT_EQ(later.recent[0].file, path);
    EXPECT_EQ(later.recent[0].rows, 23u);
    EXPECT_TRUE(later.recent[0].points.empty());
}

TEST(ScanFollower, ASlowScanRunsForThreeOfItsPeriods)
{
    ScanFollower::Scan scan;
    scan.modified = 10000;
    scan.start = 9000;
    scan.lastEnd = 10000;
    struct Case {
        std::vector<long> ends;
        long after;
        bool running;
    } cases[] = {
        {{9100, 9400, 9700, 10000}, 899, true}, // a 300 s period
        {{9100, 9400, 9700, 10000}, 900, false},
        {{9998, 9999, 10000}, 19, true}, // fast points: the least wait
        {{9998, 9999, 10000}, 20, false},
        {{10000}, 2999, true}, // one point of 1000 s
        {{10000}, 3000, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ScanFollower::stillRunning(scan, c.ends, scan.modified + c.after), c.running) << c.after;
}

TEST(ScanFollower, AMissingDirectoryIsNamed)
{
    ScanFollower follower("/nonexistent/scans");
    const auto r = follower.follow(0);
    EXPECT_FALSE(r.current);
    EXPECT_NE(r.cause.find("cannot read the directory /nonexistent/scans"), std::string::npos) << r.cause;
}

} // namespace
