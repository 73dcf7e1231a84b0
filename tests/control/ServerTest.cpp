// The command socket server over real UNIX sockets in a temporary directory, in front of
// a controller that holds one fake crate.
#include "control/KAVELServer.h"

#include "control/KAVELControl.h"
#include "tests/support/RecordingCamac.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Gives the connected descriptor, or -1 after closing the socket when nobody listens at path.
int connectTo(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void sendText(int fd, const std::string& text)
{
    // A fatal assertion in a helper returns only from the helper, so a short send fails the test
    // but lets the caller go on.
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything up to the server's close; a read error counts as the end.
std::string readAll(int fd)
{
    std::string text;
    char buffer[256];
    ssize_t got;
    // A return of 0 is the server's close and -1 a read error; both end the text.
    while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

// A client: the request in pieces, a short pause between them; optionally it shuts
// its sending side after the last piece.
std::string ask(const std::string& path, const std::vector<std::string>& pieces, bool shutWrite = false)
{
    const int fd = connectTo(path);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd < 0)
        return "(no connection)";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The pause makes each piece likely to arrive in a read of its own, so the server has to
        // join them before it sees the line feed.
        if (i > 0)
            std::this_thread::sleep_for(5ms);
        sendText(fd, pieces[i]);
    }
    // Shutting only the sending side gives the server end-of-file while the reply can still be
    // read; the case "closed before the line feed" shows a request without a line feed is still
    // run at end-of-file.
    if (shutWrite)
        shutdown(fd, SHUT_WR);
    std::string reply = readAll(fd);
    close(fd);
    return reply;
}

// Each test gets a fresh directory, a controller with one fake crate and a server for
// control.sock; tests that need the loop call startServing, and the destructor stops and joins it
// before closing the listening descriptor, so the loop never works on a closed one.
class Server : public ::testing::Test {
protected:
    Server() { control.camacs.push_back(new RecordingCamac()); }
    ~Server() override
    {
        stopServing();
        if (listening >= 0)
            close(listening);
    }

    void startServing()
    {
        listening = server.initsocket(path, 4);
        ASSERT_GE(listening, 0);
        // loopResult is written by the serving thread and read only after stopServing has joined
        // it.
        serving = std::thread([this] { loopResult = server.accept_and_close_loop(listening, control); });
    }
    void stopServing()
    {
        // Not joinable when startServing never ran or stopServing already ran, so the destructor
        // may call this again.
        if (serving.joinable()) {
            server.requestStop();
            serving.join();
        }
    }
    // Members are initialised in declaration order: dir must exist before path is made from it,
    // and path before server is built with it.
    TempDir dir;
    std::string path = dir.file("control.sock");
    KAVELControl control;
    KAVELServer server{path};
    int listening = -1;
    std::thread serving;
    int loopResult = -1;
};

// The cases share one server and run in order, so renames carry over: "pieces joined" renames fake
// to crate1, the klist after it shows crate1 and not other, proving the bytes after the first line
// feed were dropped, and "kcn fake CLOSE" renames the crate that the last case lists. A lone
// "CLOSE" or one after two spaces is not a close request and is answered "0".
TEST_F(Server, AnswersEachRequestOnceWhateverArrivesAroundTheLineFeed)
{
    startServing();
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        bool shutWrite;
        std::string reply;
    } cases[] = {
        {"one piece", {"klist\n"}, false, "1 1 fake \n"},
        {"a byte after the line feed is no argument", {"kcn fake\nX"}, false, "1 0\n"},
        {"pieces joined", {"k", "cn fa", "ke crate", "1\n"}, false, "1 1\n"},
        {"bytes after the line feed", {"klist\nkcn crate1 other\n"}, false, "1 1 crate1 \n"},
        {"closed before the line feed", {"kcn crate1 fake"}, true, "1 1\n"},
        {"closed without a byte", {}, true, "0\n"},
        {"CLOSE at the start", {"CLOSE\n"}, false, "0\n"},
        {"CLOSE after two characters", {"  CLOSE\n"}, false, "0\n"},
        {"CLOSE later in a request", {"kcn fake CLOSE\n"}, false, "1 1\n"},
        {"the rename above took effect", {"klist\n"}, false, "1 1 CLOSE \n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ask(path, c.pieces, c.shutWrite), c.reply) << c.what;
    // None of the cases above, the ones naming CLOSE included, put the server into closing.
    EXPECT_FALSE(server.closing);
}

// Run sets up the socket itself; the second pass runs on the file left by the first, and a close
// request is recognised whether CLOSE follows a space or another character.
TEST_F(Server, CloseRequestGetsAnEmptyLineAndEndsTheServer)
{
    for (const char* request : {" CLOSE\n", "xCLOSE now\n"}) {
        SCOPED_TRACE(request);
        std::thread serving([&] { EXPECT_TRUE(server.Run(control)); });
        int fd = -1;
        // Up to 200 tries 10 ms apart, about two seconds, for Run to create and listen on the
        // socket.
        for (int i = 0; i < 200 && fd < 0; ++i) {
            fd = connectTo(path);
            if (fd < 0)
                std::this_thread::sleep_for(10ms);
        }
        ASSERT_GE(fd, 0);
        sendText(fd, request);
        EXPECT_EQ(readAll(fd), "\n");
        close(fd);
        serving.join();
        EXPECT_TRUE(server.closing);
        // The file stays after Run; the next set-up replaces it and clears closing.
        EXPECT_TRUE(std::filesystem::is_socket(path));
    }
    // With closing set the loop returns 1 at once, here even with an invalid listening descriptor.
    EXPECT_EQ(server.accept_and_close_loop(-1, control), 1) << "a closing server serves nothing";
}

TEST_F(Server, ClientsAreAnsweredOneAfterTheOther)
{
    startServing();
    // The first client holds the server until its line feed; the second waits queued.
    const int first = connectTo(path);
    const int second = connectTo(path);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // The second client's request is complete before the first's, yet the first is answered with
    // the name fake: the second's rename ran only after the first was served.
    sendText(second, "kcn fake second\n");
    sendText(first, "kl");
    std::this_thread::sleep_for(50ms);
    sendText(first, "ist\n");
    EXPECT_EQ(readAll(first), "1 1 fake \n");
    EXPECT_EQ(readAll(second), "1 1\n");
    close(first);
    close(second);

    // A client that leaves without reading its reply does not end the server.
    const int hasty = connectTo(path);
    sendText(hasty, "klist\n");
    close(hasty);
    // The hasty client's reply went to a closed peer; this answer, naming the crate the second
    // client renamed, shows the loop still serves.
    EXPECT_EQ(ask(path, {"klist\n"}), "1 1 second \n");
}

TEST_F(Server, OverlongRequestIsAnsweredZeroAndClosed)
{
    startServing();
    const int fd = connectTo(path);
    ASSERT_GE(fd, 0);
    // MAX_REQUEST + 100 bytes, none of them a line feed.
    const std::string flood(KAVELServer::MAX_REQUEST + 100, 'k');
    // The server stops reading at the limit, so not all of it need go out.
    send(fd, flood.data(), flood.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    EXPECT_EQ(readAll(fd), "0\n");
    close(fd);
    EXPECT_EQ(ask(path, {"klist\n"}), "1 1 fake \n");
    // A long request with its line feed in time goes to the interpreter.
    EXPECT_EQ(ask(path, {"kcn fake " + std::string(4000, 'n') + "\n"}), "1 1\n");
}

// The limit counts the line feed: a full buffer without one is refused before the
// interpreter sees any of it, a line that fits with its line feed is served.
TEST_F(Server, RequestsAtTheLengthLimit)
{
    startServing();
    const std::string head = "kcn fake ";
    // Exactly MAX_REQUEST bytes with no line feed, so the buffer is full without one.
    const std::string atLimit = head + std::string(KAVELServer::MAX_REQUEST - head.size(), 'a');
    ASSERT_EQ(atLimit.size(), KAVELServer::MAX_REQUEST);
    const int fd = connectTo(path);
    ASSERT_GE(fd, 0);
    sendText(fd, atLimit);
    EXPECT_EQ(readAll(fd), "0\n") << "the client is still connected and sent no line feed";
    close(fd);
    EXPECT_EQ(ask(path, {"klist\n"}), "1 1 fake \n") << "the refused request renamed nothing";

    // head is 9 bytes, so 9 + (MAX_REQUEST - 10) + 1 line feed gives a line of exactly MAX_REQUEST
    // bytes, the longest that is served.
    const std::string name(KAVELServer::MAX_REQUEST - head.size() - 1, 'b');
    EXPECT_EQ(ask(path, {head + name + "\n"}), "1 1\n");
    EXPECT_EQ(ask(path, {"klist\n"}), "1 1 " + name + " \n");
}

TEST_F(Server, SilentClientIsDroppedAndTheServerGoesOn)
{
    // The silent client is accepted first and holds the server, so the asking client queued behind
    // it is answered only after the 150 ms timeout drops the silent one.
    server.setClientTimeout(150ms);
    startServing();
    const int silent = connectTo(path);
    ASSERT_GE(silent, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(path, {"klist\n"}), "1 1 fake \n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    // The server closed the silent connection without writing, so reading it ends at once with
    // nothing.
    EXPECT_EQ(readAll(silent), "") << "a dropped client gets no reply";
    close(silent);
}

TEST_F(Server, StopRequestEndsTheLoopWhileWaiting)
{
    startServing();
    const int silent = connectTo(path);
    ASSERT_GE(silent, 0);
    // The pause lets the server accept the silent client and block waiting for its bytes before
    // the stop is requested.
    std::this_thread::sleep_for(50ms);
    // While the server waits for a client's bytes, with the default timeout of 10 s.
    const auto start = std::chrono::steady_clock::now();
    stopServing();
    // Two seconds is far below the 10 s timeout, so the stop must cut that wait short rather than
    // wait for it to run out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(loopResult, 1);
    close(silent);
    // A stopped server ends every later loop at once.
    EXPECT_EQ(server.accept_and_close_loop(listening, control), 1);
}

TEST_F(Server, ReadErrorIsReportedAndEndsTheLoop)
{
    // Reading from a socket that was never connected fails, which drives handle_client down its
    // error path: return 0 and a message on stderr.
    const int unconnected = socket(AF_UNIX, SOCK_STREAM, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(server.handle_client(unconnected, control), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Trouble at reading from socket!: "), std::string::npos);
    close(unconnected);
}

TEST_F(Server, SocketIsForOwnerAndGroupUnlessToldOtherwise)
{
    for (mode_t mode : {KAVELServer::DEFAULT_MODE, mode_t{0600}, mode_t{0666}}) {
        server.setSocketMode(mode);
        // Each pass binds anew at the same path, replacing the closed socket of the pass before.
        const int fd = server.initsocket(path, 1);
        ASSERT_GE(fd, 0);
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        // The mask keeps the permission bits and the setuid, setgid and sticky bits and drops the
        // file type bits.
        EXPECT_EQ(info.st_mode & 07777, mode);
        close(fd);
    }
}

TEST_F(Server, StaleSocketIsReplacedButALiveOneIsNot)
{
    // Left over from a server that ended.
    {
        KAVELServer earlier(path);
        // The socket is closed while its file stays, leaving a path nobody listens on.
        close(earlier.initsocket(path, 1));
    }
    ASSERT_TRUE(std::filesystem::is_socket(path));
    startServing();
    EXPECT_EQ(ask(path, {"klist\n"}), "1 1 fake \n");

    KAVELServer second(path);
    testing::internal::CaptureStderr();
    // -2 with "already listens" on stderr when a live server holds the path; the check that
    // follows shows the first server's socket was left working.
    EXPECT_EQ(second.initsocket(path, 1), -2);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("already listens"), std::string::npos);
    EXPECT_EQ(ask(path, {"klist\n"}), "1 1 fake \n") << "the first server lost its socket";
}

TEST_F(Server, PathsThatAreNotFreeSocketsAreRefusedAndKept)
{
    const std::string file = dir.file("notes.txt");
    writeFile(file, "keep me\n");
    std::filesystem::create_directory(dir.file("folder"));
    std::filesystem::create_symlink(file, dir.file("link"));
    // dir.file("") is the directory with its separator, so filling up to MAX_PATH with 's' makes a
    // path of exactly MAX_PATH bytes.
    const std::string longest = dir.file(std::string(KAVELServer::MAX_PATH - dir.file("").size(), 's'));
    ASSERT_EQ(longest.size(), KAVELServer::MAX_PATH);

    struct Case {
        std::string path;
        int result;
        const char* message;
    } cases[] = {
        {file, -2, "is not a socket"},
        {dir.file("folder"), -2, "is not a socket"},
        {dir.file("link"), -2, "is not a socket"},
        {longest + "x", -2, "1 to 107 bytes, it has 108"},
        {"", -2, "1 to 107 bytes, it has 0"},
        {dir.file("missing/control.sock"), -2, "Bind has not been succeeded!: No such file or directory"},
        {longest, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        testing::internal::CaptureStderr();
        const int fd = server.initsocket(c.path, 1);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.result == 0) {
            EXPECT_GE(fd, 0) << err;
            close(fd);
        } else {
            EXPECT_EQ(fd, c.result);
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
    }
    // Refused paths were left as they were: file content, directory and link all survive.
    EXPECT_EQ(readFile(file), "keep me\n");
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link")));
    EXPECT_FALSE(std::filesystem::exists(longest + "x"));

    // Run with a path that is a regular file fails instead of serving.
    server.socketPath = file;
    EXPECT_FALSE(server.Run(control));
}

TEST_F(Server, RemovesOnlyItsOwnSocketFile)
{
    close(server.initsocket(path, 1));
    EXPECT_TRUE(server.removeSocketFile());
    EXPECT_FALSE(std::filesystem::exists(path));

    // Another server took the path meanwhile.
    close(server.initsocket(path, 1));
    // The successor removes the file and binds at the same path, so the file there is no longer
    // this server's.
    KAVELServer successor(path);
    std::filesystem::remove(path);
    const int fd = successor.initsocket(path, 1);
    // removeSocketFile refuses the successor's file and leaves it, as the check that follows
    // shows.
    EXPECT_FALSE(server.removeSocketFile());
    EXPECT_TRUE(std::filesystem::is_socket(path));
    close(fd);
}

} // namespace
