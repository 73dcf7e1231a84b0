#pragma once

#include "sim/PtyPeer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <termios.h>
#include <vector>

namespace sim {

// A serial instrument that speaks CR-terminated ASCII requests and replies, on the
// master side of a pty. Derived devices decide the replies from their own state; this
// class does the requests, the faults and the trace. A derived class calls stop() in its
// destructor, before its state goes away.
class LinePeer : public PtyPeer {
public:
    enum Fault : unsigned {
        FAULT_NO_REPLY = 1, // nothing comes back
        FAULT_SHORT = 2,    // the reply breaks off halfway, without its CR
        FAULT_GARBLED = 4,  // one character of the reply is spoiled
        FAULT_NEGATIVE = 8, // the device refuses instead of answering
        ALL_FAULTS = 15,
    };

    struct Options {
        std::uint32_t seed = 1;
        double faultRate = 0.0;       // share of requests (0 to 1) whose reply gets a fault
        unsigned faults = ALL_FAULTS; // the kinds drawn from
        bool trace = false;           // hex dump of requests and replies on stderr
    };

    LinePeer(std::string device, Options options);
    ~LinePeer() override;

    // The next `times` requests of the named command (its two letters) get this fault.
    void failNext(const std::string& command, Fault fault, int times = 1);
    // A silent instrument answers nothing, like one switched off.
    void setSilent(bool on) { silent = on; }
    // Every request received on a matching line, without its CR.
    std::vector<std::string> requests() const;
    std::uint64_t faultsInjected() const { return injected; }

protected:
    // Has the serving thread call idle() at once (after a change of the device's state).
    void poke();

    // The reply to one request (without its CR), or none. Runs with the state locked.
    virtual std::optional<std::string> answer(const std::string& request) = 0;
    // The refusal the device gives instead of a reply.
    virtual std::string refusal(const std::string& request) const = 0;
    // The name a test uses to aim a fault at a request.
    virtual std::string commandOf(const std::string& request) const = 0;
    // Whether the line runs at the device's speed; requests on a wrong line are noise.
    virtual bool lineMatches(speed_t) const { return true; }
    // Output of the device's own accord; runs with the state locked. Returns the text
    // to send now and sets `next` to the time until the next call (zero: no call).
    virtual std::string idle(std::chrono::nanoseconds& next)
    {
        next = {};
        return {};
    }

    mutable std::mutex state;

private:
    void starting() override;
    void arrived(const unsigned char* bytes, std::size_t count) override;
    Clock::time_point due() override;
    void tick() override;
    void handle(const std::string& request);
    unsigned drawFault(const std::string& command);
    std::string spoil(const std::string& reply, const std::string& request, unsigned fault, bool aimed);
    void show(const char* direction, const std::string& bytes) const;

    Options options;
    std::mt19937 random;
    std::atomic<bool> silent{false};
    std::atomic<bool> idleNow{false};
    std::atomic<std::uint64_t> injected{0};
    std::map<std::string, std::pair<Fault, int>> aimed; // guarded by state
    std::vector<std::string> received;                  // guarded by state
    std::string pending;                                // a request without its CR yet
    Clock::time_point nextIdle;
};

} // namespace sim
