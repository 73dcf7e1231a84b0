// kavel_detector as an operator runs it, against the virtual instrument's MCPD on
// 127.0.0.1.
#include "sim/LoopbackUdp.h"
#include "sim/PrivateDevices.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Directory of the built kavel_detector and kavel_sim programs; every program path these tests
// start is built from it.
const std::string BIN = KAVEL_BIN_DIR;

// Takes args by value and puts the program path in front, so the caller's vector is left as it
// was. The process runs with dir as its working directory, so relative names the tool writes, such
// as the default detector_raw1.dat, land inside dir, where the tests look for them.
std::unique_ptr<Process> detector(const TempDir& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), BIN + "/kavel_detector");
    return std::make_unique<Process>(args, dir.path().string());
}

// Splits text at each newline with getline, so a final newline adds no empty entry and empty text
// gives no lines. For example, "a\nb\n" gives {"a", "b"}, and "a\nb" gives the same. Raw-file line
// counts below rely on this.
std::vector<std::string> lines(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);)
        all.push_back(line);
    return all;
}

// Every argument error must end with status 2, one ERROR line, the usage and nothing on stdout. A
// module that never answers instead ends with status 1, which is a runtime failure and not a usage
// error.
TEST(DetectorProgramUsage, HelpWrongArgumentsAndASilentModule)
{
    TempDir dir;
    auto help = detector(dir, {"--help"});
    ASSERT_TRUE(help->wait(30s));
    EXPECT_EQ(help->exitStatus(), 0);
    EXPECT_NE(help->out().find("usage: kavel_detector --module ID@HOST:PORT"), std::string::npos);
    // A well-formed module, used in the cases that aim at another option, so that only that
    // option's check can fail.
    const std::string m = "0@127.0.0.1:5000";
    // The first line names the option, the value given and what it accepts.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{}, "--module is missing: give a module as ID@HOST:PORT"},
        {{"--variant", "steady"}, "--module is missing: give a module as ID@HOST:PORT"},
        {{"--module", m}, "--variant is missing: give one of the variants steady, fixed, gated or rotation"},
        {{"--module"}, "--module needs a value: give a module as ID@HOST:PORT"},
        {{"--module", "127.0.0.1:5000", "--variant", "steady"},
         "--module \"127.0.0.1:5000\" is not accepted: give a module as ID@HOST:PORT"},
        {{"--module", "0@localhost:5000", "--variant", "steady"},
         "--module \"0@localhost:5000\" is not accepted: give the module's IPv4 address in dotted decimal between "
         "the @ and the : (a host name is not looked up)"},
        {{"--module", "256@127.0.0.1:5000", "--variant", "steady"},
         "--module \"256@127.0.0.1:5000\" is not accepted: give a module id from 0 to 255 before the @"},
        {{"--module", "0@127.0.0.1:0", "--variant", "steady"},
         "--module \"0@127.0.0.1:0\" is not accepted: give the module's UDP port, a whole number from 1 to 65535"},
        {{"--module", m, "--module", "0@127.0.0.1:5001", "--variant", "steady"},
         "--module \"0@127.0.0.1:5001\": its id is given twice; each module needs its own id and address"},
        {{"--module", m, "--module", "1@127.0.0.1:5000", "--variant", "steady"},
         "--module \"1@127.0.0.1:5000\": its address is given twice"},
        {{"--module", m, "--variant", "bogus"},
         "--variant \"bogus\" is not accepted: give one of the variants steady, fixed, gated or rotation"},
        {{"--module", m, "--variant", "steady", "--tubes", "70"},
         "--tubes \"70\" is not accepted: give tubes of a module, numbers from 0 to 63 (8 MPSDs of 8 tubes)"},
        {{"--module", m, "--variant", "steady", "--tubes", "3-1"}, "--tubes \"3-1\" is not accepted"},
        {{"--module", m, "--variant", "steady", "--tubes", "0,"}, "--tubes \"0,\" is not accepted"},
        {{"--module", m, "--variant", "steady", "--window", "900:100"},
         "--window \"900:100\" is not accepted: give an amplitude window LOW:HIGH, both from 0 to 1023, LOW not "
         "above HIGH"},
        {{"--module", m, "--variant", "steady", "--window", "10:1024"}, "--window \"10:1024\" is not accepted"},
        {{"--module", m, "--variant", "gated", "--gate-source", "9"},
         "--gate-source \"9\" is not accepted: give a header parameter source, a whole number from 0 to 8"},
        {{"--module", m, "--variant", "rotation", "--bins", "0"},
         "--bins \"0\" is not accepted: give angle bins per rotation, a whole number from 1 to 1000000"},
        {{"--module", m, "--variant", "rotation", "--rotation-cell", "0:6"},
         "--rotation-cell \"0:6\" is not accepted: give MODULE:CELL, a module id from 0 to 255 and an input cell "
         "from 0 to 5"},
        {{"--module", m, "--variant", "rotation", "--rotation-buffer", "0"}, "--rotation-buffer \"0\" is not accepted"},
        {{"--module", m, "--variant", "steady", "--time"}, "--time needs a value: give whole seconds"},
        {{"--module", m, "--variant", "steady", "--time", "1.5"}, "--time \"1.5\" is not accepted"},
        {{"--module", m, "--variant", "steady", "--name", "a/b"},
         "--name \"a/b\" is not accepted: give a base name of the raw files, not empty and without /"},
        {{"--module", m, "--variant", "steady", "--local", "localhost"},
         "--local \"localhost\" is not accepted: give a local IPv4 address in dotted decimal"},
        {{"--module", m, "--variant", "steady", "--data-port", "65536"}, "--data-port \"65536\" is not accepted"},
        {{"--module", m, "--variant", "steady", "--receive-buffer", "100"},
         "--receive-buffer \"100\" is not accepted: give bytes, a whole number from 1024 to 1073741824"},
        {{"--module", m, "--variant", "steady", "--speed", "1"}, "wrong argument \"--speed\""},
        // Options of another variant are refused, not ignored.
        {{"--module", m, "--variant", "steady", "--gate-source", "4"},
         "--gate-source does not apply to --variant steady: only the gated variant has a gate"},
        {{"--module", m, "--gate-source", "4", "--variant", "rotation"},
         "--gate-source does not apply to --variant rotation"},
        {{"--module", m, "--variant", "fixed", "--bins", "5"},
         "--bins does not apply to --variant fixed: only the rotation variant bins by angle"},
        {{"--module", m, "--variant", "gated", "--rotation-cell", "0:4"},
         "--rotation-cell does not apply to --variant gated"},
        {{"--module", m, "--variant", "steady", "--rotation-buffer", "10"},
         "--rotation-buffer does not apply to --variant steady"},
        {{"--module", "1@127.0.0.1:5000", "--variant", "gated"},
         "the gated variant serves exactly one module, with id 0"},
        {{"--module", m, "--module", "1@127.0.0.1:5001", "--variant", "gated"},
         "the gated variant serves exactly one module, with id 0"},
        {{"--module", m, "--variant", "rotation", "--rotation-cell", "1:4"},
         "--rotation-cell names the module 1, which no --module gives"},
    };
    // Each case starts its own process in the same directory. None of them gets as far as writing
    // a file, so the cases cannot disturb each other.
    for (const auto& c : cases) {
        auto tool = detector(dir, c.args);
        ASSERT_TRUE(tool->wait(30s)) << c.line;
        const std::string err = tool->err();
        EXPECT_EQ(tool->exitStatus(), 2) << c.line;
        // rfind with position 0 is a prefix test. The line in the table only has to begin the
        // error message, which lets short entries such as "--tubes \"3-1\" is not accepted" match
        // longer messages.
        EXPECT_EQ(err.rfind("ERROR (kavel_detector): " + c.line, 0), 0u) << err;
        // Exactly three newline characters: the error line and the usage together, with nothing
        // else appended.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
        EXPECT_NE(err.find("\nusage: kavel_detector --module ID@HOST:PORT"), std::string::npos) << err;
        EXPECT_EQ(tool->out(), "");
    }

    // A loopback port that was free when it was chosen, with nothing listening on it. The tool's
    // request goes unanswered, and the module id 3 shows up in the message.
    const std::string port = std::to_string(sim::freeLoopbackUdpPort());
    auto silent = detector(dir, {"--module", "3@127.0.0.1:" + port, "--variant", "fixed", "--time", "1"});
    ASSERT_TRUE(silent->wait(30s));
    EXPECT_EQ(silent->exitStatus(), 1);
    EXPECT_EQ(silent->err(), "ERROR (kavel_detector): the module 3 at 127.0.0.1:" + port + " does not answer\n");
    // A module that never answered leaves no raw file under the default name.
    EXPECT_FALSE(std::filesystem::exists(dir.file("detector_raw1.dat")));
}

