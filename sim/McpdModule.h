#pragma once

#include "sim/McpdDataStream.h"
#include "sim/McpdSyncBus.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// An MCPD detector controller module with its eight MPSD preamplifier slots, on a UDP
// socket of 127.0.0.1. It checks each command buffer (length, type, header length,
// terminator, checksum, module id; anything else is dropped), executes the command on
// its registers, counters and timers, and answers the sender with an answer buffer:
// the buffer number and command echoed, its id, its clock as the time stamp and the
// command's answer words. A command it does not know, or whose words it cannot take,
// is answered with the "could not interpret" bit and no data. It sends nothing to an
// address outside the loopback range.
//
// While its acquisition runs (start or continue until stop or reset) it streams data
// buffers (McpdDataStream) from a socket of its own to the data address and port that
// the last ip-setup named. A module that is not the timing master follows the master's
// start, stop, continue and reset over the sync bus, if it is on one.
class McpdModule {
public:
    enum Fault : unsigned {
        FAULT_LOST = 1,            // no answer
        FAULT_STALE_NUMBER = 2,    // the buffer number of the command before
        FAULT_NOT_INTERPRETED = 4, // the "could not interpret" bit, nothing executed
        FAULT_OTHER_ID = 8,        // another module's id in the answer
        FAULT_OTHER_PORT = 16,     // the answer comes from another port of the module
        ALL_FAULTS = 31,
    };

    struct Options {
        std::uint16_t port = 0; // 0: any free port
        std::uint8_t id = 0;
        std::array<bool, 8> mpsds{true, true, true, true, true, true, true, true};
        std::uint32_t seed = 1;
        double faultRate = 0.0;       // share of answers (0 to 1) that get a fault
        unsigned faults = ALL_FAULTS; // the kinds drawn from
        bool trace = false;           // hex dump of every datagram on stderr
        bool master = true;           // timing master at power-up
        // Takes commands addressed to any module id and answers with its own, as a module
        // does that is reached by its address alone.
        bool anyId = false;
        std::uint16_t dataPort = 0;   // where data buffers go until an ip-setup; 0: nowhere
        McpdDataStream::Options stream;
        McpdSyncBus* bus = nullptr;
    };

    struct Mpsd {
        bool present = true;
        std::array<std::uint16_t, 8> gains{};
        std::uint16_t threshold = 0;
        bool pulserOn = false;
        std::uint16_t pulserAmplitude = 0;
        std::uint16_t pulserPosition = 0;
        std::uint16_t pulserTube = 0;
        std::uint16_t mode = 0;
        std::uint16_t tx = 0;
        std::array<std::uint16_t, 16> registers{};
    };

    struct State {
        std::uint8_t id = 0;
        std::array<std::uint16_t, 4> ownAddress{127, 0, 0, 1};
        std::array<std::uint16_t, 4> dataSink{127, 0, 0, 1};
        std::array<std::uint16_t, 4> commandSink{127, 0, 0, 1};
        std::uint16_t commandPort = 0;
        std::uint16_t dataPort = 0;
        bool master = true;
        bool terminate = true;
        bool running = false;
        std::uint64_t clock = 0; // 48 bits, 100 ns
        std::uint16_t runNumber = 0;
        std::array<std::uint16_t, 8> cellSources{};
        std::array<std::uint16_t, 8> cellCompares{};
        std::array<std::uint16_t, 4> timers{}; // periods in 10 us
        std::array<std::uint16_t, 4> parameterSources{7, 7, 7, 7};
        std::array<std::uint64_t, 4> parameters{}; // the values the sources give now
        std::array<std::uint16_t, 2> analogIn{0x123, 0x456};
        std::array<std::uint16_t, 2> analogOut{};
        std::uint16_t digitalIn = 0;
        std::uint16_t digitalOut = 0;
        std::uint16_t tx = 4;
        std::string serialSent;
        std::array<std::uint16_t, 256> registers{};
        std::array<Mpsd, 8> mpsds{};
    };

    // The data buffers of the current (or last) acquisition.
    struct StreamCounts {
        bool streaming = false;
        std::uint64_t buffers = 0; // handed to the socket
        std::uint64_t neutrons = 0;
        std::uint64_t triggers = 0;
        std::uint64_t undelivered = 0; // buffers the system refused or that had nowhere to go
        bool imageDone = false;        // exact mode: the whole image went out
        std::uint16_t nextNumber = 0;
    };

    // A command buffer the module took, as it arrived.
    struct Received {
        std::uint16_t number;
        std::uint16_t cmd;
        std::vector<std::uint16_t> data;
    };

    explicit McpdModule(Options options);
    ~McpdModule();
    McpdModule(const McpdModule&) = delete;
    McpdModule& operator=(const McpdModule&) = delete;

