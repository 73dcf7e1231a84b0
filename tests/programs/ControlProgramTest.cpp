// kavel_control as an operator runs it: on the example configuration, its serial crate
// from kavel_sim on a pty, its parallel crate and analyser card simulated in the
// process, driven with socat.
#include "tests/support/PrivateNamespace.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

const std::string BIN = KAVEL_BIN_DIR;
const std::string SOURCE = KAVEL_SOURCE_DIR;

class ControlProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The program takes its lines' locks in /run/lock.
        if (!privateNamespaceFailure().empty())
            GTEST_SKIP() << "needs a private mount namespace (" << privateNamespaceFailure() << ")";
        for (const char* where : {"/usr/bin/socat", "/usr/local/bin/socat", "/bin/socat"})
            if (std::filesystem::exists(where) && socatPath.empty())
                socatPath = where;
        if (socatPath.empty())
            GTEST_SKIP() << "socat is not installed";
        sim = std::make_unique<Process>(std::vector<std::string>{BIN + "/kavel_sim", "--camac-link", dir.file("camac")},
                                        dir.path().string());
        ASSERT_TRUE(sim->waitForOutput("kavel_sim ready\n", 5s)) << sim->err();
        // The example names the crate's line under /dev; here it is the simulator's pty.
        const std::string pty = std::filesystem::read_symlink(dir.file("camac")).string();
        ASSERT_EQ(pty.rfind("/dev/", 0), 0u) << pty;
        std::string text = readFile(SOURCE + "/examples/kavel.cfg");
        const auto at = text.find(" camac_serial ");
        ASSERT_NE(at, std::string::npos);
        text.replace(at + 1, 12, pty.substr(5));
        writeFile(config, text);
    }
    void TearDown() override
    {
        if (!sim)
            return;
        sim->signal(SIGTERM);
        EXPECT_TRUE(sim->wait(5s));
    }

    std::unique_ptr<Process> start(std::vector<std::string> args)
    {
        args.insert(args.begin(), {BIN + "/kavel_control", config, "--socket", socket, "--simulate"});
        auto p = std::make_unique<Process>(args, dir.path().string());
        EXPECT_TRUE(p->waitForOutput("kavel_control ready on " + socket + "\n", 20s)) << p->out() << p->err();
        return p;
    }

    // One request as an operator sends it.
    std::string socat(const std::string& request)
    {
        writeFile(dir.file("request"), request + "\n");
        Process client({socatPath, "-", "UNIX-CONNECT:" + socket}, dir.path().string(), dir.file("request"));
        EXPECT_TRUE(client.wait(20s)) << request;
        EXPECT_EQ(client.exitStatus(), 0) << client.err();
        return client.out();
    }

    long position(const std::string& motor)
    {
        std::istringstream reply(socat("mpp " + motor));
        int understood = 0, found = 0;
        long pulses = -1;
        reply >> understood >> found >> pulses;
        return found == 1 ? pulses : -1;
    }

    bool standsStill(std::chrono::seconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (socat("mias") == "1 1\n")
                return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    TempDir dir;
    std::string config = dir.file("kavel.cfg");
    std::string socket = dir.file("control.sock");
    std::unique_ptr<Process> sim;
    std::string socatPath;
};

