#include "web/ReadOnlyDaemon.h"

#include "control/ProtocolTable.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace {

// The words as the table keeps them; the table's own rule maps MPP to mpp.
constexpr std::array<std::string_view, 18> READ_WORDS = {
    "klist", "mlist", "mpp",  "mpa", "mgllp", "mghlp", "mglla", "mghla", "mias",
    "mgs",   "mgms",  "clist", "cgp", "cgsp", "cgs",   "cgc",   "help",  "version",
};

} // namespace

bool ReadOnlyDaemon::isReadRequest(const std::string& request)
{
    // One line of printable text: a line feed would end the request early and let a
    // second line follow it; the close request has one character before "CLOSE".
    if (request.empty() || request.find("CLOSE") == 1)
        return false;
    for (const char c : request)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
            return false;
        else if (static_cast<unsigned char>(c) == 0x7f)
            return false;
    const ProtocolRequest* known = ProtocolTable::find(ProtocolTable::commandWord(request));
    return known && std::find(READ_WORDS.begin(), READ_WORDS.end(), known->word) != READ_WORDS.end();
}

bool ReadOnlyDaemon::ask(const std::string& request, std::string& reply, std::string& cause) const
{
    if (!isReadRequest(request)) {
        reply.clear();
        cause = "refused to send \"" + request + "\": not a request that only reads";
        return false;
    }
    return client.ask(request, reply, cause);
}
