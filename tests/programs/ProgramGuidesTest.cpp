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
    {"kavel_web", "kavel_web.md", {{"--help"}}},
};

const std::regex OPTION("--[a-z][a-z0-9-]*");

void addOptions(const std::string& text, std::set<std::string>& found)
{
    for (std::sregex_iterator it(text.begin(), text.end(), OPTION), end; it != end; ++it)
        found.insert(it->str());
}

// The options a help text lists: those of its usage lines, and those an indented line
// starts with ("  --x, --counter as for peak"). Options named in the prose, such as
// another program's, are not its own.
std::set<std::string> helpOptions(const std::string& program, const std::string& help)
{
    static const std::regex optionLine("^\\s+(--[a-z][a-z0-9-]*(,\\s*--[a-z][a-z0-9-]*)*)");
    std::istringstream lines(help);
    std::string line;
    std::set<std::string> found;
    bool usage = false;
    while (std::getline(lines, line)) {
        const auto first = line.find_first_not_of(' ');
        const std::string rest = first == std::string::npos ? "" : line.substr(first);
        usage = line.rfind("usage:", 0) == 0 ||
                (usage && first > 0 && (rest.rfind("[", 0) == 0 || rest.rfind(program + " ", 0) == 0));
        std::smatch match;
        if (usage)
            addOptions(line, found);
        else if (std::regex_search(line, match, optionLine))
            addOptions(match[1].str(), found);
    }
    return found;
}

// The options the first cells of the table rows in a guide's "## Options" section name.
std::set<std::string> guideOptions(const std::string& guide)
{
    std::istringstream lines(guide);
    std::string line;
    std::set<std::string> found;
    bool inside = false;
    while (std::getline(lines, line)) {
        if (line.rfind("## ", 0) == 0) {
            if (inside)
                break;
            inside = line == "## Options";
        } else if (inside && line.rfind("| ", 0) == 0) {
            addOptions(line.substr(0, line.find('|', 1)), found);
        }
    }
    return found;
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
            help.merge(helpOptions(guide.program, program.out()));
        }
        const std::string text = readFile(std::string(KAVEL_SOURCE_DIR) + "/docs/" + guide.file);
        ASSERT_FALSE(text.empty()) << guide.file;
        const std::set<std::string> documented = guideOptions(text);
        ASSERT_FALSE(help.empty());
        ASSERT_FALSE(documented.empty()) << guide.file << " has no table of options under \"## Options\"";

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
