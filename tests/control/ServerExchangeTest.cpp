// The server tells its observer of each exchange: the request as it arrived, the reply
// without its line feed; the close request too.
#include "control/KAVELControl.h"
#include "control/KAVELServer.h"
#include "tests/support/RecordingCamac.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// Connects to the socket at path, sends the whole request in one send, then collects every byte
// until the server closes the connection; a failed connect gives "(no connection)" instead of a
// reply.
std::string talk(const std::string& path, const std::string& request)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is value-initialised and at most 107 bytes are copied, so sun_path always ends
    // in a NUL.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return "(no connection)";
    }
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[256];
    // recv returns 0 when the server closes and -1 on an error; either one ends the reply.
    for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    return reply;
}

TEST(ServerExchange, ObserverSeesEveryRequestAndReply)
{
    TempDir dir;
    const std::string path = dir.file("control.sock");
    KAVELControl control;
    control.camacs.push_back(new RecordingCamac());
    KAVELServer server(path);
    std::vector<std::pair<std::string, std::string>> seen;
    server.setExchangeObserver(
        [&seen](const std::string& request, const std::string& reply) { seen.emplace_back(request, reply); });
    const int listening = server.initsocket(path, 4);
    ASSERT_GE(listening, 0);
    // The loop runs on its own thread while this thread plays the clients; the close request below
    // ends the loop, which is what lets the join return.
    std::thread serving([&] { server.accept_and_close_loop(listening, control); });
    EXPECT_EQ(talk(path, "klist\n"), "1 1 fake \n");
    EXPECT_EQ(talk(path, "kr nosuch\n"), "1 0\n");
    EXPECT_EQ(talk(path, " CLOSE\n"), "\n");
    serving.join();
    close(listening);
    // Requests are recorded byte for byte with their line feed, replies without theirs, so the
    // close request's reply of a single line feed is recorded as an empty string.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"klist\n", "1 1 fake "}, {"kr nosuch\n", "1 0"}, {" CLOSE\n", ""}};
    EXPECT_EQ(seen, expected);
}

} // namespace