// Module addresses from either end of their ranges are taken and used: the module's
// port (a socket of the test that never answers) gets the tool's request.
TEST(DetectorProgramUsage, AddressesAtTheEndsOfTheirRangesAreUsed)
{
    // Both ends of the id range, 0 and 255, and of the port range, 1 and 65535. Ports that cannot
    // be bound here are collected and not failed.
    const struct {
        int id;
        std::uint16_t port;
    } modules[] = {{255, 65535}, {0, 1}};
    std::string unavailable;
    for (const auto& m : modules) {
        SCOPED_TRACE(m.port);
        std::uint16_t bound = 0;
        // Binds a loopback UDP socket that plays the module without ever answering. It is
        // non-blocking, so the recv below returns at once instead of hanging when nothing came. A
        // negative result means the bind failed and errno holds the reason.
        const int module = sim::openLoopbackUdp(m.port, bound, SOCK_NONBLOCK);
        if (module < 0) {
            // errno is read right after the failed call, before anything else can change it.
            unavailable += " " + std::to_string(m.port) + " (" + std::strerror(errno) + ")";
            continue;
        }
        TempDir dir;
        const std::string address = std::to_string(m.id) + "@127.0.0.1:" + std::to_string(m.port);
        auto tool = detector(dir, {"--module", address, "--variant", "fixed", "--time", "1"});
        ASSERT_TRUE(tool->wait(30s));
        EXPECT_EQ(tool->exitStatus(), 1) << tool->err();
        EXPECT_EQ(tool->err(), "ERROR (kavel_detector): the module " + std::to_string(m.id) +
                                   " at 127.0.0.1:" + std::to_string(m.port) + " does not answer\n");
        unsigned char request[1500];
        // The tool has already exited, so any request it sent to this port is waiting to be read.
        // An empty socket makes recv return a negative value, and the expectation fails.
        EXPECT_GT(recv(module, request, sizeof request, 0), 0) << "nothing reached the module's port";
        close(module);
    }
    // The skip is reported only after both ends were tried, so a usable end is still checked when
    // the other one cannot be bound.
    if (!unavailable.empty())
        GTEST_SKIP() << "UDP ports of 127.0.0.1 in use or reserved:" << unavailable;
}

