// kavel_control as an operator runs it: on the example configuration, its serial crate
// from kavel_sim on a pty, its parallel crate and analyser card simulated in the
// process, driven with socat.
#include "tests/support/PrivateNamespace.h"
#include "tests/support/Process.h"
#include "tests/support/Pty.h"
#include "tests/support/ReadOnlyDir.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Build-time paths of the built programs and of the source tree, where the example configuration
// lives.
const std::string BIN = KAVEL_BIN_DIR;
const std::string SOURCE = KAVEL_SOURCE_DIR;

class ControlProgram : public ::testing::Test {
protected:
    // Every test needs a private mount namespace and socat, and is skipped without either. It then
    // starts a simulator serving the serial crate and copies the example configuration with its
    // crate line pointed at the simulator's pty.
    void SetUp() override
    {
        // The program takes its lines' locks in /run/lock.
        if (!privateNamespaceFailure().empty())
            GTEST_SKIP() << "needs a private mount namespace (" << privateNamespaceFailure() << ")";
        // The first socat found in this list is used, and later entries are ignored once socatPath
        // is set.
        for (const char* where : {"/usr/bin/socat", "/usr/local/bin/socat", "/bin/socat"})
            if (std::filesystem::exists(where) && socatPath.empty())
                socatPath = where;
        if (socatPath.empty())
            GTEST_SKIP() << "socat is not installed";
        // The simulator leaves a link named camac in the temporary directory pointing to its pty,
        // and prints its ready line once it serves.
        sim = std::make_unique<Process>(std::vector<std::string>{BIN + "/kavel_sim", "--camac-link", dir.file("camac")},
                                        dir.path().string());
        ASSERT_TRUE(sim->waitForOutput("kavel_sim ready\n", 5s)) << sim->err();
        // The example names the crate's line under /dev; here it is the simulator's pty.
        const std::string pty = std::filesystem::read_symlink(dir.file("camac")).string();
        // The configuration names devices relative to /dev, so the pty path must start there for
        // the lines below to cut it.
        ASSERT_EQ(pty.rfind("/dev/", 0), 0u) << pty;
        std::string text = readFile(SOURCE + "/examples/kavel.cfg");
        const auto at = text.find(" camac_serial ");
        ASSERT_NE(at, std::string::npos);
        // Replaces the 12 characters of camac_serial after its leading space with the pty path
        // minus /dev/, keeping the spaces around it; for /dev/pts/3 the word becomes pts/3.
        text.replace(at + 1, 12, pty.substr(5));
        writeFile(config, text);
    }
    void TearDown() override
    {
        // A test skipped in SetUp before the simulator started leaves sim empty.
        if (!sim)
            return;
        sim->signal(SIGTERM);
        EXPECT_TRUE(sim->wait(5s));
    }

    // The daemon always runs on the test's configuration and socket with --simulate, and the
    // caller's arguments come after them. A missing ready line within 20 s is recorded as a
    // failure, but the process is still returned.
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
        // The request goes through a file handed to the client process as its input, which socat's
        // - address sends to the socket; the reply is socat's output.
        writeFile(dir.file("request"), request + "\n");
        Process client({socatPath, "-", "UNIX-CONNECT:" + socket}, dir.path().string(), dir.file("request"));
        EXPECT_TRUE(client.wait(20s)) << request;
        EXPECT_EQ(client.exitStatus(), 0) << client.err();
        return client.out();
    }

    // A reply is read as understood, found and pulses: 1 1 2500 gives 2500, while a reply whose
    // found is not 1, such as 1 0, gives -1.
    long position(const std::string& motor)
    {
        std::istringstream reply(socat("mpp " + motor));
        int understood = 0, found = 0;
        long pulses = -1;
        reply >> understood >> found >> pulses;
        return found == 1 ? pulses : -1;
    }

    // Asks mias every 200 ms of real time until the reply is 1 1, which these tests take as all
    // motors standing, or until the limit passes.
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

    // Declared before config and socket, which are built from it, so the directory exists when
    // they are made.
    TempDir dir;
    std::string config = dir.file("kavel.cfg");
    std::string socket = dir.file("control.sock");
    std::unique_ptr<Process> sim;
    std::string socatPath;
};

