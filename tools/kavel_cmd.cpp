// Sends one request to the controller daemon's command socket and prints the reply.
#include "control/DaemonClient.h"
#include "control/ProtocolTable.h"
#include "platform/Pause.h"

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

const char* const USAGE = "usage: kavel_cmd [--socket PATH] [--wait] [--explain] REQUEST...\n"
                          "  --socket PATH  the daemon's command socket (default /run/kavel/control.sock)\n"
                          "  --wait         after a move (mmp, mma) or a count (csc) that started, follow it to its\n"
                          "                 end and print its final state and position, or its counts\n"
                          "  --explain      after each reply, a line with what it means\n"
                          "  --help         this text\n"
                          "The words of REQUEST, joined by blanks, go out as one line; the reply line is\n"
                          "printed as it comes. Examples: kavel_cmd mlist; kavel_cmd --wait mmp MTilt 3000;\n"
                          "kavel_cmd help lists the requests; kavel_cmd ' CLOSE' ends the daemon.\n"
                          "Exit status: 0 answered, 1 no answer, a failure reply (\"0\", \"1 0\", \"1 -1\", or the\n"
                          "request's own failure forms such as \"1 1 0\"), or a move or count followed with --wait\n"
                          "that did not reach its end; 2 wrong usage.\n";

// The time between two state requests while a move or count is followed.
const auto FOLLOW_PAUSE = std::chrono::milliseconds(200);

// False with the reason on the error stream when the daemon could not be asked.
bool ask(const std::string& path, const std::string& request, std::string& reply)
{
    // A new DaemonClient is made for every request, so follow and waitForEnd pass only the socket
    // path along.
    std::string cause;
    if (DaemonClient(path).ask(request, reply, cause))
        return true;
    std::cerr << "ERROR (kavel_cmd): " << cause << std::endl;
    return false;
}

// Removes a single trailing line feed, the form in which replies are compared and classified.
std::string withoutLineFeed(std::string reply)
{
    if (!reply.empty() && reply.back() == '\n')
        reply.pop_back();
    return reply;
}

// The form of the reply among the request's own; null for a request the table does not
// know (a daemon newer than this program) or a reply of none of its forms.
const ReplyForm* formOf(const std::string& request, const std::string& reply)
{
    const ProtocolRequest* known = ProtocolTable::find(ProtocolTable::commandWord(request));
    return known ? ProtocolTable::classify(*known, reply) : nullptr;
}

bool isFailure(const std::string& request, const std::string& line)
{
    // A bare "0" is the failure reply for any request, whether the table knows it or not.
    if (line == "0")
        return true;
    if (const ReplyForm* form = formOf(request, line))
        return form->failure;
    // For a request or reply the table cannot place, only the generic failure forms named in the
    // usage text count as failures.
    return line == "1 0" || line == "1 -1" || line == "1 1 0";
}

std::string meaning(const std::string& request, const std::string& line)
{
    const std::string word = ProtocolTable::commandWord(request);
    // A "0" reply means the daemon did not know the request's first word, or that the request was
    // empty.
    if (line == "0")
        return word.empty() ? "failed: an empty request" : "failed: the daemon knows no request " + word;
    const ReplyForm* form = formOf(request, line);
    if (!form)
        return isFailure(request, line) ? "failed" : "done";
    return (form->failure ? "failed: " : "") + form->meaning;
}

// Prints a reply as it came and, when asked, what it means; the help reply one request a line.
void show(const std::string& request, const std::string& reply, bool explain)
{
    std::cout << reply << std::flush;
    if (!explain)
        return;
    const std::string line = withoutLineFeed(reply);
    std::cout << meaning(request, line) << '\n';
    // The extra list follows only a successful help reply, one starting with "1 ", and comes from
    // this program's own table, not from the reply.
    if (ProtocolTable::commandWord(request) == "help" && line.rfind("1 ", 0) == 0) {
        for (const ProtocolRequest& r : ProtocolTable::requests())
            std::cout << "  " << r.word << (r.arguments.empty() ? "" : " " + r.arguments) << ": " << r.summary << '\n';
    }
    std::cout << std::flush;
}

// Asks until the state reply is no longer the running one; false when the daemon went away.
bool follow(const std::string& path, const std::string& request, const std::string& running, std::string& state)
{
    for (;;) {
        std::string reply;
        if (!ask(path, request, reply))
            return false;
        state = withoutLineFeed(reply);
        // Any state not starting with the running prefix ends the wait, failure replies included;
        // waitForEnd tells success apart afterwards.
        if (state.rfind(running, 0) != 0)
            return true;
        platform::Pause::sleep(FOLLOW_PAUSE);
    }
}

// Follows a move or count the request started; the exit status.
int waitForEnd(const std::string& path, const std::string& request, bool explain)
{
    std::istringstream words(request);
    std::string word, name;
    words >> word >> name;
    // Replaces the first word with the table's own spelling of it when the table knows it, so the
    // comparisons with mmp, mma and csc below use that form.
    word = ProtocolTable::find(word) ? ProtocolTable::find(word)->word : word;
    const bool move = word == "mmp" || word == "mma";
    if (!move && word != "csc")
        return 0;
    // The second word of the request names what is polled: "mmp MTilt 3000" is followed with "mgms
    // MTilt".
    const std::string stateRequest = (move ? "mgms " : "cgs ") + name;
    std::string state;
    if (!follow(path, stateRequest, move ? "1 1 MOVING" : "1 1 COUNTING", state))
        return 1;
    show(stateRequest, state + '\n', explain);
    // mma is followed by mpa, mmp by mpp and a count by cgc, each for the same name.
    const std::string finalRequest = (move ? (word == "mma" ? "mpa " : "mpp ") : "cgc ") + name;
    std::string reply;
    if (!ask(path, finalRequest, reply))
        return 1;
    show(finalRequest, reply, explain);
    // Status 0 needs both a state that reached its standing or done form and a final reply that is
    // no failure.
    const bool reached = state.rfind(move ? "1 1 STANDING" : "1 1 DONE", 0) == 0;
    return reached && !isFailure(finalRequest, withoutLineFeed(reply)) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string path = "/run/kavel/control.sock";
    std::string request;
    bool words = false, wait = false, explain = false;
    // Options are read only before the first request word or "--"; from then on every argument
    // joins the request, even one starting with "--".
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!words && arg == "--help") {
            std::cout << USAGE;
            return 0;
        }
        // --socket as the last argument has no value and is refused below as a wrong argument.
        if (!words && arg == "--socket" && i + 1 < argc) {
            path = argv[++i];
            continue;
        }
        if (!words && arg == "--wait") {
            wait = true;
            continue;
        }
        if (!words && arg == "--explain") {
            explain = true;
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
    // The path must fit sockaddr_un's sun_path together with its terminating null byte.
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
        std::cerr << "ERROR (kavel_cmd): the socket path must have 1 to " << sizeof(sockaddr_un::sun_path) - 1
                  << " bytes: " << path << std::endl;
        return 2;
    }
    std::string reply;
    if (!ask(path, request, reply))
        return 1;
    show(request, reply, explain);
    // A failure reply gives 1 before any following with --wait starts.
    if (isFailure(request, withoutLineFeed(reply)))
        return 1;
    return wait ? waitForEnd(path, request, explain) : 0;
}