// Each test gets one kavel_sim process that serves a module on port, in the test's own temporary
// directory. TearDown ends it with SIGTERM and expects it gone within 5 s.
class DetectorProgram : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (sim) {
            sim->signal(SIGTERM);
            EXPECT_TRUE(sim->wait(5s));
        }
    }
    // Used as ASSERT_TRUE(startSim(...)): the module on port, streaming as the options say.
    ::testing::AssertionResult startSim(std::vector<std::string> options = {})
    {
        // The simulator's CAMAC link file is kept in the temporary directory, and its single MCPD
        // listens on the fixture's port.
        std::vector<std::string> argv{BIN + "/kavel_sim", "--camac-link", dir.file("camac"), "--mcpd",
                                      std::to_string(port)};
        argv.insert(argv.end(), options.begin(), options.end());
        sim = std::make_unique<Process>(argv, dir.path().string());
        // Waits for the ready line, so no detector run starts before the simulated module is
        // listening.
        if (sim->waitForOutput("kavel_sim ready\n", 5s))
            return ::testing::AssertionSuccess();
        // The simulator's stderr goes into the failure message, so a failed start shows why.
        return ::testing::AssertionFailure() << "kavel_sim did not start: " << sim->err();
    }
    // Always id 0 at the simulator's port, which is the id that a simulator without --mcpd-any-id
    // answers with.
    std::vector<std::string> module() const { return {"--module", "0@127.0.0.1:" + std::to_string(port)}; }
    // The module options come first and the test's own options are added after them.
    std::unique_ptr<Process> run(std::vector<std::string> args) const
    {
        auto all = module();
        all.insert(all.end(), args.begin(), args.end());
        return detector(dir, all);
    }

    // Chosen when the fixture is built, before startSim. The simulator and every run of the test
    // share this one port.
    int port = sim::freeLoopbackUdpPort();
    TempDir dir;
    std::unique_ptr<Process> sim;
};

// Lines of text that begin with prefix.
std::vector<std::string> starting(const std::string& text, const std::string& prefix)
{
    // Keeps the lines of text that begin with prefix, in their order. The match uses the same
    // rfind-at-0 prefix test as above.
    std::vector<std::string> found;
    for (const auto& line : lines(text))
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    return found;
}

