/*
 * Writes one timestamped line per event to the given stream, with a mutex so that request handling
 * and move callbacks on different threads never mix their lines. exchanged finds the request's
 * word in ProtocolTable and classifies the reply: a refusal is logged as a warning with its
 * reason, any other exchange only when verbose. moveStarted keeps the motor's name in the moving
 * map under its address; moveEnded takes it back out, so a rename during the move does not change
 * the name logged. The "<N>" priority prefix is written only when journal is set.
 */
#include "control/RequestLog.h"

#include "control/ProtocolTable.h"
#include "platform/Pause.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>

namespace {

// Journal priorities.
constexpr int WARNING = 4;
constexpr int NOTICE = 5;
constexpr int INFO = 6;

// Longer requests are cut in the log.
constexpr std::size_t LONGEST = 200;

// The cut counts escaped characters, where each control byte takes four; a request of 250 shown
// characters keeps its first 200 followed by "...".
std::string quoted(const std::string& text)
{
    std::string shown = RequestLog::printable(text);
    if (shown.size() > LONGEST)
        shown = shown.substr(0, LONGEST) + "...";
    return '"' + shown + '"';
}

} // namespace

RequestLog::RequestLog(std::ostream& out, bool verbose, bool journal) : out(out), verbose(verbose), journal(journal) {}

bool RequestLog::errorStreamIsJournal()
{
    // JOURNAL_STREAM holds "device:inode". It matches only when both numbers parse and equal those
    // of descriptor 2; an unset variable or a failed fstat gives false.
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat info {};
    if (!stream || fstat(2, &info) != 0)
        return false;
    unsigned long long device = 0, inode = 0;
    return std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 && device == info.st_dev && inode == info.st_ino;
}

std::string RequestLog::printable(const std::string& text)
{
    std::string shown;
    std::string end = text;
    // The line feed that ends a request is its framing, not its text.
    if (!end.empty() && end.back() == '\n')
        end.pop_back();
    for (unsigned char c : end) {
        // The backslash is escaped as well (\x5C), so a literal "\x41" in a request cannot pass
        // for an escape; bytes from 0x80 up are copied unchanged.
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", c);
            shown += code;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

void RequestLog::line(int priority, const std::string& text)
{
    // The time is read and formatted before the lock, which is held only for the write; std::endl
    // flushes each line.
    const std::time_t now = platform::Pause::calendarTime();
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::lock_guard<std::mutex> lock(mutex);
    if (journal)
        out << '<' << priority << '>';
    out << stamp << " kavel_control: " << text << std::endl;
}

void RequestLog::exchanged(const std::string& request, const std::string& reply)
{
    const std::string word = ProtocolTable::commandWord(request);
    const ProtocolRequest* known = ProtocolTable::find(word);
    std::string why;
    // Only an unknown word answered "0" counts as refused here; with an empty word the reason is
    // "an empty request".
    if (!known && reply == "0") {
        why = word.empty() ? "an empty request" : "no request of that word";
    } else if (known) {
        // A known request is refused only when its reply matches a form marked failure. A reply
        // that matches no form (null) falls through to the verbose line.
        const ReplyForm* form = ProtocolTable::classify(*known, reply);
        if (form && form->failure)
            why = form->meaning;
    }
    if (!why.empty())
        line(WARNING, "refused " + quoted(request) + " with " + quoted(reply) + ": " + why);
    else if (verbose)
        line(INFO, "request " + quoted(request) + " answered " + quoted(reply));
}

void RequestLog::moveStarted(Positioner::Motor& motor, unsigned int from, unsigned int target)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The map is keyed by address, so a second start of the same motor replaces the stored
        // name.
        moving[&motor] = motor.getName();
    }
    line(INFO, "move of " + motor.getName() + " started at " + std::to_string(from) + " to " + std::to_string(target));
}

void RequestLog::moveEnded(Positioner::Motor& motor, Positioner::Motor::MoveState state, unsigned int position)
{
    using State = Positioner::Motor::MoveState;
    // A move that began before the log was told of it.
    std::string name = "a motor";
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = moving.find(&motor);
        if (found != moving.end()) {
            name = found->second;
            moving.erase(found);
        }
    }
    const std::string at =
        position == Positioner::Motor::POSITION_UNKNOWN ? "an unknown position" : std::to_string(position);
    // The target is read when the move ends, not kept from moveStarted.
    const std::string target = " (target " + std::to_string(motor.getMoveTarget()) + ")";
    switch (state) {
    case State::ARRIVED:
        line(INFO, "move of " + name + " ended at " + at + target);
        break;
    case State::STOPPED:
        line(NOTICE, "move of " + name + " stopped at " + at + target);
        break;
    // Every state other than ARRIVED and STOPPED is logged as a failure at warning priority.
    default:
        line(WARNING, "move of " + name + " failed at " + at + target);
        break;
    }
}
