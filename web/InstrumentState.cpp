/*
 * Turns each round's daemon and scan-file results into what the page shows. update first lets
 * noteDaemon and noteScans compare the new results with the stored ones and log each change once,
 * then stores them and lets judge pick the banner. The maps by motor and counter name (last move
 * and count states, low intensity, failures) carry what one round needs from the round before.
 * json then writes the stored results, the banner and the event log as one text. A round without a
 * result for a source keeps that source's earlier result.
 */
#include "web/InstrumentState.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <sstream>

using nlohmann::json;

namespace {

// An empty optional becomes JSON null, so the page can tell an unread value from a zero.
template <typename T> json orNull(const std::optional<T>& value)
{
    return value ? json(*value) : json(nullptr);
}

// A monitor counter's warning level in counts per second, from its set-up "T 5 7"; 0 unused.
long warningLevel(const DaemonPoller::Counter& c)
{
    // Only monitor counters carry a warning level; any other kind gives 0, which belowWarning
    // takes as no warning.
    if (c.kind != "MONCOUNTER")
        return 0;
    // The set-up's first word is the mode and its second the level, so "T 5 7" gives 5; a set-up
    // of one word, or a second word that is not a number, fails the read and gives 0.
    std::istringstream in(c.setup);
    std::string mode;
    long level = 0;
    return in >> mode >> level ? level : 0;
}

// Counts are taken only once the daemon told them and at least one value came with them.
std::optional<double> countsOf(const DaemonPoller::Counter& c)
{
    if (!c.hasCounts || c.values.empty())
        return std::nullopt;
    // A position-sensitive counter's counts are the sum over its channels: values 3, 4 and 5 give
    // 12 here, and 3 for any other kind.
    if (c.kind == "PSDCOUNTER") {
        double sum = 0;
        for (auto v : c.values)
            sum += static_cast<double>(v);
        return sum;
    }
    return static_cast<double>(c.values.front());
}

std::optional<double> rateOf(const DaemonPoller::Counter& c)
{
    const auto counts = countsOf(c);
    // No rate without counts or before any time has passed, which also keeps out a division by
    // zero; 600 counts after 2.5 s give 240 counts/s.
    if (!counts || c.seconds <= 0)
        return std::nullopt;
    return *counts / c.seconds;
}

bool belowWarning(const DaemonPoller::Counter& c)
{
    // Low only for a counting monitor counter with a level above 0: with level 5, 3 counts after 2
    // s give 1.5 counts/s, which is below it.
    const long level = warningLevel(c);
    const auto rate = rateOf(c);
    // The first half second has too few counts to judge a rate by.
    return level > 0 && c.state == "COUNTING" && rate && c.seconds >= 1.0 && *rate < static_cast<double>(level);
}

std::string baseName(const std::string& path)
{
    // Only the last part of the path is shown, so "/data/scan7.dat" shows as "scan7.dat".
    return std::filesystem::path(path).filename().string();
}

json scanJson(const ScanFollower::Scan& s, bool withPoints)
{
    // A start or last end of -1, which stands for unknown, goes out as null; "k" carries the row
    // count, while "n" and "secondsLeft" are always null here.
    json j = {{"file", baseName(s.file)},
              {"path", s.file},
              {"motor", s.motor},
              {"counter", s.counter},
              {"monitor", s.monitor},
              {"k", s.rows},
              {"n", nullptr},
              {"secondsLeft", nullptr},
              {"start", s.start >= 0 ? json(s.start) : json(nullptr)},
              {"lastEnd", s.lastEnd >= 0 ? json(s.lastEnd) : json(nullptr)},
              {"modified", s.modified},
              {"running", s.running},
              {"centre", orNull(s.centre)},
              {"fwhm", orNull(s.fwhm)},
              {"peakCause", s.peakCause},
              {"cause", s.cause}};
    // Points, as [position, counts, monitor] triples, are written only when asked for, which json
    // does just for the current scan.
    if (withPoints) {
        json points = json::array();
        for (const auto& p : s.points)
            points.push_back({p.position, p.counts, orNull(p.monitor)});
        j["points"] = std::move(points);
    }
    return j;
}

} // namespace

