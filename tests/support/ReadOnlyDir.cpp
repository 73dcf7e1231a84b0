/*
 * Makes a directory unwritable in one of two ways, chosen by the effective user: other users clear
 * the write bits with chmod, while root binds the directory read-only onto itself in a private
 * mount namespace. The first failing step records its errno text in why and stops the chain.
 * mounted and chmodded tell the destructor what to undo.
 */
#include "tests/support/ReadOnlyDir.h"

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Must run straight after the failed call, before anything else can change errno.
std::string reason(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

} // namespace

ReadOnlyDir::ReadOnlyDir(std::string dir) : path(std::move(dir))
{
    if (geteuid() != 0) {
        chmodded = chmod(path.c_str(), 0555) == 0;
        if (!chmodded)
            why = reason("chmod " + path);
        return;
    }
    // Never a mount in the machine's own namespace.
    if (unshare(CLONE_NEWNS) != 0)
        why = reason("unshare of the mount namespace");
    else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        why = reason("making the mounts private");
    else if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
        why = reason("binding " + path);
    else if (mounted = true; mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        why = reason("remounting " + path + " read-only");
}

ReadOnlyDir::~ReadOnlyDir()
{
    // mounted is set as soon as the bind succeeds, so a failed read-only remount is still
    // unmounted here. MNT_DETACH detaches the mount even while it is in use.
    if (mounted)
        umount2(path.c_str(), MNT_DETACH);
    // Restores 0755, not the mode the directory had before.
    if (chmodded)
        chmod(path.c_str(), 0755);
}
