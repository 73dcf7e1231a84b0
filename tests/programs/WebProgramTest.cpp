// kavel_web against the virtual instrument and the daemon: its JSON snapshot as a move
// runs and the daemon goes; its usage and its port.
#include "tests/support/GaussianScan.h"
#include "tests/support/PrivateNamespace.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "web/ReadOnlyDaemon.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <set>
#include <sys/wait.h>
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

// Runs kavel_web against kavel_sim and kavel_control and checks what it serves over HTTP. The
// WebProgram fixture starts the simulator and writes a copy of the example configuration that
// points at the simulator's CAMAC pty. It then starts the daemon in simulate mode with verbose
// request logging, and in TearDown it stops whatever still runs. startWeb and cmd start the web
// program and send daemon commands, while state and waitFor fetch and poll /api/state snapshots. A
// Browser class drives headless chromium over its DevTools pipe so a test can read the page's DOM
// while a scan file grows and a motor moves.
const std::string BIN = KAVEL_BIN_DIR;
const std::string SOURCE = KAVEL_SOURCE_DIR;

// The port a started kavel_web names in its ready line.
int readyPort(const Process& p)
{
    std::smatch m;
    const std::string out = p.out();
    // Takes the port from the ready URL on stdout, or -1 when stdout holds no such URL yet.
    return std::regex_search(out, m, std::regex("ready on http://127\\.0\\.0\\.1:([0-9]+)/")) ? std::stoi(m[1]) : -1;
}

json state(int port)
{
    // A fresh client for each snapshot, with a 5 s read timeout so a stuck server fails one poll
    // instead of hanging the test.
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5, 0);
    const auto res = client.Get("/api/state");
    // A transport failure or any status other than 200 gives null json, which waitFor treats as
    // "not yet".
    if (!res || res->status != 200)
        return json();
    // With exceptions off, invalid JSON yields a discarded value instead of throwing; is_object()
    // is false for it.
    return json::parse(res->body, nullptr, false);
}

