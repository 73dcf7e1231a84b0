#pragma once

#include "rawdata/KAVELRawData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Runs a test in a fresh scratch directory (the working directory, as for the scan tool)
// with local time fixed to central European time, daylight saving included.
class RawDataFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
        previous = std::filesystem::current_path();
        std::string pattern = (std::filesystem::temp_directory_path() / "kavel_rawdata_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        scratch = pattern;
        std::filesystem::current_path(scratch);
    }

    void TearDown() override
    {
        std::filesystem::current_path(previous);
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
    }

    static std::string contents(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    static std::string golden(const char* name)
    {
        return contents(std::filesystem::path(KAVEL_SOURCE_DIR) / "tests/rawdata/golden" / name);
    }

    // Files in the scratch directory, links included, sorted.
    static std::vector<std::string> files()
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator("."))
            if (!entry.is_directory())
                names.push_back(entry.path().lexically_relative(".").string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::filesystem::path previous;
    std::filesystem::path scratch;
};
