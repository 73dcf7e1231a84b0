#pragma once

#include "web/ReadOnlyDaemon.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Reads the instrument's motors and counters from the daemon with read requests only:
// the lists, limits, presets and set-ups now and then, positions, move and count states
// every round. A round that loses the daemon keeps no values: a daemon that is gone is
// told as gone, never with the values it had.
class DaemonPoller {
public:
    struct Motor {
        std::string name;
        std::string kind;
        bool hasAngle = false;
        std::optional<std::uint32_t> pulses; // none when the daemon could not read it
        std::optional<double> degrees;
        std::optional<std::uint32_t> low, high;
        std::optional<double> lowDegrees, highDegrees;
        std::string moveState; // STANDING, MOVING, STOPPED, FAILED
        std::optional<std::uint32_t> target;
    };
    struct Counter {
        std::string name;
        std::string kind;
        std::string state; // IDLE, COUNTING, DONE, STOPPED, FAILED
        bool hasCounts = false;
        double seconds = 0;
        std::vector<unsigned long long> values;
        std::string preset; // as the daemon tells it
        std::string setup;
    };
    struct Result {
        bool answering = false;
        std::string cause; // why not
        std::string version;
        std::vector<Motor> motors;
        std::vector<Counter> counters;
    };

    // Lists, limits, presets and set-ups are read again after this many rounds.
    static constexpr int SLOW_ROUNDS = 10;

    explicit DaemonPoller(ReadOnlyDaemon daemon) : daemon(std::move(daemon)) {}

    Result poll();

    const std::string& path() const { return daemon.path(); }

    // Reply parsers, apart from the socket.
    static bool parseMotorList(const std::string& reply, std::vector<Motor>& motors);
    static bool parseCounterList(const std::string& reply, std::vector<Counter>& counters);
    // "1 1 <value>": the words after "1 1 "; false for every failure form.
    static bool valueOf(const std::string& reply, std::string& value);
    static bool parseMoveState(const std::string& reply, Motor& motor);
    static bool parseCounts(const std::string& reply, Counter& counter);

private:
    bool ask(const std::string& request, std::string& reply, Result& result);
    bool readLists(Result& result);

    ReadOnlyDaemon daemon;
    Result last;
    int round = 0;
};
