#include "camac/LineLock.h"

#include "tests/support/Pty.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string pidLine(pid_t pid)
{
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(pid));
    return text;
}

// A process id that is certainly not running: a child that has ended and been reaped.
pid_t deadPid()
{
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
        name.replace(name.find('/'), 1, "_");
        return dir.file("LCK.." + name);
    }
    Pty line;
    TempDir dir;
};

TEST_F(LineLockTest, HoldsTheLockFileWithItsProcessIdUntilReleased)
{
    {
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
    second.release();
    EXPECT_EQ(readFile(lockFile()), pidLine(getpid())) << "the refused one removed the holder's file";

    writeFile(lockFile(), pidLine(getppid()));
    first.release();
    EXPECT_TRUE(std::filesystem::exists(lockFile())) << "a lock file that is no longer ours is not removed";
}

TEST_F(LineLockTest, LockFileOfAnotherLiveProcessRefuses)
{
    writeFile(lockFile(), pidLine(getppid()));
    LineLock lock(line.slaveName(), dir.path().string());
    EXPECT_EQ(lock.acquire(), LineLock::Result::Busy);
    EXPECT_EQ(lock.holder(), getppid());
    EXPECT_EQ(readFile(lockFile()), pidLine(getppid()));
}

TEST_F(LineLockTest, StaleLockFilesAreReplaced)
{
    for (const std::string& stale : {pidLine(deadPid()), std::string("garbage\n"), std::string()}) {
        writeFile(lockFile(), stale);
        LineLock lock(line.slaveName(), dir.path().string());
        EXPECT_EQ(lock.acquire(), LineLock::Result::Locked) << "stale content: " << stale;
        EXPECT_EQ(readFile(lockFile()), pidLine(getpid()));
    }
}

TEST_F(LineLockTest, DeviceLockedByAProgramWithoutLockFileRefuses)
{
    const int fd = open(line.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    LineLock lock(line.slaveName(), dir.path().string());
    EXPECT_EQ(lock.acquire(), LineLock::Result::Busy);
    EXPECT_EQ(lock.holder(), 0);
    EXPECT_FALSE(std::filesystem::exists(lockFile())) << "the lock file of a refused lock stays behind";
    close(fd);
    EXPECT_EQ(lock.acquire(), LineLock::Result::Locked);
}

TEST_F(LineLockTest, MissingDeviceAndMissingLockDirectoryAreNamed)
{
    LineLock absent("kavel_no_such_line", dir.path().string());
    EXPECT_EQ(absent.acquire(), LineLock::Result::NoDevice);
    EXPECT_EQ(absent.reason(), "/dev/kavel_no_such_line: No such file or directory");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);

    LineLock nowhere(line.slaveName(), dir.file("missing"));
    EXPECT_EQ(nowhere.acquire(), LineLock::Result::Failed);
    EXPECT_NE(nowhere.reason().find(dir.file("missing") + ": No such file or directory"), std::string::npos)
        << nowhere.reason();
}

} // namespace
