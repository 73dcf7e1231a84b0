#pragma once

#include "sim/CrateModel.h"
#include "sim/PtyPeer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace sim {

// The serial crate controller on the master side of a pty: reads the 16-byte
// command frames a SerialCamac sends to the slave, executes each on the crate
// model and sends the frame back with the reply written over its '?' placeholders.
class SerialCrateServer : public PtyPeer {
public:
    enum Fault : unsigned {
        FAULT_NOISE = 1,      // noise bytes (some equal to the crate byte) before the echo
        FAULT_BAD_CHECK = 2,  // a wrong check byte
        FAULT_NO_REPLY = 4,   // nothing comes back
        FAULT_ERROR_BIT = 8,  // the controller's error bit in the status
        FAULT_LATE = 16,      // the reply is held back and comes just before the next one
        FAULT_DUPLICATE = 32, // the reply comes twice in one burst
        ALL_FAULTS = 63,
    };

    struct Options {
        std::uint32_t seed = 1;
        double faultRate = 0.0;       // share of commands (0 to 1) whose reply gets a fault
        unsigned faults = ALL_FAULTS; // the kinds drawn from
        bool lineTime = false;        // delay replies by the time the line would take
        bool trace = false;           // hex dump of the frames on stderr
        bool realTime = false;        // advance the crate by the steady clock before each command
        // Each command takes this long through the pause facility: on virtual time it
        // moves the clock (and with it the crate) as a real line would.
        std::chrono::nanoseconds commandTime{0};
    };

    explicit SerialCrateServer(CrateModel& crate);
    SerialCrateServer(CrateModel& crate, Options options);
    ~SerialCrateServer() override;

    // A silent controller answers nothing, like a crate that was switched off.
    void setSilent(bool on) { silent = on; }
    std::uint64_t framesServed() const { return served; }
    std::uint64_t faultsInjected() const { return injected; }

private:
    enum class FrameKind { Invalid, Space, Write, Read };
    static FrameKind classify(const unsigned char* frame);

    void starting() override;
    void arrived(const unsigned char* bytes, std::size_t count) override;
    void serve(const unsigned char* frame, bool write);
    unsigned drawFault();
    void addNoise(std::string& out, const unsigned char* reply);

    CrateModel& crate;
    Options options;
    std::mt19937 random;
    std::atomic<bool> silent{false};
    std::atomic<std::uint64_t> served{0};
    std::atomic<std::uint64_t> injected{0};
    std::chrono::steady_clock::time_point lastAdvance;
    std::string heldBack;               // a late reply, sent before the next one
    std::vector<unsigned char> pending; // the start of a frame not yet complete
};

} // namespace sim
