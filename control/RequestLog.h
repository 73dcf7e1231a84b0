#pragma once

#include "positioner/Motor.h"

#include <map>
#include <mutex>
#include <ostream>
#include <string>

// The daemon's account of its work, one line per event on its error stream: each request
// it refuses and why, each move's start and end, and with verbose every request and reply.
// Under systemd each line starts with its journal priority.
class RequestLog : public Positioner::Motor::MoveObserver {
public:
    RequestLog(std::ostream& out, bool verbose, bool journal);

    // A request line as it arrived and the reply sent (without its line feed).
    void exchanged(const std::string& request, const std::string& reply);
    void moveStarted(Positioner::Motor& motor, unsigned int from, unsigned int target) override;
    void moveEnded(Positioner::Motor& motor, Positioner::Motor::MoveState state, unsigned int position) override;

    // Whether the standard error stream is the journal's (systemd names it in JOURNAL_STREAM).
    static bool errorStreamIsJournal();
    // The text of a request or reply as one line: control characters shown as \xNN.
    static std::string printable(const std::string& text);

private:
    void line(int priority, const std::string& text);

    std::ostream& out;
    bool verbose;
    bool journal;
    std::mutex mutex;
    // The name each moving motor had at its start: a rename may come while it moves.
    std::map<const Positioner::Motor*, std::string> moving;
};