TEST_F(ControlProgram, OperatorSessionMovesRenamesAndKeepsTheChangesAcrossARestart)
{
    // With --save the daemon writes its changes back to the configuration when it ends.
    auto control = start({"--save"});
    struct stat info {};
    ASSERT_EQ(stat(socket.c_str(), &info), 0);
    // The socket is created for its owner and group only.
    EXPECT_EQ(info.st_mode & 0777, 0660u);

    EXPECT_EQ(socat("klist"), "1 2 crate1 crate2 \n");
    EXPECT_EQ(socat("mlist"), "1 5 MTilt PMOTOR MShift PMOTOR MRotate APMOTOR DArmRotate CAPMOTOR SRotate HWMOTOR \n");
    EXPECT_EQ(position("MTilt"), 2500);

    // A move followed to its end.
    EXPECT_EQ(socat("mmp MTilt 4000"), "1 1 1\n");
    // While MTilt is still on its way, the refusal answers 1 1 0.
    EXPECT_EQ(socat("mmp MShift 4000"), "1 1 0\n") << "one motor moves at a time";
    ASSERT_TRUE(standsStill(60s));
    EXPECT_NEAR(position("MTilt"), 4000, 2);

    // Both changes must outlive the daemon, so the rename and the value 1100 are looked for in the
    // saved file.
    EXPECT_EQ(socat("mcn MShift Slide"), "1 1\n");
    EXPECT_EQ(socat("msllp MTilt 1100"), "1 1 1\n");
    // Only with a leading space is CLOSE taken as the order to end; without it the request is not
    // understood and answers 0.
    EXPECT_EQ(socat("CLOSE"), "0\n");
    EXPECT_EQ(socat(" CLOSE"), "\n");
    ASSERT_TRUE(control->wait(20s));
    EXPECT_EQ(control->exitStatus(), 0) << control->err();
    // A clean end removes the socket file.
    EXPECT_FALSE(std::filesystem::exists(socket));
    const std::string saved = readFile(config);
    EXPECT_NE(saved.find("PMOTOR Slide crate1 "), std::string::npos) << saved;
    EXPECT_NE(saved.find("PMOTOR MTilt crate1 2 1 1 1100 4150 "), std::string::npos) << saved;

    // The saved file builds the same instrument, with the rename; this run does not save.
    auto again = start({});
    EXPECT_EQ(socat("mlist"), "1 5 MTilt PMOTOR Slide PMOTOR MRotate APMOTOR DArmRotate CAPMOTOR SRotate HWMOTOR \n");
    // The restarted daemon returns the saved value.
    EXPECT_EQ(socat("mgllp MTilt"), "1 1 1100\n");
    EXPECT_EQ(socat("mcn Slide Other"), "1 1\n");
    // SIGINT also ends the daemon with status 0, and without --save the rename to Other is not
    // written.
    again->signal(SIGINT);
    ASSERT_TRUE(again->wait(20s));
    EXPECT_EQ(again->exitStatus(), 0) << again->err();
    EXPECT_EQ(readFile(config), saved);
}

TEST_F(ControlProgram, StopSignalStopsAMovingMotorAndEndsCleanly)
{
    // A closed session (SIGHUP) ends the daemon as safely as SIGTERM.
    for (const int sig : {SIGTERM, SIGHUP}) {
        // Each signal gets its own daemon. The motor is sent 8000 pulses down, and the signal
        // arrives 1.5 s into the move.
        auto control = start({});
        const long from = position("MRotate");
        const long to = from - 8000;
        EXPECT_EQ(socat("mmp MRotate " + std::to_string(to)), "1 1 1\n");
        std::this_thread::sleep_for(1500ms);
        control->signal(sig);
        ASSERT_TRUE(control->wait(30s)) << sig;
        EXPECT_EQ(control->exitStatus(), 0) << sig << control->err();
        // The daemon announces its end on standard output before exiting.
        EXPECT_NE(control->out().find("kavel_control stopped\n"), std::string::npos) << sig;
        EXPECT_FALSE(std::filesystem::exists(socket)) << sig;

        // The motor stood still half-way when the daemon had gone.
        auto again = start({});
        // A position strictly between start and target shows the move was cut short, and the
        // reading 1.5 s later shows the motor had stopped rather than still running.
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
    // Start-up refusals exit with 1 and argument errors with 2, and each names its reason on
    // standard error.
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
    // A socket name of 120 characters is longer than a Unix socket path may be, and the message
    // for it speaks of bytes.
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), BIN + "/kavel_control");
        Process p(args, dir.path().string());
        ASSERT_TRUE(p.wait(20s));
        EXPECT_EQ(p.exitStatus(), c.status) << args.back();
        EXPECT_NE(p.err().find(c.message), std::string::npos) << p.err();
    }
    // The plain file in the socket's place is left untouched, and no refused start leaves a socket
    // behind.
    EXPECT_EQ(readFile(dir.file("notes")), "not a socket\n");
    EXPECT_FALSE(std::filesystem::exists(socket)) << "the socket of a daemon that did not start";

    // --help prints the usage on standard output and exits with 0.
    Process help({BIN + "/kavel_control", "--help"}, dir.path().string());
    ASSERT_TRUE(help.wait(5s));
    EXPECT_EQ(help.exitStatus(), 0);
    EXPECT_NE(help.out().find("usage: kavel_control CONFIG"), std::string::npos);
}