TEST_F(DetectorProgram, EachVariantAcquiresForItsTimeAndWritesItsRawFiles)
{
    ASSERT_TRUE(startSim());
    const struct {
        std::vector<std::string> args;
        std::string header;
        std::size_t lines;
    } variants[] = {
        {{"--variant", "steady", "--tubes", "0,9"}, "#down: position, left: amplitudes", 1025},
        {{"--variant", "fixed", "--tubes", "0,9", "--window", "10:20"},
         "#down: position spectrum, amplitude spectrum",
         3},
        {{"--variant", "gated", "--tubes", "0,9", "--gate-source", "1"}, "#down: position, left: amplitudes", 1025},
        {{"--variant", "rotation", "--tubes", "0,9", "--bins", "5", "--rotation-cell", "0:5"},
         "#down: rotation bin, left: position",
         6},
    };
    for (const auto& v : variants) {
        // v.args[1] is the variant's name, so each variant writes into its own new directory under
        // dir. A later variant therefore never meets the earlier one's raw files.
        const std::string out = dir.file(v.args[1]);
        auto args = v.args;
        // With --name run the files are named run_raw1.dat, run_raw2.dat and so on, one per tube
        // in --tubes.
        args.insert(args.end(), {"--time", "1", "--out", out, "--name", "run"});
        auto tool = run(args);
        ASSERT_TRUE(tool->wait(60s)) << v.args[1];
        EXPECT_EQ(tool->exitStatus(), 0) << v.args[1] << tool->err();
        // Each entry is only a prefix of the line at the same index. All of them report 0 events,
        // because the simulator was started without options. Tube 9 is MPSD 1, channel 1, since 9
        // = 1 × 8 + 1.
        std::vector<std::string> expected{
            "data socket on port ",
            "module 0 at 127.0.0.1:" + std::to_string(port) + ": firmware ",
            "1 s: 0 events/s, 0 lost buffers",
            "acquired 0 neutron events and 0 trigger events in 0 buffers over ",
            "module 0: 0 buffers, 0 neutron events, 0 kept, 0 lost buffers",
            "raw files: " + out + "/run_raw1.dat to " + out + "/run_raw2.dat",
            "raw file " + out + "/run_raw1.dat: module 0, tube 0 (MPSD 0, channel 0)",
            "raw file " + out + "/run_raw2.dat: module 0, tube 9 (MPSD 1, channel 1)",
        };
        // The gated variant prints one more line, about the gate. It sits at index 5, between the
        // module's summary line and the raw files line.
        if (v.args[1] == "gated")
            expected.insert(expected.begin() + 5,
                            "gate: 0 events accepted; too few buffers to tell how long it was open");
        const auto said = lines(tool->out());
        // Asserted first, so the loop below can index said and expected alike.
        ASSERT_EQ(said.size(), expected.size()) << tool->out();
        for (std::size_t i = 0; i < said.size(); ++i)
            EXPECT_EQ(said[i].rfind(expected[i], 0), 0u) << said[i];
        // Line counts per variant, header included. Steady and gated have 1 + 1024 positions =
        // 1025 lines. Fixed has a header, a position spectrum and an amplitude spectrum, 3 lines.
        // Rotation with --bins 5 has 1 + 5 = 6 lines.
        for (const char* file : {"/run_raw1.dat", "/run_raw2.dat"}) {
            const auto raw = lines(readFile(out + file));
            ASSERT_EQ(raw.size(), v.lines) << v.args[1];
            EXPECT_EQ(raw[0], v.header);
        }
        // Two tubes give exactly two files and no third.
        EXPECT_FALSE(std::filesystem::exists(out + "/run_raw3.dat"));
    }
}

// Before, a module that answered with another id than the one given was reported as
// not answering.
TEST_F(DetectorProgram, AModuleThatAnswersWithAnotherIdIsToldSo)
{
    // With --mcpd-any-id the simulated module answers whatever id is asked for with its own id 0.
    // Asking for 3 must then be reported as a mismatch, naming the --module that would match.
    ASSERT_TRUE(startSim({"--mcpd-any-id"}));
    const std::string address = "127.0.0.1:" + std::to_string(port);
    auto tool = detector(dir, {"--module", "3@" + address, "--variant", "fixed", "--time", "1"});
    ASSERT_TRUE(tool->wait(30s));
    EXPECT_EQ(tool->exitStatus(), 1);
    EXPECT_EQ(tool->err(), "ERROR (kavel_detector): the module at " + address +
                               " answered with id 0, not the id 3 given (--module 0@" + address + ")\n");
    // The tool stops before printing any line about a module.
    EXPECT_TRUE(starting(tool->out(), "module ").empty()) << tool->out();
    EXPECT_FALSE(std::filesystem::exists(dir.file("detector_raw1.dat")));
}