TEST_F(ControlProgram, OperatorSessionMovesRenamesAndKeepsTheChangesAcrossARestart)
{
    auto control = start({"--save"});
    struct stat info {};
    ASSERT_EQ(stat(socket.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);

    EXPECT_EQ(socat("klist"), "1 2 crate1 crate2 \n");
    EXPECT_EQ(socat("mlist"), "1 5 MTilt PMOTOR MShift PMOTOR MRotate APMOTOR DArmRotate CAPMOTOR SRotate HWMOTOR \n");
    EXPECT_EQ(position("MTilt"), 2500);

    // A move followed to its end.
    EXPECT_EQ(socat("mmp MTilt 4000"), "1 1 1\n");
    EXPECT_EQ(socat("mmp MShift 4000"), "1 1 0\n") << "one motor moves at a time";
    ASSERT_TRUE(standsStill(60s));
    EXPECT_NEAR(position("MTilt"), 4000, 2);

    EXPECT_EQ(socat("mcn MShift Slide"), "1 1\n");
    EXPECT_EQ(socat("msllp MTilt 1100"), "1 1 1\n");
    EXPECT_EQ(socat("CLOSE"), "0\n");
    EXPECT_EQ(socat(" CLOSE"), "\n");
    ASSERT_TRUE(control->wait(20s));
    EXPECT_EQ(control->exitStatus(), 0) << control->err();
    EXPECT_FALSE(std::filesystem::exists(socket));
    const std::string saved = readFile(config);
    EXPECT_NE(saved.find("PMOTOR Slide crate1 "), std::string::npos) << saved;
    EXPECT_NE(saved.find("PMOTOR MTilt crate1 2 1 1 1100 4150 "), std::string::npos) << saved;

    // The saved file builds the same instrument, with the rename; this run does not save.
    auto again = start({});
    EXPECT_EQ(socat("mlist"), "1 5 MTilt PMOTOR Slide PMOTOR MRotate APMOTOR DArmRotate CAPMOTOR SRotate HWMOTOR \n");
    EXPECT_EQ(socat("mgllp MTilt"), "1 1 1100\n");
    EXPECT_EQ(socat("mcn Slide Other"), "1 1\n");
    again->signal(SIGINT);
    ASSERT_TRUE(again->wait(20s));
    EXPECT_EQ(again->exitStatus(), 0) << again->err();
    EXPECT_EQ(readFile(config), saved);
}

TEST_F(ControlProgram, StopSignalStopsAMovingMotorAndEndsCleanly)
{
    // A closed session (SIGHUP) ends the daemon as safely as SIGTERM.
    for (const int sig : {SIGTERM, SIGHUP}) {
        auto control = start({});
        const long from = position("MRotate");
        const long to = from - 8000;
        EXPECT_EQ(socat("mmp MRotate " + std::to_string(to)), "1 1 1\n");
        std::this_thread::sleep_for(1500ms);
        control->signal(sig);
        ASSERT_TRUE(control->wait(30s)) << sig;
        EXPECT_EQ(control->exitStatus(), 0) << sig << control->err();
        EXPECT_NE(control->out().find("kavel_control stopped\n"), std::string::npos) << sig;
        EXPECT_FALSE(std::filesystem::exists(socket)) << sig;

        // The motor stood still half-way when the daemon had gone.
        auto again = start({});
        const long stopped = position("MRotate");
        EXPECT_GT(stopped, to) << sig;
        EXPECT_LT(stopped, from) << sig;
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(position("MRotate"), stopped) << sig;
        again->signal(SIGTERM);
        EXPECT_TRUE(again->wait(20s));
    }
}

TEST_F(ControlProgram, RefusesToStartWithoutItsFileOrItsSocket)
{
    writeFile(dir.file("notes"), "not a socket\n");
    writeFile(dir.file("broken.cfg"), "NOSUCHLINE x\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{dir.file("missing.cfg")}, 1, "cannot read the configuration file"},
        {{dir.file("broken.cfg"), "--socket", socket}, 1, "has a line that cannot be used"},
        {{config, "--simulate", "--socket", dir.file("notes")}, 1, "is not a socket; it is left as it is"},
        {{config, "--simulate", "--socket", dir.file(std::string(120, 's'))}, 1, "bytes"},
        {{config, "--socket-mode", "999"}, 2, "wrong argument \"--socket-mode\""},
        {{}, 2, "name the configuration file"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), BIN + "/kavel_control");
        Process p(args, dir.path().string());
        ASSERT_TRUE(p.wait(20s));
        EXPECT_EQ(p.exitStatus(), c.status) << args.back();
        EXPECT_NE(p.err().find(c.message), std::string::npos) << p.err();
    }
    EXPECT_EQ(readFile(dir.file("notes")), "not a socket\n");
    EXPECT_FALSE(std::filesystem::exists(socket)) << "the socket of a daemon that did not start";

    Process help({BIN + "/kavel_control", "--help"}, dir.path().string());
    ASSERT_TRUE(help.wait(5s));
    EXPECT_EQ(help.exitStatus(), 0);
    EXPECT_NE(help.out().find("usage: kavel_control CONFIG"), std::string::npos);
}

TEST_F(ControlProgram, KavelCmdSendsOneRequest)
{
    auto control = start({"--client-timeout", "0.5"});
    const auto cmd = [&](std::vector<std::string> words) {
        words.insert(words.begin(), {BIN + "/kavel_cmd", "--socket", socket});
        auto p = std::make_unique<Process>(words, dir.path().string());
        EXPECT_TRUE(p->wait(20s));
        return p;
    };
    EXPECT_EQ(cmd({"mgllp", "MTilt"})->out(), "1 1 1000\n");
    EXPECT_EQ(cmd({"--", "--help"})->out(), "0\n");
    auto closing = cmd({" CLOSE"});
    EXPECT_EQ(closing->out(), "\n");
    EXPECT_EQ(closing->exitStatus(), 0);
    ASSERT_TRUE(control->wait(20s));
    EXPECT_EQ(control->exitStatus(), 0);

    auto gone = cmd({"mlist"});
    EXPECT_EQ(gone->exitStatus(), 1);
    EXPECT_NE(gone->err().find("cannot connect to " + socket), std::string::npos) << gone->err();
}

} // namespace

