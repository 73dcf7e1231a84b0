/*
 * Tests LineLock and LockFile against a real pseudo-terminal and lock files in a temporary
 * directory. A lock file is named LCK.. plus the device name with its slash turned into an
 * underscore. It holds the owner's process id in ten columns and a newline. A lock is refused by a
 * live holder's file or by a flock on the device. It replaces files left by dead or unreadable
 * holders, treats every spelling of one line as one lock, and reports missing devices and
 * directories.
 */
#include "camac/LineLock.h"

#include "tests/support/Pty.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string pidLine(pid_t pid)
{
    char text[16];
    // The same text the locks write: the id right-aligned in ten columns, then a newline. For
    // example, 1234 gives six spaces, then "1234\n". Sixteen bytes hold the eleven characters and
    // the terminator.
    std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(pid));
    return text;
}

// A process id that is certainly not running: a child that has ended and been reaped.
pid_t deadPid()
{
    // The child exits at once and waitpid reaps it, so its id no longer names a live process.
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    int ignored = 0;
    waitpid(child, &ignored, 0);
    return child;
}

class LineLockTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(line.ok()); }
    std::string lockFile() const
    {
        std::string name = line.slaveName();
        // Only the first slash is replaced. For example, a name such as "pts/3" gives
        // "LCK..pts_3".
        name.replace(name.find('/'), 1, "_");
        return dir.file("LCK.." + name);
    }
    Pty line;
    TempDir dir;
};

TEST_F(LineLockTest, HoldsTheLockFileWithItsProcessIdUntilReleased)
{
    {
        // Scoped, so that the checks after the block see what the destructor leaves.
        LineLock lock(line.slaveName(), dir.path().string());
        ASSERT_EQ(lock.acquire(), LineLock::Result::Locked) << lock.reason();
        EXPECT_EQ(lock.lockFile(), lockFile());
        EXPECT_EQ(readFile(lockFile()), pidLine(getpid()));
        EXPECT_EQ(std::filesystem::status(lockFile()).permissions(), std::filesystem::perms(0644));
    }
    EXPECT_FALSE(std::filesystem::exists(lockFile()));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0) << "no temporary file left";
}

TEST_F(LineLockTest, SecondHolderIsRefusedWithTheFirstOnesProcessId)
{
    LineLock first(line.slaveName(), dir.path().string());
    ASSERT_EQ(first.acquire(), LineLock::Result::Locked);
    LineLock second(line.slaveName(), dir.path().string());
    EXPECT_EQ(second.acquire(), LineLock::Result::Busy);
    EXPECT_EQ(second.holder(), getpid());
    // Releasing a lock that was refused must leave the holder's file alone.
    second.release();
    EXPECT_EQ(readFile(lockFile()), pidLine(getpid())) << "the refused one removed the holder's file";

    // The file now names another process, and release removes only a file that still holds its own
    // id.
    writeFile(lockFile(), pidLine(getppid()));
    first.release();
    EXPECT_TRUE(std::filesystem::exists(lockFile())) << "a lock file that is no longer ours is not removed";
}

TEST_F(LineLockTest, LockFileOfAnotherLiveProcessRefuses)
{
    // The parent process stays alive while the test runs, so its id stands for another live
    // holder.
    writeFile(lockFile(), pidLine(getppid()));
    LineLock lock(line.slaveName(), dir.path().string());
    EXPECT_EQ(lock.acquire(), LineLock::Result::Busy);
    EXPECT_EQ(lock.holder(), getppid());
    EXPECT_EQ(readFile(lockFile()), pidLine(getppid()));
}

TEST_F(LineLockTest, StaleLockFilesAreReplaced)
{
    // Three kinds of stale content: a dead process id, text that is no number, and an empty file.
    for (const std::string& stale : {pidLine(deadPid()), std::string("garbage\n"), std::string()}) {
        writeFile(lockFile(), stale);
        LineLock lock(line.slaveName(), dir.path().string());
        EXPECT_EQ(lock.acquire(), LineLock::Result::Locked) << "stale content: " << stale;
        EXPECT_EQ(readFile(lockFile()), pidLine(getpid()));
    }
}