// Without --time the run goes on until it is signalled. SIGTERM after the first progress line must
// still end with status 0 and a complete raw file.
TEST_F(DetectorProgram, AcquiresUntilTerminatedAndStillWritesTheRawFiles)
{
    ASSERT_TRUE(startSim());
    auto tool = run({"--variant", "fixed", "--tubes", "5"});
    // Waiting for "1 s: " makes sure the acquisition is running when the signal arrives.
    ASSERT_TRUE(tool->waitForOutput("1 s: ", 10s)) << tool->err();
    tool->signal(SIGTERM);
    ASSERT_TRUE(tool->wait(30s));
    EXPECT_EQ(tool->exitStatus(), 0) << tool->err();
    EXPECT_NE(tool->out().find("acquired 0 neutron events"), std::string::npos) << tool->out();
    // One tube in the fixed variant gives the 3-line file: header, position spectrum and amplitude
    // spectrum.
    EXPECT_EQ(lines(readFile(dir.file("detector_raw1.dat"))).size(), 3u);
}

// A directory that refuses writing, root included: a read-only file system of its own in a
// private mount namespace when root, else one without write permission. Answers the
// system's reason for the refusal, empty when none could be had (why says then why).
class ReadOnlyDirectory {
public:
    // A non-root user is stopped by mode 0555 alone, so reason gets the text of EACCES. Root
    // ignores permission bits, so it needs a read-only tmpfs mounted over the directory, which
    // first requires sim::privateDevices to succeed.
    ReadOnlyDirectory(const std::string& dir, std::string& why) : path(dir)
    {
        std::filesystem::create_directory(path);
        if (geteuid() != 0) {
            chmod(path.c_str(), 0555);
            reason = std::strerror(EACCES);
            return;
        }
        // Static, so privateDevices runs once per test process and later instances reuse its
        // answer. An empty string means it worked, and anything else is the reason to hand back in
        // why.
        static const std::string failure = sim::privateDevices();
        why = failure;
        if (!failure.empty())
            return;
        // Mounted read-only with mode 0755, so the directory can be entered but nothing can be
        // created in it. Writes then fail with EROFS, whose text becomes reason.
        if (mount("kavel_ro", path.c_str(), "tmpfs", MS_RDONLY, "mode=0755") != 0) {
            why = std::string("a read-only tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted = true;
        reason = std::strerror(EROFS);
    }
    // Unmounts with MNT_DETACH only if this object mounted, then gives the directory write
    // permission again in either case.
    ~ReadOnlyDirectory()
    {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
        chmod(path.c_str(), 0755);
    }
    // Not copyable, because a copy's destructor would unmount and chmod the same path a second
    // time.
    ReadOnlyDirectory(const ReadOnlyDirectory&) = delete;
    ReadOnlyDirectory& operator=(const ReadOnlyDirectory&) = delete;

    // Empty when no read-only directory could be made. The test uses this to decide whether to
    // skip.
    std::string reason;

private:
    std::string path;
    bool mounted = false;
};

// Before, a read-only --out showed only after the whole acquisition, without a reason.
TEST_F(DetectorProgram, AnOutputDirectoryThatCannotBeWrittenEndsItBeforeAnyModuleIsTouched)
{
    // Two refusals: writing into the read-only directory, and creating a new directory inside it.
    // Each message must end with the system's reason that ReadOnlyDirectory recorded.
    ASSERT_TRUE(startSim());
    std::string why;
    ReadOnlyDirectory readOnly(dir.file("ro"), why);
    if (readOnly.reason.empty())
        GTEST_SKIP() << "no read-only directory to be had: " << why;
    const struct {
        std::string out, message;
    } cases[] = {
        {dir.file("ro"), "ERROR (kavel_detector): cannot write into the directory " + dir.file("ro") + ": "},
        {dir.file("ro/new"), "ERROR (kavel_detector): cannot create the directory " + dir.file("ro/new") + ": "},
    };
    for (const auto& c : cases) {
        auto tool = run({"--variant", "fixed", "--tubes", "0", "--time", "1", "--out", c.out});
        ASSERT_TRUE(tool->wait(30s));
        EXPECT_EQ(tool->exitStatus(), 1) << c.out;
        EXPECT_EQ(tool->err(), c.message + readOnly.reason + "\n");
        // An empty stdout means the check came before the data socket line or any module line was
        // printed.
        EXPECT_EQ(tool->out(), "") << c.out;
    }
}

// Before, a second run overwrote the first one's files without a word and left its
// higher-numbered ones beside the new set.
TEST_F(DetectorProgram, RawFilesOfAnEarlierRunAreReplacedOnlyWhenAsked)
{
    ASSERT_TRUE(startSim());
    const std::string out = dir.file("out");
    const std::vector<std::string> fixed{"--variant", "fixed", "--time", "1", "--out", out, "--name", "run"};
    // Builds the fixed variant's options with the given tubes and any extra options. more is taken
    // by value so that braced lists can be passed in.
    const auto withTubes = [&](const std::string& tubes, std::vector<std::string> more = {}) {
        auto args = fixed;
        args.insert(args.end(), {"--tubes", tubes});
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // Tubes 0-2 write run_raw1.dat to run_raw3.dat. The first file is then replaced by text, so
    // any change the refused runs might make would show.
    auto first = run(withTubes("0-2"));
    ASSERT_TRUE(first->wait(30s));
    ASSERT_EQ(first->exitStatus(), 0) << first->err();
    writeFile(out + "/run_raw1.dat", "the earlier run\n");

    // Refused before any module is touched, whichever of the files exist.
    for (const char* tubes : {"0-2", "7"}) {
        auto again = run(withTubes(tubes));
        ASSERT_TRUE(again->wait(30s));
        EXPECT_EQ(again->exitStatus(), 1) << tubes;
        EXPECT_EQ(again->err(), "ERROR (kavel_detector): " + out + " already holds raw files named run (" + out +
                                    "/run_raw1.dat and 2 more); --overwrite replaces them\n");
        EXPECT_EQ(again->out(), "");
    }
    EXPECT_EQ(readFile(out + "/run_raw1.dat"), "the earlier run\n");

    // An entry that cannot be replaced by a file is found before the start as well.
    std::filesystem::rename(out + "/run_raw2.dat", out + "/kept");
    // A directory at run_raw2.dat cannot be replaced by a file, so even --overwrite stops before
    // the start. The real file is moved aside and brought back afterwards.
    std::filesystem::create_directory(out + "/run_raw2.dat");
    auto blocked = run(withTubes("0,1", {"--overwrite"}));
    ASSERT_TRUE(blocked->wait(30s));
    EXPECT_EQ(blocked->exitStatus(), 1);
    EXPECT_EQ(blocked->err(),
              "ERROR (kavel_detector): cannot replace " + out + "/run_raw2.dat: it is not a regular file\n");
    std::filesystem::remove(out + "/run_raw2.dat");
    std::filesystem::rename(out + "/kept", out + "/run_raw2.dat");

    // Replaced when asked; the earlier run's third file goes, another name stays.
    writeFile(out + "/other_raw3.dat", "another run\n");
    // Tubes 4 and 5 rewrite run_raw1.dat and run_raw2.dat. The earlier run's run_raw3.dat is
    // removed and reported on stdout, while other_raw3.dat belongs to another name and must stay.
    auto replace = run(withTubes("4,5", {"--overwrite"}));
    ASSERT_TRUE(replace->wait(30s));
    EXPECT_EQ(replace->exitStatus(), 0) << replace->err();
    EXPECT_EQ(starting(replace->out(), "removed "),
              std::vector<std::string>{"removed " + out + "/run_raw3.dat of an earlier run"});
    EXPECT_EQ(lines(readFile(out + "/run_raw1.dat")).size(), 3u);
    EXPECT_EQ(lines(readFile(out + "/run_raw2.dat")).size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(out + "/run_raw3.dat"));
    EXPECT_EQ(readFile(out + "/other_raw3.dat"), "another run\n");
}

// Before, a raw file that could not be written still ended with status 0 and a line
// claiming the raw files were written, and the data were gone.
TEST_F(DetectorProgram, AWriteThatFailsAfterTheAcquisitionKeepsTheDataInAFallbackFile)
{
    // A rate of 20000 makes the module send events, so the fallback files have counts to check.
    ASSERT_TRUE(startSim({"--mcpd-rate", "20000"}));
    const std::string out = dir.file("out"), temporary = dir.file("tmp");
    std::filesystem::create_directory(temporary);
    const char* const previous = std::getenv("TMPDIR");
    const std::string saved = previous ? previous : "";
    // TMPDIR points at temporary only while the detector is being started, and the test's own
    // environment is put back right after. The fallback directory is then looked for under
    // temporary.
    setenv("TMPDIR", temporary.c_str(), 1);
    auto tool = run({"--variant", "fixed", "--tubes", "0,1", "--out", out, "--name", "run"});
    previous ? setenv("TMPDIR", saved.c_str(), 1) : unsetenv("TMPDIR");
    ASSERT_TRUE(tool->waitForOutput("1 s: ", 10s)) << tool->err();
    // The file's name taken while the modules send.
    std::filesystem::create_directory(out + "/run_raw1.dat");
    tool->signal(SIGTERM);
    ASSERT_TRUE(tool->wait(30s));
    // Status 1, and no claim on stdout that raw files were written.
    EXPECT_EQ(tool->exitStatus(), 1);
    EXPECT_TRUE(starting(tool->out(), "raw files:").empty()) << tool->out();

    std::smatch kept;
    const std::string err = tool->err();
    // Captures the fallback directory, temporary/kavel_detector_ followed by word characters. The
    // back-reference \1 requires both files to be named in that same directory.
    ASSERT_TRUE(std::regex_search(err, kept,
                                  std::regex("ERROR \\(kavel_detector\\): the raw files were not written \\(\"" + out +
                                             "/run_raw1.dat\": Is a directory\\); the data are kept in (" + temporary +
                                             "/kavel_detector_\\w+)/run_raw1.dat to \\1/run_raw2.dat\n")))
        << err;
    // The raw-file writer's own error line about the failed open also reaches stderr.
    EXPECT_NE(err.find("ERROR(ViveRER::write_raw) at open the \"" + out + "/run_raw1.dat\" to write!\n"),
              std::string::npos);
    // Sums the third line of each kept file, the amplitude spectrum, to show the fallback files
    // hold the acquired counts and not only a header.
    std::uint64_t events = 0;
    for (const char* file : {"/run_raw1.dat", "/run_raw2.dat"}) {
        const auto raw = lines(readFile(kept[1].str() + file));
        ASSERT_EQ(raw.size(), 3u) << file;
        EXPECT_EQ(raw[0], "#down: position spectrum, amplitude spectrum");
        std::istringstream amplitudes(raw[2]);
        for (std::uint64_t count = 0; amplitudes >> count;)
            events += count;
    }
    // The built-in image lights tubes 0 to 7.
    EXPECT_GT(events, 0u);
    // The closing raw-file lines name the fallback path and not out.
    EXPECT_EQ(starting(tool->out(), "raw file " + kept[1].str() + "/run_raw2.dat: module 0, tube 1").size(), 1u);
}

// Before, the bind failed unnoticed and the module was told to send its data to the port
// of the process that held it.
TEST_F(DetectorProgram, ADataPortHeldElsewhereEndsItBeforeAnyModuleStarts)
{
    // Port 0 makes the system choose a free port for holder, and held receives its number. The
    // detector is then asked to bind that port, which is already taken.
    ASSERT_TRUE(startSim({"--mcpd-rate", "20000"}));
    std::uint16_t held = 0;
    const int holder = sim::openLoopbackUdp(0, held, SOCK_NONBLOCK);
    ASSERT_GE(holder, 0);
    auto tool = run({"--variant", "fixed", "--tubes", "0", "--time", "1", "--data-port", std::to_string(held)});
    ASSERT_TRUE(tool->wait(30s));
    EXPECT_EQ(tool->exitStatus(), 1);
    // Exactly one ERROR line, carrying the text of EADDRINUSE.
    EXPECT_EQ(starting(tool->err(), "ERROR (kavel_detector)"),
              std::vector<std::string>{"ERROR (kavel_detector): cannot bind the data socket to port " +
                                       std::to_string(held) + ": " + std::strerror(EADDRINUSE)});
    EXPECT_EQ(tool->out(), "");
    char datagram[2048];
    // A non-blocking recv that returns below 0 means no datagram reached the holder, so no module
    // was told to send its data there.
    EXPECT_LT(recv(holder, datagram, sizeof datagram, 0), 0) << "the holder received the module's data";
    close(holder);
    EXPECT_FALSE(std::filesystem::exists(dir.file("detector_raw1.dat")));
}

// The virtual instrument's monitor pulse is on rear input 0: open 70 % of the time. Before,
// the default gate followed monitor counter 0 and kept almost nothing, silently.
TEST_F(DetectorProgram, TheGateFollowsTheMonitorPulseByDefaultAndWarnsWhenItHardlyOpened)
{
    // With the default and with --gate-source 4, the share the gate was open must fall between 65
    // and 75 %. With source 0 it must stay under 1 % and a warning must name that source.
    ASSERT_TRUE(startSim({"--mcpd-rate", "5000", "--mcpd-monitor", "30,70"}));
    const struct {
        std::vector<std::string> source;
        double lowest, highest;
        bool warned;
    } cases[] = {
        {{}, 65, 75, false},
        {{"--gate-source", "4"}, 65, 75, false},
        {{"--gate-source", "0"}, 0, 0.99, true},
    };
    int runs = 0;
    for (const auto& c : cases) {
        // A new out directory for each case, so no case meets the raw files of the one before,
        // which would be refused without --overwrite.
        const std::string out = dir.file("run" + std::to_string(++runs));
        std::vector<std::string> args{"--variant", "gated", "--tubes", "0-7", "--time", "1", "--out", out};
        args.insert(args.end(), c.source.begin(), c.source.end());
        auto tool = run(args);
        ASSERT_TRUE(tool->wait(60s));
        EXPECT_EQ(tool->exitStatus(), 0) << tool->err();
        std::smatch gate;
        const std::string said = tool->out();
        ASSERT_TRUE(
            std::regex_search(said, gate, std::regex("\ngate: (\\d+) events accepted, open ([0-9.]+) % of the time\n")))
            << said;
        // gate[2] is the open share in percent and gate[1] the number of accepted events.
        const double share = std::stod(gate[2].str());
        EXPECT_GE(share, c.lowest) << said;
        EXPECT_LE(share, c.highest) << said;
        // The gate's events are the module's kept ones and the acquired ones.
        EXPECT_NE(said.find(", " + gate[1].str() + " kept, "), std::string::npos) << said;
        EXPECT_NE(said.find("acquired " + gate[1].str() + " neutron events"), std::string::npos) << said;
        const std::string warning = "WARNING (kavel_detector): the gate was open for ";
        // The warning appears exactly in the case marked warned, and in no other.
        EXPECT_EQ(tool->err().find(warning) != std::string::npos, c.warned) << tool->err();
        if (c.warned) {
            EXPECT_NE(tool->err().find("parameter source 0 (--gate-source)"), std::string::npos) << tool->err();
        }
    }
}

// Lost buffers and a receive buffer too small for the rate are both told, naming what to
// change. The module leaves out a buffer number after every 10.
TEST_F(DetectorProgram, WarnsOfLostBuffersAndOfAReceiveBufferTooSmallForTheRate)
{
    // --mcpd-gaps 10 leaves out a buffer number after every 10. A 2048-byte receive buffer is too
    // small for 20000 events a second.
    ASSERT_TRUE(startSim({"--mcpd-rate", "20000", "--mcpd-gaps", "10"}));
    auto tool = run({"--variant", "fixed", "--tubes", "0-7", "--time", "2", "--receive-buffer", "2048"});
    ASSERT_TRUE(tool->wait(60s));
    EXPECT_EQ(tool->exitStatus(), 0) << tool->err();
    std::smatch figures;
    const std::string out = tool->out();
    ASSERT_TRUE(std::regex_search(out, figures, std::regex("data socket on port \\d+: receive buffer (\\d+) bytes\n")))
        << out;
    // The size the socket reports is below 64 KiB, which is small enough to trigger the warning.
    EXPECT_LT(std::stol(figures[1].str()), 65536);
    ASSERT_TRUE(std::regex_search(
        out, figures, std::regex("\nmodule 0: (\\d+) buffers, (\\d+) neutron events, \\2 kept, (\\d+) lost buffers\n")))
        << out;
    // The second regex reuses figures. The \2 in it forces the kept count to equal the neutron
    // event count.
    const long buffers = std::stol(figures[1].str()), lost = std::stol(figures[3].str());
    // A left-out number shows once the next buffer has come.
    EXPECT_GE(lost, (buffers - 1) / 10) << out;
    EXPECT_GT(lost, 0) << out;
    const auto warnings = starting(tool->err(), "WARNING (kavel_detector): ");
    // Two warnings, in order: first the receive buffer one, naming net.core.rmem_max and
    // --receive-buffer, then the lost buffers one, whose count must match the module's summary
    // line.
    ASSERT_EQ(warnings.size(), 2u) << tool->err();
    EXPECT_EQ(warnings[0].rfind("WARNING (kavel_detector): the data socket's receive buffer of ", 0), 0u);
    EXPECT_NE(warnings[0].find("net.core.rmem_max"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("--receive-buffer"), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[1], "WARNING (kavel_detector): " + std::to_string(lost) +
                               " buffers were lost; their events are missing from the raw files");
}

} // namespace
