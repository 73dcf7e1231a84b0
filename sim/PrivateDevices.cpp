/*
 * Gives the process a mount namespace of its own with a private /dev and /run/lock. After a root
 * check it unshares the namespace and makes every mount private. It then builds a tmpfs in a fresh
 * temporary directory holding a bound /dev/null, a new devpts instance and a ptmx link. That tree
 * is bound over /dev and an empty tmpfs is mounted on /run/lock. Each failing step returns its
 * name with the strerror text, and an empty string means every step succeeded.
 */
#include "sim/PrivateDevices.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

// Reads errno at once, so the caller must call this straight after the failing system call.
std::string failure(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

} // namespace

std::string privateDevices()
{
    if (geteuid() != 0)
        return "not root";
    if (unshare(CLONE_NEWNS) != 0)
        return failure("unshare of the mount namespace");
    // Recursive private propagation keeps the mounts made below from showing up in the parent
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failure("making the mounts private");
    char staging[] = "/tmp/kavel_dev_XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so staging then holds the created directory's real
    // path.
    if (!mkdtemp(staging))
        return failure("mkdtemp");
    const std::string dev = staging;
    if (mount("kavel_dev", staging, "tmpfs", 0, "mode=0755") != 0)
        return failure("tmpfs for /dev");
    // A bind mount needs an existing target, so an empty file is created and closed first.
    const int null = open((dev + "/null").c_str(), O_CREAT | O_WRONLY, 0666);
    if (null < 0)
        return failure("/dev/null");
    close(null);
    if (mount("/dev/null", (dev + "/null").c_str(), nullptr, MS_BIND, nullptr) != 0)
        return failure("binding /dev/null");
    if (mkdir((dev + "/pts").c_str(), 0755) != 0 ||
        mount("devpts", (dev + "/pts").c_str(), "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0)
        return failure("a devpts instance");
    // Linking ptmx into the new devpts instance makes a pty opened through /dev/ptmx come from
    // that instance, not the host's.
    if (symlink("pts/ptmx", (dev + "/ptmx").c_str()) != 0)
        return failure("/dev/ptmx");
    if (mount(staging, "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return failure("binding the private /dev");
    // /dev holds the tmpfs now; the staging directory goes.
    umount2(staging, MNT_DETACH);
    rmdir(staging);
    if (mount("kavel_lock", "/run/lock", "tmpfs", 0, "mode=1777") != 0)
        return failure("tmpfs for /run/lock");
    return "";
}

} // namespace sim
