#pragma once

#include <filesystem>
#include <string>

// A fresh directory under /tmp, removed with everything in it at the end of the scope.
// With enter true the process works inside it until then.
class TempDir {
public:
    explicit TempDir(bool enter = false);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return dir; }
    std::string file(const std::string& name) const { return (dir / name).string(); }

private:
    std::filesystem::path dir;
    std::filesystem::path previous;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