// Waits for a snapshot that satisfies the test; the last one seen otherwise.
json waitFor(int port, const std::function<bool(const json&)>& test, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    json last;
    // Polls every 100 ms until limit. Only object snapshots reach test, so test may index them
    // without checking. If nothing passes, the last one is returned, possibly null, and the
    // caller's checks then fail with its dump.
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
    // Returns a pointer into s, valid only while s is unchanged, so the test looks a motor up
    // again after each new snapshot.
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
        // Only the CAMAC link is made; the daemon reaches the simulator through it.
        sim = std::make_unique<Process>(std::vector<std::string>{BIN + "/kavel_sim", "--camac-link", dir.file("camac")},
                                        dir.path().string());
        ASSERT_TRUE(sim->waitForOutput("kavel_sim ready\n", 5s)) << sim->err();
        const std::string pty = std::filesystem::read_symlink(dir.file("camac")).string();
        std::string text = readFile(SOURCE + "/examples/kavel.cfg");
        const auto at = text.find(" camac_serial ");
        ASSERT_NE(at, std::string::npos);
        // Overwrites the 12 characters of camac_serial after the found space with the pty path
        // minus its first five characters, so a link to /dev/pts/3 writes pts/3.
        text.replace(at + 1, 12, pty.substr(5));
        writeFile(config, text);
        // --verbose makes the daemon log each answered request on stderr, which the move test
        // reads back to see what kavel_web asked.
        control = std::make_unique<Process>(
            std::vector<std::string>{BIN + "/kavel_control", config, "--socket", socket, "--simulate", "--verbose"},
            dir.path().string());
        ASSERT_TRUE(control->waitForOutput("kavel_control ready on " + socket + "\n", 20s)) << control->err();
    }
    void TearDown() override
    {
        // Stops web, then the daemon, then the simulator. It skips a pointer never set and any
        // process whose exitStatus is no longer negative, such as a daemon the test killed.
        for (auto* p : {&web, &control, &sim})
            if (*p && (*p)->exitStatus() < 0) {
                (*p)->signal(SIGTERM);
                EXPECT_TRUE((*p)->wait(20s));
            }
    }

    std::string cmd(const std::vector<std::string>& words)
    {
        // Runs kavel_cmd with these words against the fixture's socket and returns its stdout,
        // e.g. "1 1 1\n" for an accepted move.
        std::vector<std::string> args = {BIN + "/kavel_cmd", "--socket", socket};
        args.insert(args.end(), words.begin(), words.end());
        Process p(args, dir.path().string());
        EXPECT_TRUE(p.wait(20s));
        return p.out();
    }

    int startWeb()
    {
        // --port 0 leaves the choice of port to the system; kavel_web names the port it got in its
        // ready line, which readyPort reads back.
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
    // MTilt has pulses and limits but a null angle.
    EXPECT_TRUE((*tilt)["degrees"].is_null()) << "a parallel motor has no angle";
    const json* rotate = motor(s, "MRotate");
    ASSERT_TRUE(rotate);
    EXPECT_TRUE((*rotate)["degrees"].is_number());
    // Only the sum of the two limits in degrees is compared, within 0.01.
    EXPECT_NEAR((*rotate)["lowDegrees"].get<double>() + (*rotate)["highDegrees"].get<double>(), -14.4778 + 71.5389,
                0.01);
    EXPECT_EQ(s["counters"][1]["name"], "Monitor");
    EXPECT_EQ(s["counters"][1]["warningLevel"], 5);

    // A move: moving, the position on its way, then standing at the target.
    const long from = (*rotate)["pulses"].get<long>();
    // The target lies 3000 pulses below the current position.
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
            // Wants a snapshot taken during the move: still moving and already more than 100
            // pulses below the start. A position that only jumps at the end of the move fails
            // this.
            return m && (*m)["moving"] == true && (*m)["pulses"].get<long>() < from - 100;
        },
        10s);
    ASSERT_TRUE(motor(s, "MRotate") && (*motor(s, "MRotate"))["moving"] == true)
        << "the position changes during the move from " << from << ": " << s.dump();
    // Up to 60 s for the move to end; the final position must be within 2 pulses of the target and
    // the motor standing.
    s = waitFor(port, [](const json& j) { return j["banner"]["state"] == "idle"; }, 60s);
    EXPECT_NEAR((*motor(s, "MRotate"))["pulses"].get<long>(), to, 2) << s.dump();
    EXPECT_EQ((*motor(s, "MRotate"))["state"], "STANDING");

    // The daemon killed: told within 2 s, without its old values.
    control->signal(SIGKILL);
    ASSERT_TRUE(control->wait(5s));
    // Timing starts once the killed daemon is reaped. The first snapshot saying it no longer
    // answers must come within 2 s.
    const auto killed = std::chrono::steady_clock::now();
    s = waitFor(port, [](const json& j) { return j["daemon"]["answering"] == false; }, 5s);
    EXPECT_LE(std::chrono::steady_clock::now() - killed, 2s);
    EXPECT_EQ(s["banner"]["state"], "error");
    EXPECT_NE(s["banner"]["text"].get<std::string>().find("no daemon: cannot connect to " + socket),
              std::string::npos)
        << s.dump();
    // The lists are emptied, not kept from the daemon's last answers.
    EXPECT_TRUE(s["motors"].empty());
    EXPECT_TRUE(s["counters"].empty());

    // The same snapshots as a stream of server-sent events.
    {
        httplib::Client stream("127.0.0.1", port);
        stream.set_read_timeout(10, 0);
        std::string received;
        // Returning false ends the transfer, which happens once a blank line follows the first
        // one, i.e. after two blank-line-ended blocks. While there is no first blank line, find
        // gives npos, npos + 2 wraps to 1 and the outer search fails too, so reading goes on.
        stream.Get("/api/events", [&](const char* data, std::size_t length) {
            received.append(data, length);
            return received.find("\n\n", received.find("\n\n") + 2) == std::string::npos;
        });
        // The stream must start with an event line naming state, followed by an id line.
        ASSERT_EQ(received.rfind("event: state\nid: ", 0), 0u) << received;
        const auto data = received.find("\ndata: ");
        ASSERT_NE(data, std::string::npos) << received;
        // 7 is the length of "\ndata: ". The JSON runs from there to the end of that line and must
        // already show the daemon gone.
        const json event = json::parse(received.substr(data + 7, received.find('\n', data + 7) - data - 7), nullptr,
                                       false);
        EXPECT_EQ(event["daemon"]["answering"], false) << received;
    }

    // Nothing of the page changes the instrument, and only read requests went to the daemon.
    httplib::Client client("127.0.0.1", port);
    // POST, PUT and DELETE, on the state, page and event paths, must all give 405.
    for (const auto& res : {client.Post("/api/state", "mmp MTilt 1", "text/plain"), client.Put("/", "", "text/plain"),
                            client.Delete("/api/events")}) {
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 405);
    }
    // Reads the daemon's verbose log one line at a time and takes the text of each answered
    // request.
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
        // The test's own mmp MRotate move is the one write allowed. Every other request, from
        // kavel_web, must pass ReadOnlyDaemon::isReadRequest.
        if (asked.rfind("mmp MRotate ", 0) != 0) {
            EXPECT_TRUE(ReadOnlyDaemon::isReadRequest(asked)) << asked;
        }
    }
    // More than 20 answered requests show that the web program polled the daemon throughout.
    EXPECT_GT(requests, 20) << control->err();
    // No count ran: the watcher never asked for counts the daemon could only refuse.
    EXPECT_EQ(control->err().find("refused \"cgc "), std::string::npos) << control->err();

    // SIGTERM must end kavel_web within 10 s with status 0.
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

    // 70000 is above the largest TCP port, 65535, so it is a usage error with status 2.
    Process wrong({BIN + "/kavel_web", "--port", "70000"}, dir.path().string());
    ASSERT_TRUE(wrong.wait(5s));
    EXPECT_EQ(wrong.exitStatus(), 2);
    EXPECT_NE(wrong.err().find("--port \"70000\" is not accepted"), std::string::npos) << wrong.err();

    // Installed, it serves the page installed beside it.
    Process install({"/usr/bin/env", "cmake", "--install", BIN + "/..", "--prefix", dir.file("prefix")},
                    dir.path().string());
    ASSERT_TRUE(install.wait(60s));
    ASSERT_EQ(install.exitStatus(), 0) << install.err();
    // The installed binary must start and print its ready line even with --socket none, a socket
    // path that does not exist.
    Process installed({dir.file("prefix/bin/kavel_web"), "--socket", "none", "--port", "0"}, dir.path().string());
    ASSERT_TRUE(installed.waitForOutput("kavel_web ready on ", 10s)) << installed.err();
    // The ready line must name the page directory under the prefix's share/kavel/web, and the page
    // served must contain the curve's svg.
    EXPECT_NE(installed.out().find("(page from " + dir.file("prefix/share/kavel/web") + ")"), std::string::npos)
        << installed.out();
    httplib::Client client("127.0.0.1", readyPort(installed));
    const auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<svg id=\"curve\""), std::string::npos);
    installed.signal(SIGTERM);
    ASSERT_TRUE(installed.wait(10s));
    EXPECT_EQ(installed.exitStatus(), 0);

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
    // The socket stays open until the refused program has exited.
    close(fd);

    // A second kavel_web on the port of a first.
    Process first({BIN + "/kavel_web", "--socket", "none", "--port", "0"}, dir.path().string());
    ASSERT_TRUE(first.waitForOutput("kavel_web ready on ", 10s)) << first.err();
    const std::string port = std::to_string(readyPort(first));
    // The second instance must exit on its own with status 1; if it waits instead, both are
    // listening on the port.
    Process second({BIN + "/kavel_web", "--socket", "none", "--port", port}, dir.path().string());
    ASSERT_TRUE(second.wait(10s)) << "both listen on port " << port;
    EXPECT_EQ(second.exitStatus(), 1);
    EXPECT_NE(second.err().find("Address already in use"), std::string::npos) << second.err();
    // SIGINT must end the first instance with status 0.
    first.signal(SIGINT);
    ASSERT_TRUE(first.wait(10s));
    EXPECT_EQ(first.exitStatus(), 0) << first.err();
}

} // namespace

