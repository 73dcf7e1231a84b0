#pragma once

#include <string>

// Makes a directory unwritable for this process and the programs it starts, until the
// end of the scope. Root passes every permission check, so for root the directory is
// bound read-only onto itself in a mount namespace of this process's own; anyone else
// gets the write bits cleared.
class ReadOnlyDir {
public:
    explicit ReadOnlyDir(std::string path);
    ~ReadOnlyDir();
    ReadOnlyDir(const ReadOnlyDir&) = delete;
    ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;

    // Why the directory could not be made read-only, empty when it is.
    const std::string& failure() const { return why; }

private:
    std::string path;
    std::string why;
    bool mounted = false;
    bool chmodded = false;
};
