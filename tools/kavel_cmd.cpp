// Sends one request to the controller daemon's command socket and prints the reply.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char* const USAGE = "usage: kavel_cmd [--socket PATH] REQUEST...\n"
                          "  --socket PATH  the daemon's command socket (default /run/kavel/control.sock)\n"
                          "  --help         this text\n"
                          "The words of REQUEST, joined by blanks, go out as one line; the reply line is\n"
                          "printed as it comes. Examples: kavel_cmd mlist; kavel_cmd mmp MTilt 3000;\n"
                          "kavel_cmd ' CLOSE' ends the daemon. Exit status: 0 answered, 1 no answer,\n"
                          "2 wrong usage.\n";

} // namespace

int main(int argc, char** argv)
{
    std::string path = "/run/kavel/control.sock";
    std::string request;
    bool words = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!words && arg == "--help") {
            std::cout << USAGE;
            return 0;
        }
        if (!words && arg == "--socket" && i + 1 < argc) {
            path = argv[++i];
            continue;
        }
        if (!words && arg == "--") {
            words = true;
            continue;
        }
        if (!words && arg.rfind("--", 0) == 0) {
            std::cerr << "ERROR (kavel_cmd): wrong argument \"" << arg << "\"\n" << USAGE;
            return 2;
        }
        words = true;
        request += (request.empty() ? "" : " ") + arg;
    }
    if (!words) {
        std::cerr << "ERROR (kavel_cmd): no request\n" << USAGE;
        return 2;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        std::cerr << "ERROR (kavel_cmd): the socket path must have 1 to " << sizeof address.sun_path - 1
                  << " bytes: " << path << std::endl;
        return 2;
    }
    path.copy(address.sun_path, path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::cerr << "ERROR (kavel_cmd): cannot connect to " << path << ": " << std::strerror(errno) << std::endl;
        return 1;
    }
    request += '\n';
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        std::cerr << "ERROR (kavel_cmd): cannot send to " << path << ": " << std::strerror(errno) << std::endl;
        close(fd);
        return 1;
    }
    std::string reply;
    char buffer[512];
    ssize_t got;
    while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            reply.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    if (reply.empty()) {
        std::cerr << "ERROR (kavel_cmd): no reply from " << path << std::endl;
        return 1;
    }
    std::cout << reply << std::flush;
    return 0;
}
