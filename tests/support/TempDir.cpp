/*
 * Creates a uniquely named directory with mkdtemp, can move the working directory into it, and
 * undoes both in reverse order when destroyed. readFile and writeFile read and write whole files
 * in binary mode.
 */
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

TempDir::TempDir(bool enter)
{
    char name[] = "/tmp/kavel_test_XXXXXX";
    // If mkdtemp fails, dir stays empty, so the process is not moved and nothing is removed later.
    if (mkdtemp(name))
        dir = name;
    if (enter && !dir.empty()) {
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir);
    }
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Leaves the directory before removing it. Errors go into ignored so that the destructor
    // cannot throw.
    if (!previous.empty())
        std::filesystem::current_path(previous, ignored);
    if (!dir.empty())
        std::filesystem::remove_all(dir, ignored);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}