InstrumentState::InstrumentState(std::string daemonSocket, std::string scanDir)
    : daemonSocket(std::move(daemonSocket)), scanDir(std::move(scanDir))
{
}

void InstrumentState::noteDaemon(std::time_t t, const DaemonPoller::Result& d)
{
    // A change is the first result, answering turning on or off, or a new cause while not
    // answering, so the same cause round after round is logged only once.
    const bool changed = !daemon || daemon->answering != d.answering || (!d.answering && daemon->cause != d.cause);
    if (changed) {
        // daemonSince holds the time of the last such change and is 0 only before the first
        // result.
        daemonSince = t;
        // A first result that answers logs nothing, as "answers again" needs an earlier result.
        if (!d.answering)
            events.add(t, "error", "the daemon does not answer: " + d.cause);
        else if (daemon)
            events.add(t, "info", "the daemon at " + daemonSocket + " answers again");
    }
    for (const auto& m : d.motors) {
        // A motor not seen before starts with an empty state, so a first round that finds it
        // MOVING or FAILED logs that, while a first STOPPED or STANDING logs nothing.
        std::string& before = lastMoveState[m.name];
        const std::string target = m.target ? " to " + std::to_string(*m.target) : "";
        // A move failure is kept in motorFailures as well as logged; json reports it from there,
        // and it stays until another failure of that motor replaces it.
        if (m.moveState == "FAILED" && before != "FAILED") {
            const std::string text = "the move of " + m.name + target +
                                     " failed: the motor stalled, oscillated or could not be read";
            motorFailures[m.name] = {t, text};
            events.add(t, "error", text);
        } else if (m.moveState == "MOVING" && before != "MOVING") {
            events.add(t, "info", m.name + " moves" + target);
        } else if (m.moveState == "STOPPED" && before == "MOVING") {
            events.add(t, "warning", "the move of " + m.name + target + " was stopped before its target");
        } else if (m.moveState == "STANDING" && before == "MOVING") {
            events.add(t, "info", m.name + " reached its target" + (m.target ? " " + std::to_string(*m.target) : ""));
        }
        // Stored after the checks so that the next round compares with this one.
        before = m.moveState;
        if (!m.pulses) {
            const std::string text = "the position of " + m.name + " could not be read";
            // Logged only when the text differs from the motor's last failure: once while the
            // position stays unread, and again if a move failure came in between.
            if (motorFailures[m.name].text != text)
                events.add(t, "error", text);
            motorFailures[m.name] = {t, text};
        }
    }
    for (const auto& c : d.counters) {
        std::string& before = lastCountState[c.name];
        // A first round that finds a counter FAILED logs it; STOPPED is logged only straight after
        // COUNTING.
        if (c.state == "FAILED" && before != "FAILED")
            events.add(t, "error", "the count of " + c.name + " failed: the counter did not answer");
        else if (c.state == "STOPPED" && before == "COUNTING")
            events.add(t, "warning", "the count of " + c.name + " was stopped before its preset");
        before = c.state;
        const bool low = belowWarning(c);
        // lowIntensity keeps the last round's verdict, so the warning is logged when the rate
        // drops below the level and not in every round it stays there.
        if (low && !lowIntensity[c.name]) {
            std::ostringstream text;
            // rateOf has a value here because belowWarning is true only with a rate; lround rounds
            // 1.5 counts/s to 2.
            text << c.name << ": " << std::lround(*rateOf(c)) << " counts/s, below the warning level of "
                 << warningLevel(c) << " counts/s";
            events.add(t, "warning", text.str());
        }
        lowIntensity[c.name] = low;
    }
}