namespace {

// A headless chromium driven over its DevTools pipe (descriptors 3 and 4, messages ended
// by a zero byte): no other package than the browser.
class Browser {
public:
    static std::string path()
    {
        // The first of the two paths that is executable, or an empty string, which the browser
        // test uses to skip.
        for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
            if (access(p, X_OK) == 0)
                return p;
        return "";
    }

    Browser(const std::string& profile, const std::string& log)
    {
        // A browser that ends early makes our writes fail, not end the test program.
        signal(SIGPIPE, SIG_IGN);
        int toBrowser[2], fromBrowser[2];
        // If either pipe fails, pid stays -1 and started() is false. O_CLOEXEC keeps these
        // descriptors out of the browser; the dup2 copies on 3 and 4 do not carry the flag, so
        // only they survive exec.
        if (pipe2(toBrowser, O_CLOEXEC) != 0 || pipe2(fromBrowser, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            // With --remote-debugging-pipe, the browser reads commands from descriptor 3 and
            // writes replies to descriptor 4.
            dup2(toBrowser[0], 3);
            dup2(fromBrowser[1], 4);
            // Both stdout and stderr go to the log file, which the test prints when chromium does
            // not start or the curve falls short.
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            const std::string dir = "--user-data-dir=" + profile;
            const std::string exe = path();
            execl(exe.c_str(), exe.c_str(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--disable-dev-shm-usage", "--no-zygote", "--remote-debugging-pipe", "--window-size=1400,1100",
                  dir.c_str(), "about:blank", static_cast<char*>(nullptr));
            // Reached only when execl fails; _exit leaves the parent's copies of exit handlers and
            // stream buffers alone.
            _exit(127);
        }
        // The parent closes the child's ends, so once the browser exits, reading readFd sees end
        // of file.
        close(toBrowser[0]);
        close(fromBrowser[1]);
        writeFd = toBrowser[1];
        readFd = fromBrowser[0];
    }
    ~Browser()
    {
        // Nothing to stop when the pipes or fork failed.
        if (pid <= 0)
            return;
        // Asks the browser to close, then checks every 100 ms for up to 5 s (50 tries) before
        // SIGKILL and a blocking wait.
        send("Browser.close", json::object());
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(writeFd);
        close(readFd);
    }

    // The result of a command, or null after the limit.
    json call(const std::string& method, const json& params, std::chrono::milliseconds limit = 10s)
    {
        // Splits buffered input at zero bytes and drops every message whose id is not this call's.
        // Returns the matching reply's result, or null json for a reply without one, end of file,
        // a read error or the limit.
        const int id = send(method, params);
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const auto zero = buffer.find('\0');
            if (zero != std::string::npos) {
                json message = json::parse(buffer.substr(0, zero), nullptr, false);
                buffer.erase(0, zero + 1);
                // Events carry no id, so value gives -1 for them and they never match.
                if (message.is_object() && message.value("id", -1) == id)
                    return message.contains("result") ? message["result"] : json();
                continue;
            }
            pollfd p{readFd, POLLIN, 0};
            // A 100 ms poll keeps the deadline checked even while the browser is silent.
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char chunk[65536];
            const ssize_t got = read(readFd, chunk, sizeof chunk);
            // 0 means the browser closed its end; a negative value is a read error.
            if (got <= 0)
                return json();
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        return json();
    }

    bool open(const std::string& url)
    {
        // Creates a tab, then attaches to it with flatten, so later commands name its sessionId.
        // Returns false if either step gives no id.
        const json target = call("Target.createTarget", {{"url", url}});
        if (!target.contains("targetId"))
            return false;
        const json attached = call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
        if (!attached.contains("sessionId"))
            return false;
        session = attached["sessionId"];
        return true;
    }

    // The value of a JavaScript expression in the page.
    json evaluate(const std::string& expression)
    {
        const json r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
        // returnByValue asks for the value itself; null json when the reply holds no value.
        return r.contains("result") && r["result"].contains("value") ? r["result"]["value"] : json();
    }

    bool screenshot(const std::string& file)
    {
        const json r = call("Page.captureScreenshot", {{"format", "png"}});
        if (!r.contains("data"))
            return false;
        // The PNG comes base64 encoded in the reply's data field.
        writeFile(file, decodeBase64(r["data"].get<std::string>()));
        return true;
    }

    bool started() const { return pid > 0; }

private:
    int send(const std::string& method, const json& params)
    {
        json message = {{"id", ++lastId}, {"method", method}, {"params", params}};
        // Target. and Browser. commands go to the browser itself; all others go to the page's
        // session once open has set one.
        if (!session.empty() && method.rfind("Target.", 0) != 0 && method.rfind("Browser.", 0) != 0)
            message["sessionId"] = session;
        // A zero byte ends each message. The loop resends what a partial write left, and stops on
        // an error, which with SIGPIPE ignored comes back as a failed write.
        const std::string text = message.dump() + '\0';
        std::size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = write(writeFd, text.data() + sent, text.size() - sent);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        // The id is returned even when the write stopped early; call then waits out its limit.
        return lastId;
    }

    static std::string decodeBase64(const std::string& text)
    {
        std::string out;
        unsigned value = 0;
        int bits = 0;
        // Characters outside the base64 alphabet, including '=' padding and line breaks, are
        // skipped. Only the low bits of value are ever read, so its high bits may overflow.
        for (const char c : text) {
            int d = -1;
            if (c >= 'A' && c <= 'Z')
                d = c - 'A';
            else if (c >= 'a' && c <= 'z')
                d = c - 'a' + 26;
            else if (c >= '0' && c <= '9')
                d = c - '0' + 52;
            else if (c == '+')
                d = 62;
            else if (c == '/')
                d = 63;
            if (d < 0)
                continue;
            value = (value << 6) | static_cast<unsigned>(d);
            bits += 6;
            // Emits a byte whenever 8 or more bits are pending. For "TWFu": T,W give 12 bits and
            // emit 77, 'M'; F gives 10 and emits 97, 'a'; u gives 8 and emits 110, 'n'.
            if (bits >= 8) {
                bits -= 8;
                out += static_cast<char>((value >> bits) & 0xff);
            }
        }
        return out;
    }

    pid_t pid = -1;
    int writeFd = -1, readFd = -1;
    // Starts at 0, so the first command's id is 1.
    int lastId = 0;
    // Bytes read but not yet split into messages, kept across calls.
    std::string buffer;
    // Empty until open attaches to a tab.
    std::string session;
};

// The page in a real browser while a scan runs and a motor moves: the curve grows point by
// point to the last, the moving motor's position changes; the screenshot stays as an artefact.
TEST_F(WebProgram, ThePageInABrowserFollowsAScanAndAMove)
{
    // Skips when neither chromium path is executable.
    if (Browser::path().empty())
        GTEST_SKIP() << "chromium is not installed";
    // The scan's file as the scan tool writes it, given out one data line at a time.
    GaussianScan scan;
    ASSERT_FALSE(scan.write(dir.file("whole")).empty());
    std::ifstream whole(dir.file("whole_1.dat"));
    std::string head, line;
    std::vector<std::string> rows;
    bool columns = false;
    // The header is every line up to and including the first one not starting with '#'; the lines
    // after it are data rows, one per scan point.
    while (std::getline(whole, line)) {
        if (!columns) {
            head += line + '\n';
            columns = line.rfind('#', 0) != 0;
        } else {
            rows.push_back(line + '\n');
        }
    }
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(scan.points));
    const std::string scans = dir.file("scans");
    std::filesystem::create_directory(scans);
    // The scan directory starts with a file holding only the header, so the page first sees no
    // points.
    writeFile(scans + "/align_1.dat", head);

    web = std::make_unique<Process>(std::vector<std::string>{BIN + "/kavel_web", "--socket", socket, "--scan-dir",
                                                             scans, "--port", "0"},
                                    dir.path().string());
    ASSERT_TRUE(web->waitForOutput("kavel_web ready on ", 10s)) << web->err();
    const int port = readyPort(*web);

    Browser browser(dir.file("profile"), dir.file("chromium.log"));
    ASSERT_TRUE(browser.started());
    // A browser that cannot open the page skips the test, with its log as the reason.
    if (!browser.open("http://127.0.0.1:" + std::to_string(port) + "/"))
        GTEST_SKIP() << "chromium did not start: " << readFile(dir.file("chromium.log"));

    std::atomic<bool> writing{true};
    // Rewrites the whole file with one more row every 150 ms. Writing to .part and renaming swaps
    // align_1.dat in one step, so kavel_web never sees a file cut off mid-row.
    std::thread writer([&] {
        std::string text = head;
        for (const std::string& row : rows) {
            // The main loop clears writing to stop the writer early when it gives up.
            if (!writing)
                return;
            text += row;
            writeFile(scans + "/align_1.dat.part", text);
            std::filesystem::rename(scans + "/align_1.dat.part", scans + "/align_1.dat");
            std::this_thread::sleep_for(150ms);
        }
    });
    // The number of plotted points, as the page shows them, grows to the last.
    std::set<int> seen;
    const auto end = std::chrono::steady_clock::now() + 30s;
    int points = 0;
    // Reads the curve's data-points attribute every 200 ms for up to 30 s; a value that is not a
    // number counts as 0, and seen keeps each distinct count.
    while (std::chrono::steady_clock::now() < end && points < scan.points) {
        const json value = browser.evaluate("Number(document.getElementById('curve').dataset.points)");
        points = value.is_number() ? value.get<int>() : 0;
        seen.insert(points);
        std::this_thread::sleep_for(200ms);
    }
    writing = false;
    writer.join();
    if (points != scan.points)
        std::cerr << "chromium's log:\n" << readFile(dir.file("chromium.log"));
    EXPECT_EQ(points, scan.points);
    // At least two distinct counts strictly between 1 and the total show that the curve grew point
    // by point.
    EXPECT_GE(std::count_if(seen.begin(), seen.end(), [&](int n) { return n > 1 && n < scan.points; }), 2)
        << "the curve grows as the points come";
    // The curve draws one circle per point.
    EXPECT_EQ(browser.evaluate("document.querySelectorAll('#curve circle').length").get<int>(), scan.points);

    // A move: the motor's row shows it moving and its position changes.
    const std::string cell = "document.querySelector('tr[data-motor=MRotate] .pulses').textContent";
    const std::string before = browser.evaluate(cell).get<std::string>();
    // stol needs the cell's text to start with a number.
    const long from = std::stol(before);
    EXPECT_EQ(cmd({"mmp", "MRotate", std::to_string(from - 3000)}), "1 1 1\n");
    bool changed = false;
    // For up to 10 s, one poll must see both the row's class as moving and a pulses text that
    // differs from the one before the move.
    for (const auto until = std::chrono::steady_clock::now() + 10s; !changed && std::chrono::steady_clock::now() < until;) {
        const json moving = browser.evaluate("document.querySelector('tr[data-motor=MRotate]').className");
        const json now = browser.evaluate(cell);
        changed = moving == "moving" && now.is_string() && now.get<std::string>() != before;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(changed) << "MRotate's position in the page while it moves";

    // The screenshot goes beside the build tree and stays after the test.
    const std::string artefacts = BIN + "/../test-artefacts";
    std::filesystem::create_directories(artefacts);
    EXPECT_TRUE(browser.screenshot(artefacts + "/kavel_web_page.png"));
}

} // namespace
