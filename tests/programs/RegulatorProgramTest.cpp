// kavel_regulator as an operator runs it, against the virtual instrument's regulator on
// a link in a temporary directory.
#include "tests/support/PrivateNamespace.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>

namespace {

using namespace std::chrono_literals;

// Every program path below starts with the directory that the macro KAVEL_BIN_DIR names.
const std::string BIN = KAVEL_BIN_DIR;

// Puts the program's path in front of the arguments and runs it with the temporary directory as
// its working directory, waiting up to 60 s.
std::unique_ptr<Process> regulator(const TempDir& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), BIN + "/kavel_regulator");
    auto tool = std::make_unique<Process>(args, dir.path().string());
    // EXPECT rather than ASSERT: a hang is recorded as a failure, but the process is still
    // returned, so the caller can check its status and output.
    EXPECT_TRUE(tool->wait(60s)) << "kavel_regulator hung";
    return tool;
}

TEST(RegulatorProgramUsage, HelpAndWrongArgumentsTouchNoLine)
{
    TempDir dir;
    auto help = regulator(dir, {"--help"});
    EXPECT_EQ(help->exitStatus(), 0);
    EXPECT_NE(help->out().find("usage: kavel_regulator --link DEV"), std::string::npos);
    // A path in the temporary directory that is never created, so arguments that pass parsing
    // still fail when the line is opened.
    const std::string none = dir.file("none");
    // The first line names the option, the value given and what it accepts.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{}, "--link is missing: give the regulator's serial line"},
        {{"pv"}, "--link is missing: give the regulator's serial line"},
        {{"--link"}, "--link needs a value: give the regulator's serial line"},
        {{"--link", none}, "no command: give one of the commands about, config, pv or setpoint [VALUE]"},
        {{"--link", none, "heat"}, "unknown command \"heat\": give one of the commands about, config, pv"},
        {{"--link", none, "--address", "0", "pv"},
         "--address \"0\" is not accepted: give a Modbus slave address, a whole number from 1 to 247"},
        {{"--link", none, "--address", "248", "pv"}, "--address \"248\" is not accepted"},
        {{"--link", none, "pv", "--address"}, "--address needs a value: give a Modbus slave address"},
        {{"--link", none, "--baud", "12345", "pv"}, "--baud \"12345\" is not accepted: give a baud rate of the serial"},
        {{"--link", none, "--baud", "fast", "pv"}, "--baud \"fast\" is not accepted"},
        {{"--link", none, "--parity", "EVEN", "pv"}, "--parity \"EVEN\" is not accepted: give N, E or O"},
        {{"--link", none, "setpoint", "25.5"},
         "setpoint \"25.5\" is not accepted: give whole degrees from -1999 to 4000 (and within the regulator's "
         "SPLo to SPHi)"},
        {{"--link", none, "setpoint", "abc"}, "setpoint \"abc\" is not accepted: give whole degrees"},
        {{"--link", none, "setpoint", "4001"}, "setpoint \"4001\" is not accepted"},
        {{"--link", none, "setpoint", "-2000"}, "setpoint \"-2000\" is not accepted"},
        {{"--link", none, "pv", "extra"}, "wrong argument \"extra\""},
        {{"--link", none, "setpoint", "300", "400"}, "wrong argument \"400\""},
        {{"--link", none, "--speed", "9600", "pv"}, "wrong argument \"--speed\""},
    };
    // Each case's text is only a prefix of the first error line, so it can stop partway through
    // the message.
    for (const auto& c : cases) {
        auto tool = regulator(dir, c.args);
        const std::string err = tool->err();
        EXPECT_EQ(tool->exitStatus(), 2) << c.line;
        // rfind at position 0 checks that stderr starts with the text.
        EXPECT_EQ(err.rfind("ERROR (kavel_regulator): " + c.line, 0), 0u) << err;
        // The error line and the usage that follows it span exactly three lines.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
        EXPECT_NE(err.find("\nusage: kavel_regulator --link DEV"), std::string::npos) << err;
        EXPECT_EQ(tool->out(), "");
    }
    // The arguments here are well formed, so the failure comes from opening the line: exit status
    // 1, and no usage is printed.
    auto missing = regulator(dir, {"--link", none, "pv"});
    EXPECT_EQ(missing->exitStatus(), 1);
    EXPECT_EQ(missing->err(), "ERROR (kavel_regulator): the regulator's line " + none + ": no such device\n");
}

class RegulatorProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The program takes its lines' locks in /run/lock.
        if (!privateNamespaceFailure().empty())
            GTEST_SKIP() << "needs a private mount namespace (" << privateNamespaceFailure() << ")";
        // The simulator serves the regulator on the link in the temporary directory, so each test
        // starts from a freshly started instrument.
        sim = std::make_unique<Process>(
            std::vector<std::string>{BIN + "/kavel_sim", "--camac-link", dir.file("camac"), "--kd48p-link", link},
            dir.path().string());
        // ASSERT in SetUp ends the test before any regulator run when the simulator does not
        // report ready within 5 s.
        ASSERT_TRUE(sim->waitForOutput("kavel_sim ready\n", 5s)) << sim->err();
    }
    void TearDown() override
    {
        // sim stays null when SetUp skipped the test, and there is then nothing to stop.
        if (!sim)
            return;
        sim->signal(SIGTERM);
        EXPECT_TRUE(sim->wait(5s));
        EXPECT_EQ(sim->exitStatus(), 0);
        // The simulator must remove its link when it ends on SIGTERM.
        EXPECT_FALSE(std::filesystem::is_symlink(link)) << "the link outlived the virtual instrument";
    }
    std::unique_ptr<Process> run(std::vector<std::string> args)
    {
        // Every run is given the simulator's link first, so tests pass only the command and its
        // options.
        args.insert(args.begin(), {"--link", link});
        return regulator(dir, args);
    }

    TempDir dir;
    // Initialised from dir, which is declared above it and so is constructed first.
    std::string link = dir.file("kd48p");
    std::unique_ptr<Process> sim;
};

TEST_F(RegulatorProgram, IdentifiesReadsAndSetsTheSetPoint)
{
    auto about = run({"about"});
    EXPECT_EQ(about->exitStatus(), 0) << about->err();
    EXPECT_EQ(about->out(), "KD48P-1;3\n");

    auto set = run({"setpoint", "300"});
    EXPECT_EQ(set->exitStatus(), 0) << set->err();
    EXPECT_EQ(set->out(), "set point 300 °C\n");
    // Options may follow the command. setpoint without a value reads back the 300 written by the
    // previous run, so the simulator keeps its state between runs.
    auto get = run({"--baud", "19200", "setpoint", "--address", "1"});
    EXPECT_EQ(get->exitStatus(), 0) << get->err();
    EXPECT_EQ(get->out(), "300 °C\n");

    auto pv = run({"pv"});
    EXPECT_EQ(pv->exitStatus(), 0) << pv->err();
    const std::string text = pv->out();
    const std::string unit = " °C\n";
    ASSERT_GT(text.size(), unit.size());
    EXPECT_EQ(text.substr(text.size() - unit.size()), unit) << text;
    // stod parses only the leading number, for example "24.3" from "24.3 °C\n".
    const double value = std::stod(text);
    EXPECT_GE(value, 22);
    EXPECT_LT(value, 300);

    // 2000 passes the program's own range of -1999 to 4000, but the regulator refuses it against
    // its SPLo to SPHi range. That gives exit status 1 rather than 2.
    auto beyond = run({"setpoint", "2000"});
    EXPECT_EQ(beyond->exitStatus(), 1);
    EXPECT_EQ(beyond->err(), "ERROR (kavel_regulator): the set point 2000 is outside SPLo to SPHi (0 to 1000)\n");
}

TEST_F(RegulatorProgram, ConfigPrintsEveryParameter)
{
    auto config = run({"config"});
    EXPECT_EQ(config->exitStatus(), 0) << config->err();
    std::istringstream lines(config->out());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        EXPECT_NE(line.find(": OK "), std::string::npos) << line;
    // Every one of the 71 lines printed must report ": OK ".
    EXPECT_EQ(count, 71);
}

TEST_F(RegulatorProgram, RegulatorThatDoesNotAnswerIsNamed)
{
    for (const std::string command : {"pv", "config", "setpoint"}) {
        // The simulator has no regulator at address 7, so every command, including a plain
        // setpoint read, ends with the same error.
        auto tool = run({"--address", "7", command});
        EXPECT_EQ(tool->exitStatus(), 1) << command;
        EXPECT_EQ(tool->out(), "") << command;
        EXPECT_EQ(tool->err(), "ERROR (kavel_regulator): the regulator at address 7 on " + link + " does not answer\n")
            << command;
    }
}

} // namespace
