// Each program's --help and the options section of its guide under docs/ name the same
// options, so that neither drifts from the other.
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

namespace {

using namespace std::chrono_literals;

struct Guide {
    const char* program;
    const char* file; // under docs/
    // Each is one run's arguments; the options are those of all runs together.
    std::vector<std::vector<std::string>> helps;
};

const Guide GUIDES[] = {
    {"kavel_monochromator_scan", "kavel_monochromator_scan.md", {{"--help"}}},
    {"kavel_sim", "virtual-instrument.md", {{"--help"}}},
    {"kavel_control", "kavel_control.md", {{"--help"}}},
    {"kavel_cmd", "kavel_cmd.md", {{"--help"}}},
    {"kavel_thermo", "kavel_thermo.md", {{"--help"}}},
    {"kavel_regulator", "kavel_regulator.md", {{"--help"}}},
    {"kavel_detector", "kavel_detector.md", {{"--help"}}},
    {"kavel_rawdata",
     "kavel_rawdata.md",
     {{"--help"}, {"summary", "--help"}, {"peak", "--help"}, {"plot", "--help"}, {"nexus", "--help"}}},
    {"kavel_soak", "kavel_soak.md", {{"--help"}}},
};

std::set<std::string> optionsIn(const std::string& text)
{
    static const std::regex option("--[a-z][a-z0-9-]*");
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
        found.insert(it->str());
    return found;
}

// The text from the heading "## Options" to the next heading of that level.
std::string optionsSection(const std::string& guide)
{
    std::istringstream lines(guide);
    std::string line, section;
    bool inside = false;
    while (std::getline(lines, line)) {
        if (line.rfind("## ", 0) == 0) {
            if (inside)
                break;
            inside = line == "## Options";
            continue;
        }
        if (inside)
            section += line + "\n";
    }
    return section;
}

std::string listed(const std::set<std::string>& options)
{
    std::string text;
    for (const auto& option : options)
        text += " " + option;
    return text;
}

TEST(ProgramGuides, HelpAndGuideNameTheSameOptions)
{
    TempDir dir;
    for (const auto& guide : GUIDES) {
        SCOPED_TRACE(guide.program);
        std::set<std::string> help;
        for (const auto& args : guide.helps) {
            std::vector<std::string> argv = {std::string(KAVEL_BIN_DIR) + "/" + guide.program};
            argv.insert(argv.end(), args.begin(), args.end());
            Process program(argv, dir.path().string());
            ASSERT_TRUE(program.wait(10s));
            ASSERT_EQ(program.exitStatus(), 0) << program.err();
            ASSERT_FALSE(program.out().empty());
            help.merge(optionsIn(program.out()));
        }
        const std::string text = readFile(std::string(KAVEL_SOURCE_DIR) + "/docs/" + guide.file);
        const std::string section = optionsSection(text);
        ASSERT_FALSE(section.empty()) << guide.file << " has no \"## Options\" section";
        const std::set<std::string> documented = optionsIn(section);

        std::set<std::string> notDocumented, notInHelp;
        for (const auto& option : help)
            if (!documented.count(option))
                notDocumented.insert(option);
        for (const auto& option : documented)
            if (!help.count(option))
                notInHelp.insert(option);
        EXPECT_TRUE(notDocumented.empty()) << "in --help, not in " << guide.file << ":" << listed(notDocumented);
        EXPECT_TRUE(notInHelp.empty()) << "in " << guide.file << ", not in --help:" << listed(notInHelp);
    }
}

} // namespace
