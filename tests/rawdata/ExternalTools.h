#pragma once

#include "tests/support/Process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

// Readers we did not write, run as programs: h5dump, and Debian's Python with h5py and zlib.
namespace external {

inline std::string python()
{
    // Debian's interpreter: the one that has the Debian modules.
    return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

inline std::string script(const char* name)
{
    return std::string(KAVEL_SOURCE_DIR) + "/tests/rawdata/" + name;
}

// Runs a program to its end; its standard output, or a test failure naming its errors.
inline std::string run(const std::vector<std::string>& argv, int& status)
{
    Process process(argv, std::filesystem::current_path().string());
    if (!process.wait(std::chrono::seconds(60))) {
        status = -1;
        return {};
    }
    status = process.exitStatus();
    if (status != 0)
        ADD_FAILURE() << argv.front() << " failed (" << status << "): " << process.err();
    return process.out();
}

inline bool available(const std::vector<std::string>& probe)
{
    Process process(probe, "/");
    return process.wait(std::chrono::seconds(30)) && process.exitStatus() == 0;
}

} // namespace external
