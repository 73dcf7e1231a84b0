/*
 * Appends an event unless it repeats the newest one, dropping the oldest beyond KEPT.
 */
#include "web/EventLog.h"

void EventLog::add(std::time_t time, const std::string& level, const std::string& text)
{
    if (!kept.empty() && kept.back().level == level && kept.back().text == text)
        return;
    kept.push_back({time, level, text});
    while (kept.size() > KEPT)
        kept.pop_front();
}