TEST_F(ControlProgram, SaveIsRefusedAtStartWhenTheFileCouldNotBeWrittenBack)
{
    const std::string locked = dir.file("locked");
    // A configuration in a directory made read-only, a symbolic link to it, and a directory in the
    // configuration's place are three files that --save cannot write back.
    std::filesystem::create_directory(locked);
    const std::string lockedConfig = locked + "/kavel.cfg";
    writeFile(lockedConfig, readFile(config));
    std::filesystem::create_symlink(lockedConfig, dir.file("link.cfg"));
    std::filesystem::create_directory(dir.file("folder.cfg"));
    ReadOnlyDir readOnly(locked);
    ASSERT_EQ(readOnly.failure(), "");
    // The expected error text depends on the user: EROFS when running as root, EACCES otherwise.
    const std::string unwritable = std::strerror(geteuid() == 0 ? EROFS : EACCES);

    struct Case {
        std::string config;
        std::string message;
    } cases[] = {
        {lockedConfig, "ERROR (kavel_control): --save: the configuration file " + lockedConfig +
                           " cannot be written back: " + unwritable + "\n"},
        // The link is written through: its target's directory is the one that counts.
        {dir.file("link.cfg"), "ERROR (kavel_control): --save: the configuration file " + lockedConfig +
                                   " cannot be written back: " + unwritable + "\n"},
        {dir.file("folder.cfg"), "ERROR (kavel_control): --save: the configuration file " + dir.file("folder.cfg") +
                                     " cannot be written back: Is a directory\n"},
    };
    for (const Case& c : cases) {
        // Each case must fail within 5 s with exactly that message and nothing on standard output.
        Process p({BIN + "/kavel_control", c.config, "--save", "--simulate", "--socket", socket}, dir.path().string());
        ASSERT_TRUE(p.wait(5s)) << c.config;
        EXPECT_EQ(p.exitStatus(), 1) << c.config;
        EXPECT_EQ(p.err(), c.message);
        EXPECT_EQ(p.out(), "") << "no simulated card, no crate: nothing was opened";
        EXPECT_FALSE(std::filesystem::exists(socket));
    }
    // The directory holds only the configuration, so the write check left nothing behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(locked), {}), 1) << "nothing left beside the file";

    // Where the file can be written back the check leaves nothing beside it; without
    // --save the read-only file serves as before.
    const std::string writable = config;
    for (const bool save : {true, false}) {
        // The config member is switched before start reads it: the writable copy is used with
        // --save, then the read-only one without.
        config = save ? writable : lockedConfig;
        auto control = start(save ? std::vector<std::string>{"--save"} : std::vector<std::string>{});
        EXPECT_EQ(socat("klist"), "1 2 crate1 crate2 \n");
        // While the daemon serves, no file whose name starts with kavel.cfg. is left in the
        // directory.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(entry.path().filename().string().rfind("kavel.cfg.", 0), std::string::npos) << entry.path();
        control->signal(SIGTERM);
        ASSERT_TRUE(control->wait(20s));
        EXPECT_EQ(control->exitStatus(), 0) << control->err();
    }
}

