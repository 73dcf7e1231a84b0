/*
 * Tests Lock's exclusive lock on a file against other processes made with fork and against a
 * second Lock in the same process, including a waiting lock and a file that cannot be opened.
 */
#include "io/Lock.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Whether a child process gets the lock on path; the child ends at once.
bool childGetsLock(const std::string& path)
{
    // The child ends with _exit, so it runs none of the exit-time code it inherited from the test
    // process.
    const pid_t pid = fork();
    if (pid == 0) {
        Lock lock(path);
        _exit(lock.lock() ? 0 : 1);
    }
    int status = 0;
    // A failed fork or wait, or a child that did not exit normally, counts as not getting the
    // lock.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return false;
    return WEXITSTATUS(status) == 0;
}

class LockTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("lockfile");
};

TEST_F(LockTest, AnotherProcessCannotTakeTheLockWhileItIsHeld)
{
    Lock lock(path);
    ASSERT_TRUE(lock.isOpen());
    EXPECT_FALSE(lock.isLocked());
    EXPECT_TRUE(childGetsLock(path));
    ASSERT_TRUE(lock.lock());
    EXPECT_TRUE(lock.isLocked());
    EXPECT_FALSE(childGetsLock(path));
    ASSERT_TRUE(lock.unlock());
    EXPECT_FALSE(lock.isLocked());
    EXPECT_TRUE(childGetsLock(path));
}

TEST_F(LockTest, AnotherDescriptorOfThisProcessCannotTakeItEither)
{
    auto first = std::make_unique<Lock>(path);
    Lock second(path);
    ASSERT_TRUE(first->lock());
    // Locking again while the lock is held still reports success.
    EXPECT_TRUE(first->lock()) << "taking a held lock again";
    EXPECT_FALSE(second.lock());
    // Closing some other descriptor of the file keeps the lock.
    ::close(::open(path.c_str(), O_RDONLY));
    EXPECT_FALSE(second.lock());
    first.reset();
    EXPECT_TRUE(second.lock()) << "the lock ends with its object";
    // The lock that second now holds also keeps other processes out.
    EXPECT_FALSE(childGetsLock(path));
}

TEST_F(LockTest, AWaitingLockGetsTheFileWhenTheHolderLetsGo)
{
    Lock lock(path);
    ASSERT_TRUE(lock.lock());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        // The child opens its Lock and writes a byte before it blocks in lock(true), so the parent
        // knows it has started.
        Lock waiting(path);
        (void)!write(ready[1], "x", 1);
        _exit(waiting.lock(true) ? 0 : 1);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // The sleep makes it likely the child is blocked when the lock is released. If it is not,
    // lock(true) finds the file free and the test still passes.
    usleep(20000); // the child is waiting now, or about to
    ASSERT_TRUE(lock.unlock());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(LockTest, AFileThatCannotBeOpenedIsReportedAndNeverLocked)
{
    testing::internal::CaptureStderr();
    Lock lock(dir.file("missing/lockfile"));
    EXPECT_FALSE(lock.isOpen());
    EXPECT_FALSE(lock.lock());
    const std::string err = testing::internal::GetCapturedStderr();
    // The constructor prints the path with the system's error text, and lock then prints its own
    // error.
    EXPECT_NE(err.find("ERROR (Lock::Lock): " + dir.file("missing/lockfile") + ": No such file or directory\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("ERROR (Lock::lock): "), std::string::npos) << err;
    EXPECT_FALSE(lock.isLocked());
}

} // namespace
