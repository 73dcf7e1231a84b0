// kavel_web against the virtual instrument and the daemon: its JSON snapshot as a move
// runs and the daemon goes; its usage and its port.
#include "tests/support/PrivateNamespace.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "web/ReadOnlyDaemon.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string BIN = KAVEL_BIN_DIR;
const std::string SOURCE = KAVEL_SOURCE_DIR;

// The port a started kavel_web names in its ready line.
int readyPort(const Process& p)
{
    std::smatch m;
    const std::string out = p.out();
    return std::regex_search(out, m, std::regex("ready on http://127\\.0\\.0\\.1:([0-9]+)/")) ? std::stoi(m[1]) : -1;
}

json state(int port)
{
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5, 0);
    const auto res = client.Get("/api/state");
    if (!res || res->status != 200)
        return json();
    return json::parse(res->body, nullptr, false);
}

// Waits for a snapshot that satisfies the test; the last one seen otherwise.
json waitFor(int port, const std::function<bool(const json&)>& test, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    json last;
    while (std::chrono::steady_clock::now() < end) {
        last = state(port);
        if (last.is_object() && test(last))
            return last;
        std::this_thread::sleep_for(100ms);
    }
    return last;
}

const json* motor(const json& s, const std::string& name)
{
    for (const json& m : s["motors"])
        if (m["name"] == name)
            return &m;
    return nullptr;
}

class WebProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!privateNamespaceFailure().empty())
            GTEST_SKIP() << "needs a private mount namespace (" << privateNamespaceFailure() << ")";
        sim = std::make_unique<Process>(std::vector<std::string>{BIN + "/kavel_sim", "--camac-link", dir.file("camac")},
                                        dir.path().string());
        ASSERT_TRUE(sim->waitForOutput("kavel_sim ready\n", 5s)) << sim->err();
        const std::string pty = std::filesystem::read_symlink(dir.file("camac")).string();
        std::string text = readFile(SOURCE + "/examples/kavel.cfg");
        const auto at = text.find(" camac_serial ");
        ASSERT_NE(at, std::string::npos);
        text.replace(at + 1, 12, pty.substr(5));
        writeFile(config, text);
        control = std::make_unique<Process>(
            std::vector<std::string>{BIN + "/kavel_control", config, "--socket", socket, "--simulate", "--verbose"},
            dir.path().string());
        ASSERT_TRUE(control->waitForOutput("kavel_control ready on " + socket + "\n", 20s)) << control->err();
    }
    void TearDown() override
    {
        for (auto* p : {&web, &control, &sim})
            if (*p && (*p)->exitStatus() < 0) {
                (*p)->signal(SIGTERM);
                EXPECT_TRUE((*p)->wait(20s));
            }
    }

    std::string cmd(const std::vector<std::string>& words)
    {
        std::vector<std::string> args = {BIN + "/kavel_cmd", "--socket", socket};
        args.insert(args.end(), words.begin(), words.end());
        Process p(args, dir.path().string());
        EXPECT_TRUE(p.wait(20s));
        return p.out();
    }

    int startWeb()
    {
        web = std::make_unique<Process>(
            std::vector<std::string>{BIN + "/kavel_web", "--socket", socket, "--port", "0"}, dir.path().string());
        EXPECT_TRUE(web->waitForOutput("kavel_web ready on ", 10s)) << web->err();
        return readyPort(*web);
    }

    TempDir dir;
    std::string config = dir.file("kavel.cfg");
    std::string socket = dir.file("control.sock");
    std::unique_ptr<Process> sim, control, web;
};