TEST_F(ControlProgram, DeadCratesAreSaidOnceAndTheirObjectsAnswerAsFailedAtOnce)
{
    // Devices are named under /dev: these three reach the test's own files and pty.
    const std::string up = "../" + dir.path().string().substr(1) + "/";
    writeFile(dir.file("plain"), "");
    Pty silent; // never answers
    ASSERT_TRUE(silent.ok());
    // From /dev, ../ plus the directory's path without its leading slash reaches the temporary
    // directory, so for /tmp/x the device /dev/../tmp/x/plain is the file plain. Each SCAM line
    // adds a serial crate on such a device: one missing, one an ordinary file, and one a pty
    // nobody answers on.
    const auto scam = [](const std::string& name, const std::string& device) {
        return "\tSCAM " + name + " " + device + " 1 0.5 9600 7 O 2\n";
    };
    // Objects are placed on each dead crate, so the daemon must build them without reaching their
    // hardware.
    writeFile(config, readFile(config) + scam("gone", up + "missing") + scam("plain", up + "plain") +
                          scam("silent", silent.slaveName()) +
                          "\tIRREG gi gone 13\n\tOPREG go gone 14 1\n\tSMTRCTRL gs gone 4\n"
                          "\tPMOTOR GTilt gone 2 1 1 1000 4150 13 go gi gs 1 144 2445 0\n"
                          "\tCAPMOTOR GArm gone 2 4 6 0 4289 16 go gi gs 2 228 1590 0 7074 -0.01\n"
                          "\tMONCOUNTER GMon gone 8 5 7\n"
                          "\tOPREG po plain 14 0\n\tHWMOTOR PRot plain 6 28768 40768 po 2\n"
                          "\tOPREG so silent 14 0\n\tHWMOTOR SRot silent 6 28768 40768 so 2\n");

    // Start-up is timed in real time, from before the launch to the ready line.
    const auto began = std::chrono::steady_clock::now();
    Process control({BIN + "/kavel_control", config, "--socket", socket, "--simulate", "--save"}, dir.path().string());
    ASSERT_TRUE(control.waitForOutput("kavel_control ready on " + socket + "\n", 60s)) << control.err();
    // Four motors on dead crates once took their retries each, 5 s and more apiece; the
    // silent line's reset takes its time-outs, about 3 s.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 12s);
    const auto line = [](const std::string& crate, const std::string& device, const std::string& reason) {
        return "ERROR (KAVELControl::readCfgFile): the crate " + crate + " on " + device +
               " is out of service: " + reason + "\n";
    };
    // Each dead crate is reported once with the reason its line failed, and at this point standard
    // error must hold these three lines and nothing else.
    const std::string said = line("gone", "/dev/" + up + "missing", "No such file or directory") +
                             line("plain", "/dev/" + up + "plain", "not a terminal") +
                             line("silent", silent.slavePath(), "no crate controller answers");
    EXPECT_EQ(control.err(), said);

    const struct {
        const char* request;
        const char* reply;
    } cases[] = {
        {"klist", "1 5 crate1 crate2 gone plain silent \n"},
        // Live crates as ever.
        {"mpp MTilt", "1 1 2500\n"},
        {"kr crate1", "1 1 1\n"},
        {"mgs SRotate", "1 1 0x0\n"},
        // No made-up position, no move, no air, no reset.
        {"mpp GTilt", "1 0\n"},
        {"mpa GArm", "1 0\n"},
        {"mpp SRot", "1 0\n"},
        {"mmp GTilt 2000", "1 1 0\n"},
        {"mma GArm 10", "1 1 0\n"},
        {"mmp PRot 30000", "1 1 0\n"},
        {"mea GArm", "1 1 0\n"},
        {"mgs PRot", "1 1 0x10\n"},
        {"mgs SRot", "1 1 0x10\n"},
        {"kr gone", "1 1 0\n"},
        {"kr silent", "1 1 0\n"},
        // What is kept in the objects still answers.
        {"mgllp GTilt", "1 1 1000\n"},
        {"mcn GTilt Tilt2", "1 1\n"},
        {"cgsp GMon", "1 1 T 5 7\n"},
    };
    // Every request must be answered within 3 s, so a dead crate answers as failed at once rather
    // than waiting on its line.
    for (const auto& c : cases) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(socat(c.request), c.reply) << c.request;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s) << c.request;
    }
    // A live motor still moves normally beside the dead crates.
    EXPECT_EQ(socat("mmp MTilt 2510"), "1 1 1\n");
    ASSERT_TRUE(standsStill(60s));
    EXPECT_NEAR(position("MTilt"), 2510, 2);

    EXPECT_EQ(socat(" CLOSE"), "\n");
    ASSERT_TRUE(control.wait(20s));
    EXPECT_EQ(control.exitStatus(), 0);
    // Besides the request log's timed lines (refusals, the move), nothing more, on the way out neither.
    std::istringstream lines(control.err());
    std::string other;
    for (std::string text; std::getline(lines, text);)
        if (!std::regex_search(text, std::regex("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ kavel_control: ")))
            other += text + "\n";
    EXPECT_EQ(other, said);
    // The dead crates and their objects are written back with the rest.
    const std::string saved = readFile(config);
    // The saved file keeps the dead crates and their objects, the rename to Tilt2 included.
    for (const std::string& kept :
         {scam("gone", up + "missing"), "\tSCAM silent " + silent.slaveName() + " 1 ",
          std::string("\tPMOTOR Tilt2 gone 2 1 1 1000 4150 13 "), std::string("\tHWMOTOR PRot plain 6 28768 40768 ")})
        EXPECT_NE(saved.find(kept), std::string::npos) << kept << saved;
}