namespace {

// kavel_cmd's exit status by the request's own reply forms, --explain and --wait; the
// daemon's log of refused requests and moves.
TEST_F(ControlProgram, KavelCmdFollowsMovesAndCountsAndTellsFailures)
{
    auto control = start({});
    struct Result {
        int status;
        std::string out;
    };
    const auto cmd = [&](std::vector<std::string> words) {
        words.insert(words.begin(), {BIN + "/kavel_cmd", "--socket", socket});
        Process p(words, dir.path().string());
        EXPECT_TRUE(p.wait(120s));
        return Result{p.exitStatus(), p.out()};
    };
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string out;
    } cases[] = {
        {{"mpp", "MTilt"}, 0, "1 1 2500\n"},
        {{"mpp", "nosuch"}, 1, "1 0\n"},
        {{"mpa", "MTilt"}, 1, "1 -1\n"},
        {{"mmp", "MTilt", "9999"}, 1, "1 1 0\n"},
        {{"nosuch"}, 1, "0\n"},
        {{"cgp", "Monitor"}, 0, "1 1 0\n"},
        {{"cgc", "Monitor"}, 1, "1 1 0\n"},
        {{"mias"}, 0, "1 1\n"},
        {{"--explain", "mpp", "MTilt"}, 0, "1 1 2500\nthe position in pulses\n"},
        {{"--explain", "mpp", "nosuch"}, 1, "1 0\nfailed: no motor has that name\n"},
        {{"--explain", "cgp", "Monitor"},
         0,
         "1 1 0\nthe preset; for a PSD counter the true and live time presets in seconds\n"},
        {{"--wait", "mpp", "MTilt"}, 0, "1 1 2500\n"},
        {{"--wait", "mmp", "MTilt", "2700"}, 0, "1 1 1\n1 1 STANDING 2700\n1 1 2700\n"},
        {{"--wait", "csc", "Monitor", "T", "2"}, 0, ""},
        {{"--wait", "mmp", "MTilt", "9999"}, 1, "1 1 0\n"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& w : c.words)
            joined += w + ' ';
        SCOPED_TRACE(joined);
        const Result r = cmd(c.words);
        EXPECT_EQ(r.status, c.status) << r.out;
        if (c.out.empty()) {
            // The count's start, its end, and its counts: seconds, two values, monitor and time.
            std::istringstream lines(r.out);
            std::string started, state, counts;
            std::getline(lines, started);
            std::getline(lines, state);
            std::getline(lines, counts);
            EXPECT_EQ(started, "1 1 1");
            EXPECT_EQ(state, "1 1 DONE");
            std::istringstream values(counts);
            int understood = 0, found = 0, n = 0;
            double seconds = 0;
            unsigned long monitor = 0, elapsed = 0;
            values >> understood >> found >> seconds >> n >> monitor >> elapsed;
            EXPECT_EQ(found, 1) << counts;
            EXPECT_GE(seconds, 2.0) << counts;
            EXPECT_EQ(n, 2) << counts;
            EXPECT_GT(monitor, 0u) << counts;
            EXPECT_EQ(elapsed, 2u) << counts;
        } else {
            EXPECT_EQ(r.out, c.out);
        }
    }
    const Result help = cmd({"--explain", "help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("\n  csc NAME PRESET...: starts a count"), std::string::npos) << help.out;

    control->signal(SIGTERM);
    ASSERT_TRUE(control->wait(20s));
    const std::string log = control->err();
    EXPECT_NE(log.find("kavel_control: refused \"mpp nosuch\" with \"1 0\": no motor has that name\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("kavel_control: move of MTilt started at 2500 to 2700\n"), std::string::npos) << log;
    EXPECT_NE(log.find("kavel_control: move of MTilt ended at 2700 (target 2700)\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("\"mpp MTilt\""), std::string::npos) << "a served request is not logged: " << log;
}

TEST_F(ControlProgram, VerboseLogsEveryExchange)
{
    auto control = start({"--verbose"});
    EXPECT_EQ(socat("csc Monitor T 1000"), "1 1 1\n");
    EXPECT_EQ(socat("cgs Monitor"), "1 1 COUNTING\n");
    control->signal(SIGTERM);
    ASSERT_TRUE(control->wait(20s));
    EXPECT_EQ(control->exitStatus(), 0) << control->err();
    EXPECT_NE(control->err().find("kavel_control: request \"cgs Monitor\" answered \"1 1 COUNTING\"\n"),
              std::string::npos)
        << control->err();
}

} // namespace
