// The programs that open a crate's serial line or a serial instrument, and the daemon's
// socket and parallel cards, while another program holds them: the later one is refused
// before it sends a byte or builds anything, naming the holder. They run in a private
// mount namespace: the line is /dev/camac_serial there, the locks are in /run/lock.
#include "tests/support/PrivateNamespace.h"
#include "tests/support/Process.h"
#include "tests/support/Pty.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const std::string BIN = KAVEL_BIN_DIR;
const std::string SOURCE = KAVEL_SOURCE_DIR;
const std::string LINK = "/dev/camac_serial";
const std::string LOCKS = "/run/lock/";

std::string pidLine(pid_t pid)
{
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(pid));
    return text;
}

// The state letter of a process ('T' stopped, 'Z' ended), 0 when it is gone.
char stateOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

enum class Program { Scan, Control, Regulator, Thermo };
const Program PROGRAMS[] = {Program::Scan, Program::Control, Program::Regulator, Program::Thermo};

class SharedLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!privateNamespaceFailure().empty())
            GTEST_SKIP() << "needs a private mount namespace (" << privateNamespaceFailure() << ")";
        // Made after the move into the namespace, in its own pts instance.
        pty = std::make_unique<Pty>();
        ASSERT_TRUE(pty->ok());
        // The scan tool's fixed name leads to the line; others name it in their own ways.
        ASSERT_EQ(symlink(pty->slaveName().c_str(), LINK.c_str()), 0);
        writeFile(config, "Section CAMAC\n\tSCAM crate1 camac_serial 1 0.5 9600 7 O 2\nEndSection CAMAC\n");
    }
    void TearDown() override
    {
        if (pty)
            unlink(LINK.c_str());
    }

    std::string lockFile() const
    {
        std::string name = pty->slaveName();
        name.replace(name.find('/'), 1, "_");
        return LOCKS + "LCK.." + name;
    }

    static std::string name(Program p)
    {
        switch (p) {
        case Program::Scan:
            return "kavel_monochromator_scan";
        case Program::Control:
            return "kavel_control";
        case Program::Regulator:
            return "kavel_regulator";
        case Program::Thermo:
            return "kavel_thermo";
        }
        return "";
    }

    std::vector<std::string> argv(Program p, const std::string& tag) const
    {
        switch (p) {
        case Program::Scan:
            return {BIN + "/kavel_monochromator_scan", tag};
        case Program::Control:
            return {BIN + "/kavel_control", config, "--socket", dir.file(tag + ".sock")};
        case Program::Regulator:
            return {BIN + "/kavel_regulator", "--link", pty->slavePath(), "about"};
        case Program::Thermo:
            return {BIN + "/kavel_thermo", "--logger", "camac_serial", "--timeout", "30"};
        }
        return {};
    }

    // How each program names the line when it is refused.
    std::string refusal(Program p) const
    {
        switch (p) {
        case Program::Scan:
            return "ERROR (kavel_monochromator_scan): the line /dev/camac_serial is in use by ";
        case Program::Control:
            return "ERROR (kavel_control): the line /dev/camac_serial of crate crate1 is in use by ";
        case Program::Regulator:
            return "ERROR (kavel_regulator): the line " + pty->slavePath() + " is in use by ";
        case Program::Thermo:
            return "ERROR (kavel_thermo): the line camac_serial is in use by ";
        }
        return "";
    }

    // Starts the program and stops it (SIGSTOP) at its first byte on the line: it then
    // holds the line for as long as the test needs. A program whose reply timeout ran out
    // before the stop took hold has ended; it is started again.
    std::unique_ptr<Process> hold(Program p)
    {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            pty->drain();
            auto holder = std::make_unique<Process>(argv(p, "holder" + std::to_string(++started)), dir.path().string());
            if (pty->read(1, 20s).empty()) {
                ADD_FAILURE() << name(p) << " sent nothing: " << holder->err();
                return nullptr;
            }
            holder->signal(SIGSTOP);
            char state = stateOf(holder->id());
            while (state != 'T' && state != 'Z' && state != 0) {
                std::this_thread::sleep_for(1ms);
                state = stateOf(holder->id());
            }
            if (state == 'T')
                return holder;
            holder->wait(5s);
        }
        ADD_FAILURE() << name(p) << " could not be stopped while it held the line";
        return nullptr;
    }

    TempDir dir;
    std::unique_ptr<Pty> pty;
    std::string config = dir.file("line.cfg");
    int started = 0;
};

