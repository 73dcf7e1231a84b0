#pragma once

#include "sim/LinePeer.h"

#include <array>
#include <chrono>

namespace sim {

// The two-channel thermometer with a data logger: commands of two letters and
// parameters ending with CR, acknowledged with "&" CR; queries answered with texts;
// "?" CR for anything it does not take. It prints readings of its own accord after
// its print key is pressed (while the keyboard is unlocked) until "K0", and lists its
// log memory on "LD", a listing longer than one block of the driver.
class LoggerPeer : public LinePeer {
public:
    struct Settings {
        double temperature0 = 21.5;
        double temperature1 = 4.2;
        int batteryCentivolts = 412;
        int logEntries = 120; // readings already in the log memory
        std::chrono::milliseconds printPeriod{1000};
    };

    struct State {
        bool keyboardLocked = false, printing = false;
        bool sleepLog = false, relative = false, autoPowerOff = true, dataLog = false;
        int interval = 10; // seconds
        std::string userCode;
        std::array<double, 2> temperature{};
        std::array<bool, 2> burnedOut{};
        int batteryCentivolts = 0;
        std::size_t logEntries = 0;
        int logResets = 0;
    };

    static constexpr int LOG_PAGES = 1024;
    static constexpr int ENTRIES_PER_PAGE = 16;

    LoggerPeer();
    explicit LoggerPeer(Settings settings, Options options = Options());
    ~LoggerPeer() override;

    State snapshot() const;
    void setTemperature(int channel, double value);
    void setBurnedOut(int channel, bool burned);
    // The operator's print key: the logger starts printing unless its keyboard is locked.
    bool pressPrintKey();

    // One reading as the logger prints it: two fields of 12 characters.
    static std::string readingText(const State& s);
    // The log memory as "LD" lists it, CRs included.
    std::string logListing() const;

protected:
    std::optional<std::string> answer(const std::string& request) override;
    std::string refusal(const std::string& request) const override;
    std::string commandOf(const std::string& request) const override;
    bool lineMatches(speed_t speed) const override;
    std::string idle(std::chrono::nanoseconds& next) override;

private:
    std::string listing() const;
    int freePages() const;

    State s;
    std::vector<std::array<double, 2>> log;
    std::chrono::milliseconds printPeriod;
    std::chrono::steady_clock::time_point nextPrint, nextLog;
};

} // namespace sim