TEST_F(ControlProgram, KavelCmdSendsOneRequest)
{
    auto control = start({"--client-timeout", "0.5"});
    // Runs kavel_cmd with the socket and the given words, and waits up to 20 s for it to end.
    const auto cmd = [&](std::vector<std::string> words) {
        words.insert(words.begin(), {BIN + "/kavel_cmd", "--socket", socket});
        auto p = std::make_unique<Process>(words, dir.path().string());
        EXPECT_TRUE(p->wait(20s));
        return p;
    };
    EXPECT_EQ(cmd({"mgllp", "MTilt"})->out(), "1 1 1000\n");
    // After -- the next word is sent as a request rather than taken as an option, and the daemon
    // answers 0 because it does not understand it.
    EXPECT_EQ(cmd({"--", "--help"})->out(), "0\n");
    auto closing = cmd({" CLOSE"});
    EXPECT_EQ(closing->out(), "\n");
    EXPECT_EQ(closing->exitStatus(), 0);
    ASSERT_TRUE(control->wait(20s));
    EXPECT_EQ(control->exitStatus(), 0);

    // With the daemon gone, kavel_cmd cannot connect and exits with 1.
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
    // Each kavel_cmd run is given up to 120 s, because the --wait cases follow a move or a count
    // to its end.
    const auto cmd = [&](std::vector<std::string> words) {
        words.insert(words.begin(), {BIN + "/kavel_cmd", "--socket", socket});
        Process p(words, dir.path().string());
        EXPECT_TRUE(p.wait(120s));
        return Result{p.exitStatus(), p.out()};
    };
    // The exit status follows what each request's reply means, not its text: 1 1 0 is success for
    // cgp but failure for mmp and cgc, and 1 -1 fails mpa. With --wait a move prints its start,
    // its standing state and its final position, while a refused move stops at the refusal.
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
        {{"--explain", "mpp", "nosuch"}, 1, "1 0\nfailed: no motor has that name, or its crate is out of service\n"},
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
        // An empty expected output marks the count case, whose timing makes its reply vary, so its
        // three lines are checked field by field.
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
            // The counts line holds understood, found, seconds and the number of values, then the
            // monitor count and the elapsed time, which must equal the preset of 2.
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
    // --explain help lists the requests with a line for each, as the csc entry shows.
    const Result help = cmd({"--explain", "help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("\n  csc NAME PRESET...: starts a count"), std::string::npos) << help.out;

    control->signal(SIGTERM);
    ASSERT_TRUE(control->wait(20s));
    // The daemon logs a refused request with its reply and explanation, and each move's start and
    // end, but not a request that was served.
    const std::string log = control->err();
    EXPECT_NE(log.find("kavel_control: refused \"mpp nosuch\" with \"1 0\": no motor has that name, or its crate is "
                       "out of service\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("kavel_control: move of MTilt started at 2500 to 2700\n"), std::string::npos) << log;
    EXPECT_NE(log.find("kavel_control: move of MTilt ended at 2700 (target 2700)\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("\"mpp MTilt\""), std::string::npos) << "a served request is not logged: " << log;
}

TEST_F(ControlProgram, VerboseLogsEveryExchange)
{
    // --verbose logs every request with its answer, served requests included, which are otherwise
    // left out of the log.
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