TEST_F(SharedLine, EveryProgramRefusesALineAnotherHoldsBeforeItSendsAByte)
{
    for (const Program first : PROGRAMS)
        for (const Program second : PROGRAMS) {
            SCOPED_TRACE(name(first) + " holds the line, " + name(second) + " comes second");
            auto holder = hold(first);
            ASSERT_TRUE(holder);
            ASSERT_EQ(readFile(lockFile()), pidLine(holder->id()));
            if (first != Program::Regulator) { // it names the device itself
                EXPECT_EQ(readFile(LOCKS + "LCK..camac_serial"), pidLine(holder->id()))
                    << "the link's name under /dev is locked as well";
            }
            pty->drain();

            Process refused(argv(second, "second"), dir.path().string());
            ASSERT_TRUE(refused.wait(30s));
            EXPECT_EQ(refused.exitStatus(), 1);
            EXPECT_EQ(refused.err(), refusal(second) + name(first) + " (process " + std::to_string(holder->id()) +
                                         ", lock file " + lockFile() + ")\n");
            EXPECT_TRUE(pty->read(1, 20ms).empty()) << "a byte from the refused program";
            EXPECT_EQ(readFile(lockFile()), pidLine(holder->id())) << "the refused program took the holder's lock";
            EXPECT_FALSE(std::filesystem::exists(dir.file("second.sock")));

            // Killed, the holder leaves a stale lock file: the next one takes its place.
            holder->signal(SIGKILL);
            ASSERT_TRUE(holder->wait(5s));
        }
}

TEST_F(SharedLine, CratesOnOneLineShareItsLock)
{
    // Named in two ways; nobody answers on the line, and the daemon starts all the same.
    writeFile(config, "Section CAMAC\n\tSCAM crate1 camac_serial 1 0.1 9600 7 O 2\n\tSCAM crate3 " +
                          pty->slaveName() + " 3 0.1 9600 7 O 2\nEndSection CAMAC\n");
    Process control({BIN + "/kavel_control", config, "--socket", dir.file("control.sock")}, dir.path().string());
    ASSERT_TRUE(control.waitForOutput("kavel_control ready on " + dir.file("control.sock") + "\n", 60s))
        << control.err();
    EXPECT_EQ(readFile(lockFile()), pidLine(control.id()));
    control.signal(SIGTERM);
    ASSERT_TRUE(control.wait(20s));
    EXPECT_EQ(control.exitStatus(), 0) << control.err();
    EXPECT_FALSE(std::filesystem::exists(lockFile())) << "the line's lock outlived the daemon";
}

// A live daemon on the example configuration: its serial crate from kavel_sim at
// /dev/camac_serial, its parallel crates and analyser card simulated in the process.
class SecondDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!privateNamespaceFailure().empty())
            GTEST_SKIP() << "needs a private mount namespace (" << privateNamespaceFailure() << ")";
        sim = std::make_unique<Process>(std::vector<std::string>{BIN + "/kavel_sim", "--camac-link", LINK},
                                        dir.path().string());
        ASSERT_TRUE(sim->waitForOutput("kavel_sim ready\n", 5s)) << sim->err();
        writeFile(config, readFile(SOURCE + "/examples/kavel.cfg"));
        first = daemon(config, socket, {"--backlog", "1", "--client-timeout", "60"});
        ASSERT_TRUE(first->waitForOutput("kavel_control ready on " + socket + "\n", 20s)) << first->err();
    }
    void TearDown() override
    {
        if (first) {
            first->signal(SIGTERM);
            EXPECT_TRUE(first->wait(20s));
        }
        if (sim) {
            sim->signal(SIGTERM);
            EXPECT_TRUE(sim->wait(5s));
        }
    }

    std::unique_ptr<Process> daemon(const std::string& file, const std::string& path,
                                    std::vector<std::string> options = {})
    {
        std::vector<std::string> args = {BIN + "/kavel_control", file, "--socket", path, "--simulate"};
        args.insert(args.end(), options.begin(), options.end());
        return std::make_unique<Process>(args, dir.path().string());
    }

    // kavel_cmd's status tells a failure form: "mias" answers one while a motor moves.
    std::string request(std::vector<std::string> words, int status = 0)
    {
        words.insert(words.begin(), {BIN + "/kavel_cmd", "--socket", socket});
        Process cmd(words, dir.path().string());
        EXPECT_TRUE(cmd.wait(20s));
        if (status >= 0) {
            EXPECT_EQ(cmd.exitStatus(), status) << cmd.err();
        }
        return cmd.out();
    }

    // The lock file of the device the simulator's link leads to.
    static std::string lineLock()
    {
        std::string name = std::filesystem::canonical(LINK).string().substr(5);
        name.replace(name.find('/'), 1, "_");
        return LOCKS + "LCK.." + name;
    }

    ino_t socketInode() const
    {
        struct stat info {};
        return lstat(socket.c_str(), &info) == 0 ? info.st_ino : 0;
    }

    // Connections the first daemon cannot take: one it serves, which sends nothing, and
    // as many as its listen queue holds.
    std::vector<int> fillQueue() const
    {
        std::vector<int> clients;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket.copy(address.sun_path, sizeof address.sun_path - 1);
        const auto connectOne = [&](int flags) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | flags, 0);
            if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                clients.push_back(fd);
                return true;
            }
            if (fd >= 0)
                close(fd);
            return false;
        };
        connectOne(0);
        // Once the daemon has taken the silent one, the queue stays full.
        for (int round = 0; round < 3; ++round) {
            while (connectOne(SOCK_NONBLOCK)) {
            }
            std::this_thread::sleep_for(100ms);
        }
        return clients;
    }

    TempDir dir;
    std::string config = dir.file("kavel.cfg");
    std::string socket = dir.file("control.sock");
    std::unique_ptr<Process> sim, first;
};

