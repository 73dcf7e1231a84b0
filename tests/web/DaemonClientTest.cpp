// The daemon's client gives up on a daemon that takes the connection but never answers,
// and names each failure.
#include "control/DaemonClient.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

TEST(DaemonClient, ASilentDaemonIsGivenUpAfterTheTimeout)
{
    TempDir dir;
    const std::string path = dir.file("silent.sock");
    // Listens, so that connecting succeeds, but never accepts nor answers.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 4), 0);

    std::string reply, cause;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(DaemonClient(path, 300ms).ask("mlist", reply, cause));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(cause, "no reply from " + path + " within 300 ms");
    close(fd);

    EXPECT_FALSE(DaemonClient(path, 300ms).ask("mlist", reply, cause));
    EXPECT_EQ(cause, "cannot connect to " + path + ": Connection refused");
    EXPECT_FALSE(DaemonClient(dir.file(std::string(120, 'x'))).ask("mlist", reply, cause));
    EXPECT_NE(cause.find("the socket path must have 1 to 107 bytes"), std::string::npos) << cause;
}

} // namespace