void InstrumentState::noteScans(std::time_t t, const ScanFollower::Result& s)
{
    // The directory's cause is offered every round it holds; EventLog drops it when it repeats the
    // newest event.
    if (!s.cause.empty())
        events.add(t, "error", s.cause);
    const ScanFollower::Scan* cur = s.current ? &*s.current : nullptr;
    const std::string file = cur ? cur->file : "";
    const bool running = cur && cur->running;
    // A scan ends when the one that ran stops running or another file becomes current; its point
    // count and peak are taken from the recent list, and without its file there the text has no
    // figures.
    if (lastScanRunning && (!running || file != lastScanFile)) {
        std::string text = "scan " + baseName(lastScanFile) + " ended";
        for (const auto& r : s.recent)
            if (r.file == lastScanFile) {
                text += " after " + std::to_string(r.rows) + " points";
                if (r.centre && r.fwhm) {
                    std::ostringstream figures;
                    figures << ", centre " << *r.centre << ", FWHM " << *r.fwhm;
                    text += figures.str();
                }
            }
        events.add(t, "info", text);
    }
    // A running scan is announced when nothing ran before or its file changed; cur is set whenever
    // running is true.
    if (running && (!lastScanRunning || file != lastScanFile))
        events.add(t, "info", "scan " + baseName(file) + " runs" + (cur->motor.empty() ? "" : " over " + cur->motor));
    // Kept for the next round, and used by update as the scanning banner's key.
    lastScanFile = file;
    lastScanRunning = running;
}

InstrumentState::Banner InstrumentState::judge(std::time_t t) const
{
    // The first case that matches returns: a running scan, a moving motor, a counting counter, an
    // error, and idle last. since starts as now; update decides whether an earlier since is kept.
    Banner b;
    b.since = t;
    if (scans && scans->current && scans->current->running) {
        const auto& s = *scans->current;
        b.state = "scanning";
        // With motor "m1" and 12 rows the text reads "scanning m1: point 12".
        b.text = "scanning" + (s.motor.empty() ? "" : " " + s.motor) + ": point " + std::to_string(s.rows);
        b.since = s.start >= 0 ? s.start : t;
        return b;
    }
    if (daemon && daemon->answering) {
        // Only an answering daemon's motors and counters count, and the first moving motor in the
        // daemon's order wins over any counter.
        for (const auto& m : daemon->motors)
            if (m.moveState == "MOVING") {
                b.state = "moving";
                b.text = "moving " + m.name + (m.target ? " to " + std::to_string(*m.target) : "");
                return b;
            }
        for (const auto& c : daemon->counters)
            if (c.state == "COUNTING") {
                b.state = "counting";
                b.text = "counting " + c.name;
                return b;
            }
    }
    b.state = "error";
    // Without a daemon socket nothing is watched, so a daemon that is missing is no error; with
    // one, a daemon not asked yet or not answering is.
    if (!daemonSocket.empty() && (!daemon || !daemon->answering)) {
        b.text = daemon ? "no daemon: " + daemon->cause : "no daemon yet";
        b.since = daemonSince ? daemonSince : t;
        return b;
    }
    if (daemon) {
        // A motor shows as failed only while it is FAILED or its position is unread and a failure
        // is recorded for it; a recorded failure of a motor that works again does not change the
        // banner.
        for (const auto& m : daemon->motors) {
            const auto failure = motorFailures.find(m.name);
            if ((m.moveState == "FAILED" || !m.pulses) && failure != motorFailures.end()) {
                b.text = failure->second.text;
                b.since = failure->second.time;
                return b;
            }
        }
        for (const auto& c : daemon->counters)
            if (c.state == "FAILED") {
                // since stays now here; update keeps an earlier one while the same failure goes
                // on.
                b.text = "the count of " + c.name + " failed: the counter did not answer";
                return b;
            }
    }
    b.state = "idle";
    b.text = "idle";
    return b;
}

void InstrumentState::update(std::time_t t, const std::optional<DaemonPoller::Result>& d,
                             const std::optional<ScanFollower::Result>& s)
{
    // Each note step runs before its result is stored, because it compares with the stored result
    // of the last round.
    now = t;
    if (d) {
        noteDaemon(t, *d);
        daemon = d;
    }
    if (s) {
        noteScans(t, *s);
        scans = s;
    }
    Banner b = judge(t);
    // For scanning the key holds the file, so the point count that grows in the text does not
    // restart since; for any other state it holds the text, so a new motor, target or cause does.
    const std::string key = b.state + '\n' + (b.state == "scanning" ? lastScanFile : b.text);
    // A scan's start is the one its file names, once its first point is there.
    const bool scanStart = b.state == "scanning" && scans->current->start >= 0;
    // An unchanged key keeps the earlier since, except while scanning with a known start, where
    // the file's start stands. A changed key starts idle, moving and counting now, while scanning
    // and error keep judge's since: the file's start, daemonSince or the failure's time.
    if (key == bannerKey && !scanStart)
        b.since = current.since;
    else if (b.state == "idle" || b.state == "moving" || b.state == "counting")
        b.since = t;
    bannerKey = key;
    current = b;
}

