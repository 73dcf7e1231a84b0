#pragma once

#include "platform/PortIO.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace sim {

// The multichannel analyser card in a PCI slot: its 64-port register block with the
// outgoing (PC to card) and incoming (card to PC) FIFOs, and the card itself, which
// reads command lines from the outgoing FIFO and answers in the incoming one with
// checksummed status, data and keyword records or a binary spectrum. While acquiring,
// events from a seeded source (peaks on a background) fill the spectrum through the
// discriminators, gate, window and fine offset; true and live time run and the presets
// stop the acquisition. Time is the model's own clock, moved by advance() or, when
// following the pause facility, at every port access by platform::Pause::now().
class TrumpPCIModel : public platform::PortDevice {
public:
    static constexpr std::uint16_t VENDOR = 0x10E8;
    static constexpr std::uint16_t DEVICE = 0x82B7;
    static constexpr unsigned CHANNELS = 2048;
    static constexpr std::uint32_t DATA_MASK = 0x7FFFFFFF;
    static constexpr std::uint32_t ROI_FLAG = 0x80000000;

    enum Fault : unsigned {
        FAULT_STATUS_CHECKSUM = 1, // a wrong checksum in the status record
        FAULT_DATA_CHECKSUM = 2,   // a wrong checksum in the data record (else in the status)
        FAULT_MISSING_WORDS = 4,   // the last words of the reply never come
        FAULT_ERROR_STATUS = 8,    // an error status instead of the answer
        FAULT_NO_ANSWER = 16,      // nothing comes back
        FAULT_LATE_TAIL = 32,      // the last words come after a pause (a slow card, no error)
        ALL_FAULTS = 63,
    };

    // A status of the card: three digits of the major and three of the minor status.
    struct StatusPair {
        unsigned major = 0, minor = 0;
    };

    // What the card answers before faults spoil it on the way out.
    struct Reply {
        enum Kind { STATUS_ONLY, DATA, KEYWORD } kind = STATUS_ONLY;
        char type = 0;     // letter of a data record
        std::string value; // of a data record; the whole line of a keyword reply
        StatusPair status;
        std::vector<std::uint32_t> data; // binary words after the text words
    };

    struct Options {
        std::uint32_t serialNumber = 4711;
        std::uint64_t seed = 1;
        double eventRate = 5000.0; // events per second at the converter's input
        std::chrono::nanoseconds replyLatency = std::chrono::microseconds(30);
        bool followClock = true;
        double faultRate = 0.0; // share of commands (0 to 1) whose reply gets a fault
        unsigned faults = ALL_FAULTS;
    };

    TrumpPCIModel();
    explicit TrumpPCIModel(Options options);
    ~TrumpPCIModel() override;
    TrumpPCIModel(const TrumpPCIModel&) = delete;
    TrumpPCIModel& operator=(const TrumpPCIModel&) = delete;

    // Puts the card in a slot: its port block at base on the simulated port I/O and its
    // entry in the simulated PCI listing. False when the port I/O has no room left.
    bool plugIn(std::uint32_t base);
    void unplug();

    std::uint32_t inl(std::uint32_t offset) override;
    void outl(std::uint32_t offset, std::uint32_t value) override;

    void advance(std::chrono::nanoseconds dt);

    // Faults: one on the next command of this name, or a seeded share of all replies.
    void injectOnce(const std::string& command, Fault fault);
    void setFaultRate(double rate, unsigned kinds = ALL_FAULTS);
    void setErrorStatus(unsigned major, unsigned minor);
    void setMissingWords(unsigned words) { missingWords = words; }
    void setTailDelay(std::chrono::nanoseconds delay) { tailDelay = delay; }
    void setSilent(bool on) { silent = on; }
    // The card never takes words from the outgoing FIFO, which then stays full.
    void setOutgoingStuck(bool on) { outgoingStuck = on; }
    void setReplyLatency(std::chrono::nanoseconds latency) { options.replyLatency = latency; }
    void setEventRate(double perSecond) { options.eventRate = perSecond; }
    void setFeatures(const std::array<std::uint32_t, 4>& words) { features = words; }
    // Command lines and replies on the error stream.
    void setTrace(bool on) { trace = on; }

