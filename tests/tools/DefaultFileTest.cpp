/*
 * Checks update_default_file on a file named "default" in the test's working directory. The file
 * has seven header lines, a count line, that many motor lines and a free tail. Motor lines whose
 * first word equals the given name are rewritten as name, position, low and high, followed by the
 * angle with six decimals for angle motors. Lines past the declared count are never touched. Other
 * tests check that permission bits stay the same and that no temporary file is left. A failed
 * write must leave the old content, and a symlinked file must be rewritten at its target with its
 * owner, group and mode unchanged.
 */
#include "tools/DefaultFile.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

const std::string HEAD = "collimator 40'\n"
                         "slits 20 x 50  \n"
                         "holder V can\n"
                         "cryostat off\n"
                         "slits 10 x 40\n"
                         "detector 2theta 90\n"
                         "600\n";

// The count goes on a "N motors" line, so count decides how many following lines are motor lines;
// tail follows them.
std::string fileWith(const std::string& motors, int count, const std::string& tail = "0 2\nfirst extra\n last extra \n")
{
    return HEAD + std::to_string(count) + " motors\n" + motors + tail;
}

struct UpdateCase {
    const char* what;
    std::string before;
    std::string name;
    int position;
    bool angleMotor;
    double angle;
    unsigned low, high;
    std::string after;
};

class DefaultFileUpdate : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(DefaultFileUpdate, RewritesOnlyTheNamedMotorsLine)
{
    TempDir dir(true);
    const UpdateCase& c = GetParam();
    writeFile("default", c.before);
    // The low and high bounds are passed by the caller, not read back from the old line.
    EXPECT_TRUE(update_default_file(c.name, c.position, c.angleMotor, c.angle, c.low, c.high));
    EXPECT_EQ(readFile("default"), c.after);
}

const std::string MOTORS = "MTilt 2500 1000 4150\nMTiltX 5 0 9\nMRotate 38245 23568 39051 -10.000000\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultFileUpdate,
    ::testing::Values(
        UpdateCase{"unknown motor keeps every line", fileWith(MOTORS, 3), "MShift", 1, false, 0, 0, 9,
                   fileWith(MOTORS, 3)},
        UpdateCase{"a longer name is another motor", fileWith(MOTORS, 3), "MTilt", 2600, false, 0, 1000, 4150,
                   fileWith("MTilt 2600 1000 4150\nMTiltX 5 0 9\nMRotate 38245 23568 39051 -10.000000\n", 3)},
        UpdateCase{"angle motor line with angle", fileWith("DArmRotate 1 0 4289\n", 1), "DArmRotate", 4000, true,
                   (4000 - 7074.0) * -0.01, 0, 4289, fileWith("DArmRotate 4000 0 4289 30.740000\n", 1)},
        UpdateCase{"negative zero angle", fileWith("MRotate 1 2 3\n", 1), "MRotate", 36445, true,
                   (36445 - 36445.0) * (-1.0 / 180), 23568, 39051,
                   fileWith("MRotate 36445 23568 39051 -0.000000\n", 1)},
        UpdateCase{"a line loses its angle for a plain motor", fileWith(MOTORS, 3), "MRotate", -7, false, 0, 23568,
                   39051, fileWith("MTilt 2500 1000 4150\nMTiltX 5 0 9\nMRotate -7 23568 39051\n", 3)},
        UpdateCase{"every line of the name is replaced", fileWith("A 1 0 9\nA 2 0 9\n", 2), "A", 3, false, 0, 0, 9,
                   fileWith("A 3 0 9\nA 3 0 9\n", 2)},
        UpdateCase{"lines beyond the declared motors are not motor lines", fileWith("A 1 0 9\n", 0, "A 1 0 9\n"), "A",
                   3, false, 0, 0, 9, fileWith("A 1 0 9\n", 0, "A 1 0 9\n")},
        UpdateCase{"short file is written back without invented lines", HEAD + "2\nA 1 0 9\n", "A", 3, false, 0, 0, 9,
                   HEAD + "2\nA 3 0 9\n"},
        UpdateCase{"last line without line end gains one", fileWith("A 1 0 9\n", 1, "0 1\nend"), "B", 3, false, 0, 0, 9,
                   fileWith("A 1 0 9\n", 1, "0 1\nend\n")}),
    [](const auto& info) {
        // Parameter names must be identifiers, so every character that is not a letter or digit
        // becomes '_'.
        std::string name = info.param.what;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST(DefaultFile, MissingFileStaysMissing)
{
    TempDir dir(true);
    EXPECT_FALSE(update_default_file("MTilt", 1, false, 0, 0, 9));
    struct stat st {};
    // A failed update does not create the file.
    EXPECT_NE(stat("default", &st), 0);
}

TEST(DefaultFile, KeepsPermissionBitsAndLeavesNoTemporaryFile)
{
    TempDir dir(true);
    writeFile("default", fileWith(MOTORS, 3));
    chmod("default", 0640);
    EXPECT_TRUE(update_default_file("MTilt", 1, false, 0, 0, 9));
    struct stat st {};
    ASSERT_EQ(stat("default", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Exactly one entry remains, so any helper file used during the rewrite was renamed or
    // removed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(DefaultFile, FailedWriteLeavesOldFileUntouched)
{
    TempDir dir(true);
    const std::string before = fileWith(MOTORS, 3);
    writeFile("default", before);
    // A file size limit makes the write fail like a full disk, for root too.
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    // With SIGXFSZ ignored, writing past the limit fails with an error instead of ending the
    // process; both the limit and the handler are restored before the checks.
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = old;
    tiny.rlim_cur = 16;
    setrlimit(RLIMIT_FSIZE, &tiny);
    const bool written = update_default_file("MTilt", 1, false, 0, 0, 9);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(written);
    EXPECT_EQ(readFile("default"), before);
    // The single directory entry shows no partial temporary file was left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

} // namespace

namespace {

TEST(DefaultFile, LinkedFileIsWrittenAndKeepsLinkModeOwnerAndGroup)
{
    // chown to another owner needs root, so other users skip the test.
    if (geteuid() != 0)
        GTEST_SKIP() << "giving the file another owner needs root";
    TempDir dir(true);
    std::filesystem::create_directory("setup");
    writeFile("setup/instrument.default", fileWith("MTilt 1 1000 4150\n", 1));
    ASSERT_EQ(chown("setup/instrument.default", 4321, 8765), 0);
    ASSERT_EQ(chmod("setup/instrument.default", 0640), 0);
    std::filesystem::create_symlink("setup/instrument.default", "default");

    ASSERT_TRUE(update_default_file("MTilt", 2500, false, 0.0, 1000, 4150));
    EXPECT_TRUE(std::filesystem::is_symlink("default"));
    EXPECT_EQ(readFile("setup/instrument.default"), fileWith("MTilt 2500 1000 4150\n", 1));
    struct stat st {};
    ASSERT_EQ(stat("setup/instrument.default", &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The target's directory holds only the file, and the working directory holds "setup" and the
    // link, so nothing extra was created on either side.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("setup"), {}), 1);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 2);
}

} // namespace