TEST_F(LineLockTest, DeviceLockedByAProgramWithoutLockFileRefusesAndNamesIt)
{
    // Another process holds the device lock until the test lets it go.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        // The child drops its copy of the write end. Otherwise its read of done would never see
        // end-of-file when the parent closes its own copy.
        close(done[1]);
        const int fd = open(line.slavePath().c_str(), O_RDWR | O_NOCTTY);
        // The result of open and flock is sent back as 1 or 0. The child then blocks, still
        // holding the lock, until done reaches end-of-file.
        const char byte = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 1 : 0;
        [[maybe_unused]] ssize_t n = write(ready[1], &byte, 1);
        char ignored = 0;
        n = read(done[0], &ignored, 1);
        _exit(0);
    }
    char locked = 0;
    // Waits until the child really holds the device lock before trying to acquire.
    ASSERT_EQ(read(ready[0], &locked, 1), 1);
    ASSERT_EQ(locked, 1);

    LineLock lock(line.slaveName(), dir.path().string());
    EXPECT_EQ(lock.acquire(), LineLock::Result::Busy);
    EXPECT_EQ(lock.holder(), holder);
    EXPECT_EQ(lock.holderText(),
              LockFile::programOf(holder) + " (process " + std::to_string(holder) + ", lock on the device)");
    // After the device lock refuses it, no lock file is left in the directory.
    EXPECT_FALSE(std::filesystem::exists(lockFile())) << "the lock file of a refused lock stays behind";
    // Closing the last write end lets the child finish. After it is reaped its flock is gone, so
    // the next acquire succeeds.
    close(done[1]);
    int ignored = 0;
    waitpid(holder, &ignored, 0);
    for (int fd : {ready[0], ready[1], done[0]})
        close(fd);
    EXPECT_EQ(lock.acquire(), LineLock::Result::Locked);
}

TEST_F(LineLockTest, OneLineNamedInTwoWaysIsOneLock)
{
    // The link's target as a name under /dev, as an absolute path, and links to it.
    std::filesystem::create_symlink(line.slavePath(), dir.file("absolute"));
    std::filesystem::create_symlink(dir.file("absolute"), dir.file("chained"));
    // The names are taken relative to /dev, so "../" climbs to the root and the directory follows
    // without its leading slash. For example, /tmp/x gives "../tmp/x/".
    const std::string fromDev = "../" + dir.path().relative_path().string() + "/";
    const std::vector<std::string> names = {line.slaveName(), fromDev + "absolute", fromDev + "chained",
                                            "pts/../" + line.slaveName()};
    TempDir other;
    // Every ordered pair, including a name paired with itself. holder goes out of scope each
    // round, so every pair starts with the line free. The final check shows nothing is left
    // behind.
    for (const std::string& first : names)
        for (const std::string& second : names) {
            LineLock holder(first, other.path().string());
            ASSERT_EQ(holder.acquire(), LineLock::Result::Locked) << first << holder.reason();
            // The file is named after the resolved device, the same for every spelling.
            EXPECT_EQ(holder.lockFile(), other.file(std::filesystem::path(lockFile()).filename()));
            LineLock refused(second, other.path().string());
            EXPECT_EQ(refused.acquire(), LineLock::Result::Busy) << first << " then " << second;
            EXPECT_EQ(refused.holder(), getpid());
            EXPECT_EQ(refused.holderText(), LockFile::programOf(getpid()) + " (process " + std::to_string(getpid()) +
                                                ", lock file " + holder.lockFile() + ")");
        }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(other.path()), {}), 0);
}

TEST(LockFileProgram, HolderIsNamedByTheProgramItWasStartedAs)
{
    TempDir dir;
    // A program started by a name of our choosing holds the lock file.
    const pid_t child = fork();
    if (child == 0) {
        // argv[0] is a path of our choosing. The holder should be named by its last part only.
        execl("/bin/sleep", "/some/where/kavel_long_program_name", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls for up to ten seconds. Until the child has called exec, programOf reports the name
    // this process was started as.
    while (LockFile::programOf(child) != "kavel_long_program_name" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    writeFile(dir.file("LCK..x"), pidLine(child));
    LockFile lock(dir.file("LCK..x"));
    EXPECT_EQ(lock.acquire(), LockFile::Result::Busy);
    EXPECT_EQ(lock.holderText(),
              "kavel_long_program_name (process " + std::to_string(child) + ", lock file " + dir.file("LCK..x") + ")");
    // Once killed and reaped, the recorded id is dead, so the file is stale and acquire replaces
    // it.
    kill(child, SIGKILL);
    int ignored = 0;
    waitpid(child, &ignored, 0);
    EXPECT_EQ(lock.acquire(), LockFile::Result::Locked) << "the holder has gone";
    EXPECT_EQ(readFile(dir.file("LCK..x")), pidLine(getpid()));
}

TEST_F(LineLockTest, MissingDeviceAndMissingLockDirectoryAreNamed)
{
    // The device is looked for under /dev. The reason names that path and the system's error text,
    // and no lock file is made.
    LineLock absent("kavel_no_such_line", dir.path().string());
    EXPECT_EQ(absent.acquire(), LineLock::Result::NoDevice);
    EXPECT_EQ(absent.reason(), "/dev/kavel_no_such_line: No such file or directory");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);

    // The line exists but the lock directory does not. The result is Failed, with the missing path
    // and the error in the reason.
    LineLock nowhere(line.slaveName(), dir.file("missing"));
    EXPECT_EQ(nowhere.acquire(), LineLock::Result::Failed);
    EXPECT_NE(nowhere.reason().find(dir.file("missing") + ": No such file or directory"), std::string::npos)
        << nowhere.reason();
}

} // namespace