    // For tests.
    const std::vector<std::string>& commands() const { return received; }
    void clearCommands() { received.clear(); }
    bool acquiring() const { return running; }
    long long trueTicks() const;
    long long liveTicks() const;
    std::uint32_t count(unsigned channel) const { return channel < CHANNELS ? counts[channel] : 0; }
    std::uint64_t integral() const;
    unsigned interruptSetups() const { return interruptWrites; }
    std::uint32_t lastInterruptControl() const { return interruptControl; }
    unsigned incomingResets() const { return incomingResetCount; }
    unsigned outgoingResets() const { return outgoingResetCount; }
    // Port accesses while the driver held no I/O permission for the port.
    unsigned unpermittedAccesses() const { return unpermitted; }
    std::size_t wordsWaiting() const { return incoming.size(); }
    std::uint32_t base() const { return portBase; }

private:
    struct Portion {
        std::chrono::nanoseconds at;
        std::vector<std::uint32_t> words;
    };

    void sync();
    void deliver();
    void takeWord(std::uint32_t word);
    void execute(const std::string& line);
    Reply answer(const std::string& name, const std::string& arguments);
    Reply query(const std::string& name, const std::vector<std::string>& args, bool& known);
    Reply setting(const std::string& name, const std::vector<std::string>& args, bool& known);
    Reply spectrum(const std::vector<std::string>& args);
    unsigned drawFault(const std::string& name);
    void schedule(Reply reply, unsigned fault);

    void runFor(std::chrono::nanoseconds dt);
    void record(unsigned events);
    unsigned sampleChannel();
    bool presetReached() const;
    void clearData();
    void clearTimes();
    void clearPresets();
    double uncertainty() const;
    double mda() const;
    std::uint64_t sum(unsigned first, unsigned last) const;
    bool inRoi(unsigned channel) const;
    std::chrono::nanoseconds deadTimePerEvent() const;

    Options options;
    std::mt19937_64 random;
    std::mt19937 faultRandom;
    std::uint32_t portBase = 0;
    bool plugged = false;
    int pciToken = 0;

    // Register block and FIFOs.
    std::string line;
    std::deque<std::uint32_t> incoming;
    std::vector<Portion> pending;
    std::uint32_t interruptControl = 0;
    unsigned interruptWrites = 0;
    unsigned incomingResetCount = 0;
    unsigned outgoingResetCount = 0;
    unsigned unpermitted = 0;
    bool outgoingStuck = false;

    // Clock.
    std::chrono::nanoseconds clock{0};
    std::chrono::nanoseconds lastPause{0};
    bool lastVirtual = false;

    // Faults.
    std::map<std::string, std::deque<Fault>> once;
    unsigned errorMajor = 131, errorMinor = 128;
    unsigned missingWords = 1;
    std::chrono::nanoseconds tailDelay = std::chrono::microseconds(200);
    bool silent = false;
    bool trace = false;
    std::vector<std::string> received;

    // The card.
    std::array<std::uint32_t, 4> features = {0x80200421u, 0x4018100Du, 16, 0};
    unsigned gain = 1024;
    unsigned windowFirst = 0, windowLength = 1024;
    unsigned lld = 0, uld = 1023;
    int gate = 0;             // 0 off, 1 coincident, 2 anticoincident
    long long resetDelay = 0; // steps of 0.08 microseconds
    unsigned offsetFine = 2048;
    std::vector<std::pair<unsigned, unsigned>> rois;
    std::size_t roiCursor = 0;
    long long truePreset = 0, livePreset = 0; // ticks of 1/50 s
    std::chrono::nanoseconds trueTime{0};
    double liveTime = 0; // nanoseconds
    bool running = false;
    bool overflowPreset = false;
    std::uint32_t peakPreset = 0, integralPreset = 0;
    double uncertaintyPreset = 0, mdaPreset = 0;
    std::pair<unsigned, unsigned> uncertaintyRange{0, 0}, mdaRange{0, 0};
    double mdaCoefficients[3] = {0, 0, 0};
    std::array<std::uint32_t, CHANNELS> counts{};
    unsigned lastChannel = 0;
};

} // namespace sim