    // Binds 127.0.0.1 at the port of the options; false when the system refuses.
    bool open();
    // Serves on a thread of its own until stop().
    bool start();
    void stop();
    std::uint16_t port() const { return boundPort; }
    std::uint16_t otherPort() const { return boundOtherPort; }

    // The command numbers by name ("start", "clock", "gain", ...); -1 for none.
    static int commandNumber(const std::string& name);
    // The next answer to that command (by name or number) gets fault; false for a
    // command the module does not have.
    bool injectOnce(const std::string& command, Fault fault);

    State state() const;
    StreamCounts streamCounts() const;
    std::vector<Received> received() const;
    void clearReceived();
    // Datagrams dropped as no command buffer of this module.
    std::uint64_t rejected() const { return dropped; }
    void setInputs(std::uint16_t analog0, std::uint16_t analog1, std::uint16_t digital);
    void setTrace(bool on) { trace = on; }

    // One datagram from a sender: executes it and fills the answer's bytes (empty for
    // none). Exposed so that tests can drive the model without sockets.
    std::vector<unsigned char> serve(const unsigned char* bytes, std::size_t count, unsigned& fault);

    // A signal from the timing master on the sync bus; a master ignores it.
    void follow(McpdSyncBus::Signal what);

private:
    using Words = std::vector<std::uint16_t>;
    // False: the module cannot interpret the words.
    using Handler = bool (McpdModule::*)(const Words& in, Words& out);
    struct CommandEntry {
        std::uint16_t number;
        const char* name;
        Handler handler;
    };
    static const std::vector<CommandEntry>& commands();

    bool daqReset(const Words& in, Words& out);
    bool daqStart(const Words& in, Words& out);
    bool daqStop(const Words& in, Words& out);
    bool daqContinue(const Words& in, Words& out);
    bool setId(const Words& in, Words& out);
    bool ipSetup(const Words& in, Words& out);
    bool setTiming(const Words& in, Words& out);
    bool setClock(const Words& in, Words& out);
    bool setRunNumber(const Words& in, Words& out);
    bool setCell(const Words& in, Words& out);
    bool setTimer(const Words& in, Words& out);
    bool setParameterSource(const Words& in, Words& out);
    bool ioCounters(const Words& in, Words& out);
    bool setGain(const Words& in, Words& out);
    bool setThreshold(const Words& in, Words& out);
    bool setPulser(const Words& in, Words& out);
    bool setMode(const Words& in, Words& out);
    bool analogOut(const Words& in, Words& out);
    bool serialSend(const Words& in, Words& out);
    bool digitalOut(const Words& in, Words& out);
    bool getTx(const Words& in, Words& out);
    bool setTx(const Words& in, Words& out);
    bool mpsdAbout(const Words& in, Words& out);
    bool writeRegisters(const Words& in, Words& out);
    bool readRegisters(const Words& in, Words& out);
    bool mpsdTypes(const Words& in, Words& out);
    bool version(const Words& in, Words& out);
    bool mpsdReadRegister(const Words& in, Words& out);
    bool mpsdWriteRegister(const Words& in, Words& out);

    void run();
    std::vector<unsigned char> serveLocked(const unsigned char* bytes, std::size_t count, unsigned& fault,
                                           int& busSignal);
    void stream();
    void beginStream(bool fresh);
    void endStream();
    std::uint64_t clockNow() const;
    void advance();
    std::uint64_t sourceValue(std::uint16_t source) const;
    unsigned drawFault(std::uint16_t cmd);
    bool sendTo(int fd, const unsigned char* bytes, std::size_t count, const sockaddr_in& to);
    void dump(const char* direction, const unsigned char* bytes, std::size_t count) const;

    Options options;
    mutable std::mutex mutex;
    State regs;
    std::vector<Received> log;
    std::multimap<std::uint16_t, unsigned> pending;
    std::mt19937 random;
    sockaddr_in lastSender{};
    // The clock and the counters advance with the pause facility's time.
    std::int64_t clockSetAt = 0;
    std::uint64_t clockBase = 0;
    std::int64_t lastAdvance = 0;
    std::uint64_t runTicks = 0;
    std::uint64_t eventCounter = 0;

    // The data stream; guarded by mutex like the registers.
    std::unique_ptr<McpdDataStream> streamer;
    bool streaming = false;
    bool quitting = false;
    std::int64_t streamStartNs = 0;
    std::uint64_t undelivered = 0;
    std::condition_variable streamWake;
    std::thread streamThread;

    int sock = -1;
    int otherSock = -1;
    int dataSock = -1;
    int wake[2] = {-1, -1};
    std::uint16_t boundPort = 0;
    std::uint16_t boundOtherPort = 0;
    std::thread thread;
    std::atomic<bool> trace;
    std::atomic<std::uint64_t> dropped{0};
};

} // namespace sim