TEST_F(WebProgram, ShowsTheInstrumentAMoveAndTheDaemonGone)
{
    const int port = startWeb();
    ASSERT_GT(port, 0) << web->out() << web->err();

    // The values as the daemon has them.
    json s = waitFor(port, [](const json& j) { return j["motors"].size() == 5 && j["counters"].size() == 4; }, 10s);
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["banner"]["state"], "idle") << s.dump();
    EXPECT_TRUE(s["daemon"]["answering"]);
    EXPECT_EQ(s["daemon"]["version"], "1.1 2");
    const json* tilt = motor(s, "MTilt");
    ASSERT_TRUE(tilt);
    EXPECT_EQ((*tilt)["pulses"], 2500);
    EXPECT_EQ((*tilt)["low"], 1000);
    EXPECT_EQ((*tilt)["high"], 4150);
    EXPECT_TRUE((*tilt)["degrees"].is_null()) << "a parallel motor has no angle";
    const json* rotate = motor(s, "MRotate");
    ASSERT_TRUE(rotate);
    EXPECT_TRUE((*rotate)["degrees"].is_number());
    EXPECT_NEAR((*rotate)["lowDegrees"].get<double>() + (*rotate)["highDegrees"].get<double>(), -14.4778 + 71.5389,
                0.01);
    EXPECT_EQ(s["counters"][1]["name"], "Monitor");
    EXPECT_EQ(s["counters"][1]["warningLevel"], 5);

    // A move: moving, the position on its way, then standing at the target.
    const long from = (*rotate)["pulses"].get<long>();
    const long to = from - 3000;
    const std::string target = std::to_string(to);
    EXPECT_EQ(cmd({"mmp", "MRotate", target}), "1 1 1\n");
    s = waitFor(port, [](const json& j) { return j["banner"]["state"] == "moving"; }, 5s);
    EXPECT_EQ(s["banner"]["text"], "moving MRotate to " + target) << s.dump();
    ASSERT_TRUE(motor(s, "MRotate"));
    EXPECT_TRUE((*motor(s, "MRotate"))["moving"]);
    s = waitFor(
        port,
        [&](const json& j) {
            const json* m = motor(j, "MRotate");
            return m && (*m)["moving"] == true && (*m)["pulses"].get<long>() < from - 100;
        },
        10s);
    ASSERT_TRUE(motor(s, "MRotate") && (*motor(s, "MRotate"))["moving"] == true)
        << "the position changes during the move from " << from << ": " << s.dump();
    s = waitFor(port, [](const json& j) { return j["banner"]["state"] == "idle"; }, 60s);
    EXPECT_NEAR((*motor(s, "MRotate"))["pulses"].get<long>(), to, 2) << s.dump();
    EXPECT_EQ((*motor(s, "MRotate"))["state"], "STANDING");

    // The daemon killed: told within 2 s, without its old values.
    control->signal(SIGKILL);
    ASSERT_TRUE(control->wait(5s));
    const auto killed = std::chrono::steady_clock::now();
    s = waitFor(port, [](const json& j) { return j["daemon"]["answering"] == false; }, 5s);
    EXPECT_LE(std::chrono::steady_clock::now() - killed, 2s);
    EXPECT_EQ(s["banner"]["state"], "error");
    EXPECT_NE(s["banner"]["text"].get<std::string>().find("no daemon: cannot connect to " + socket),
              std::string::npos)
        << s.dump();
    EXPECT_TRUE(s["motors"].empty());
    EXPECT_TRUE(s["counters"].empty());

    // Nothing of the page changes the instrument, and only read requests went to the daemon.
    httplib::Client client("127.0.0.1", port);
    for (const auto& res : {client.Post("/api/state", "mmp MTilt 1", "text/plain"), client.Put("/", "", "text/plain"),
                            client.Delete("/api/events")}) {
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 405);
    }
    std::istringstream log(control->err());
    std::string line;
    int requests = 0;
    const std::regex request("kavel_control: request \"(.*)\" answered");
    while (std::getline(log, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, request))
            continue;
        ++requests;
        const std::string asked = m[1];
        if (asked.rfind("mmp MRotate ", 0) != 0) {
            EXPECT_TRUE(ReadOnlyDaemon::isReadRequest(asked)) << asked;
        }
    }
    EXPECT_GT(requests, 20) << control->err();

    web->signal(SIGTERM);
    ASSERT_TRUE(web->wait(10s));
    EXPECT_EQ(web->exitStatus(), 0) << web->err();
}

TEST(WebProgramUsage, HelpWrongUsageAndATakenPort)
{
    TempDir dir;
    Process help({BIN + "/kavel_web", "--help"}, dir.path().string());
    ASSERT_TRUE(help.wait(5s));
    EXPECT_EQ(help.exitStatus(), 0);
    EXPECT_NE(help.out().find("usage: kavel_web"), std::string::npos);

    Process wrong({BIN + "/kavel_web", "--port", "70000"}, dir.path().string());
    ASSERT_TRUE(wrong.wait(5s));
    EXPECT_EQ(wrong.exitStatus(), 2);
    EXPECT_NE(wrong.err().find("--port \"70000\" is not accepted"), std::string::npos) << wrong.err();

    // A port another program listens on.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string taken = std::to_string(ntohs(address.sin_port));
    Process refused({BIN + "/kavel_web", "--socket", "none", "--port", taken}, dir.path().string());
    ASSERT_TRUE(refused.wait(10s));
    EXPECT_EQ(refused.exitStatus(), 1);
    EXPECT_NE(refused.err().find("cannot listen on 127.0.0.1:" + taken + ": Address already in use"),
              std::string::npos)
        << refused.err();
    close(fd);

    // A second kavel_web on the port of a first.
    Process first({BIN + "/kavel_web", "--socket", "none", "--port", "0"}, dir.path().string());
    ASSERT_TRUE(first.waitForOutput("kavel_web ready on ", 10s)) << first.err();
    const std::string port = std::to_string(readyPort(first));
    Process second({BIN + "/kavel_web", "--socket", "none", "--port", port}, dir.path().string());
    ASSERT_TRUE(second.wait(10s)) << "both listen on port " << port;
    EXPECT_EQ(second.exitStatus(), 1);
    EXPECT_NE(second.err().find("Address already in use"), std::string::npos) << second.err();
    first.signal(SIGINT);
    ASSERT_TRUE(first.wait(10s));
    EXPECT_EQ(first.exitStatus(), 0) << first.err();
}

} // namespace