TEST_F(SecondDaemon, IsRefusedBeforeItBuildsAnythingAndTheFirstAnswersAsBefore)
{
    const std::string position = request({"mpp", "MTilt"});
    ASSERT_EQ(position, "1 1 2500\n");
    const ino_t inode = socketInode();
    const std::string other = dir.file("other.sock");
    const std::string pid = std::to_string(first->id());
    writeFile(dir.file("card.cfg"), "Section CAMAC\n\tPCAM crate2 0x300 2\nEndSection CAMAC\n");
    struct Case {
        const char* what;
        std::string file, socket;
        bool fullQueue;
        std::string message;
    } cases[] = {
        {"the same socket", config, socket, false,
         "ERROR (KAVELServer::initsocket): a server already listens at " + socket + "\n"},
        {"the same socket, its queue full", config, socket, true,
         "ERROR (KAVELServer::initsocket): a server already listens at " + socket + "\n"},
        {"another socket, the same line", config, other, false,
         "ERROR (kavel_control): the line /dev/camac_serial of crate crate1 is in use by kavel_control (process " +
             pid + ", lock file " + lineLock() + ")\n"},
        {"another socket, the same parallel card", dir.file("card.cfg"), other, false,
         "ERROR (kavel_control): the parallel card at port 0x300 of crate crate2 is in use by kavel_control (process " +
             pid + ", lock file " + LOCKS + "LCK..port_0x300)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<int> clients = c.fullQueue ? fillQueue() : std::vector<int>{};
        auto second = daemon(c.file, c.socket);
        ASSERT_TRUE(second->wait(20s));
        EXPECT_EQ(second->exitStatus(), 1);
        EXPECT_EQ(second->err().rfind(c.message, 0), 0u) << second->err();
        EXPECT_EQ(second->out(), "") << "the second daemon built something";
        EXPECT_EQ(socketInode(), inode) << "the first daemon's socket was replaced or removed";
        EXPECT_FALSE(std::filesystem::exists(other));
        for (const int fd : clients)
            close(fd);
        EXPECT_EQ(request({"mpp", "MTilt"}), position);
    }
    // The first daemon still drives its instrument.
    EXPECT_EQ(request({"mmp", "MTilt", "2600"}), "1 1 1\n");
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (request({"mias"}, -1) != "1 1\n" && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(200ms);
    EXPECT_EQ(request({"mpp", "MTilt"}), "1 1 2600\n");
}

TEST_F(SecondDaemon, CratesOnOneCardShareItsLock)
{
    // The example's card at 0x300 belongs to the first daemon; two crates on another
    // card take it once.
    writeFile(dir.file("card.cfg"), "Section CAMAC\n\tPCAM crate2 0x310 2\n\tPCAM crate3 0x310 3\nEndSection CAMAC\n");
    auto both = daemon(dir.file("card.cfg"), dir.file("cards.sock"));
    ASSERT_TRUE(both->waitForOutput("kavel_control ready on " + dir.file("cards.sock") + "\n", 20s)) << both->err();
    EXPECT_EQ(readFile(LOCKS + "LCK..port_0x310"), pidLine(both->id()));
    both->signal(SIGTERM);
    ASSERT_TRUE(both->wait(20s));
    EXPECT_EQ(both->exitStatus(), 0) << both->err();
    EXPECT_FALSE(std::filesystem::exists(LOCKS + "LCK..port_0x310")) << "the card's lock outlived the daemon";
}

} // namespace