std::string InstrumentState::json(bool withTime) const
{
    nlohmann::json j;
    if (withTime)
        j["time"] = now;
    j["banner"] = {{"state", current.state}, {"text", current.text}, {"since", current.since}};
    // null tells the page that no daemon is watched, apart from one that does not answer.
    if (daemonSocket.empty()) {
        j["daemon"] = nullptr;
    } else {
        j["daemon"] = {{"socket", daemonSocket},
                       {"answering", daemon && daemon->answering},
                       {"cause", daemon ? daemon->cause : "not asked yet"},
                       {"since", daemonSince},
                       {"version", daemon ? daemon->version : ""}};
    }
    nlohmann::json motors = nlohmann::json::array();
    nlohmann::json counters = nlohmann::json::array();
    // Motors and counters are listed only while the daemon answers; otherwise both arrays are
    // empty.
    if (daemon && daemon->answering) {
        for (const auto& m : daemon->motors) {
            const auto failure = motorFailures.find(m.name);
            motors.push_back({{"name", m.name},
                              {"kind", m.kind},
                              {"pulses", orNull(m.pulses)},
                              {"degrees", orNull(m.degrees)},
                              {"low", orNull(m.low)},
                              {"high", orNull(m.high)},
                              {"lowDegrees", orNull(m.lowDegrees)},
                              {"highDegrees", orNull(m.highDegrees)},
                              {"state", m.moveState},
                              {"moving", m.moveState == "MOVING"},
                              {"target", orNull(m.target)},
                              {"failure", failure == motorFailures.end()
                                              ? nlohmann::json(nullptr)
                                              : nlohmann::json{{"time", failure->second.time},
                                                               {"text", failure->second.text}}}});
        }
        for (const auto& c : daemon->counters) {
            nlohmann::json counter = {{"name", c.name},
                                      {"kind", c.kind},
                                      {"state", c.state},
                                      {"counting", c.state == "COUNTING"},
                                      {"seconds", c.hasCounts ? nlohmann::json(c.seconds) : nlohmann::json(nullptr)},
                                      {"counts", orNull(countsOf(c))},
                                      {"channels", c.values.size()},
                                      {"rate", orNull(rateOf(c))},
                                      {"preset", c.preset},
                                      {"setup", c.setup},
                                      {"warningLevel", nullptr},
                                      {"lowIntensity", belowWarning(c)}};
            // Channel values go out only for up to 10 channels; larger counters give just the
            // number of channels and their counts.
            if (c.values.size() <= 10)
                counter["values"] = c.values;
            if (c.kind == "MONCOUNTER") {
                counter["warningLevel"] = warningLevel(c);
                // A set-up starting with C presets monitor counts; any other presets a time in
                // seconds.
                counter["presetUnit"] = c.setup.rfind("C", 0) == 0 ? "monitor counts" : "s";
                // A monitor counter's second value goes out as elapsedPreset once it has counts.
                if (c.hasCounts && c.values.size() >= 2)
                    counter["elapsedPreset"] = c.values[1];
            }
            counters.push_back(std::move(counter));
        }
    }
    j["motors"] = std::move(motors);
    j["counters"] = std::move(counters);
    if (scanDir.empty()) {
        j["scan"] = nullptr;
    } else {
        nlohmann::json scan = {{"dir", scanDir}, {"cause", scans ? scans->cause : ""}, {"current", nullptr}};
        nlohmann::json recent = nlohmann::json::array();
        if (scans) {
            if (scans->current)
                scan["current"] = scanJson(*scans->current, true);
            for (const auto& r : scans->recent)
                recent.push_back(scanJson(r, false));
        }
        scan["recent"] = std::move(recent);
        j["scan"] = std::move(scan);
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : events.events())
        list.push_back({{"time", e.time}, {"level", e.level}, {"text", e.text}});
    j["events"] = std::move(list);
    // Text that is not valid UTF-8 is replaced, rather than throwing, so a snapshot always comes
    // out.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
