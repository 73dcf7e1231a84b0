#pragma once

#include <ctime>
#include <deque>
#include <string>

// The last errors and warnings, with their time, newest last. A message that repeats
// the one before it is not added again.
class EventLog {
public:
    struct Event {
        std::time_t time = 0;
        std::string level; // "error", "warning" or "info"
        std::string text;
    };

    static constexpr std::size_t KEPT = 50;

    void add(std::time_t time, const std::string& level, const std::string& text);
    const std::deque<Event>& events() const { return kept; }

private:
    std::deque<Event> kept;
};
