#pragma once

#include "sim/KD48PModel.h"
#include "sim/PtyPeer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sim {

// The KD48P regulator as a Modbus RTU slave on the master side of a pty: reads
// requests that a master sends to the slave, answers functions 3, 4 and 6 from the
// model (exception 1 for any other function) and ignores frames with a bad CRC or for
// another slave. Requests are framed by the length their function implies, as the
// regulator's own firmware does; bytes that stay incomplete for longer than a quiet
// gap are dropped.
class KD48PServer : public PtyPeer {
public:
    enum class Fault {
        None,
        Silence,      // the request goes unheard: no reply, no effect
        BadCrc,       // the request is served, its reply carries a wrong CRC
        Exception,    // the request is refused with an exception code
        WrongAddress, // the request is served, the reply names another slave
    };

    struct Options {
        std::uint32_t seed = 1;
        double faultRate = 0.0; // share of requests (0 to 1) that get a random fault
        bool lineTime = false;  // frames take the time the line's baud rate gives them
        bool trace = false;     // hex dump of the frames on stderr
        bool realTime = true;   // advance the model by the steady clock before each request
    };

    explicit KD48PServer(KD48PModel& model);
    KD48PServer(KD48PModel& model, Options options);
    ~KD48PServer() override;

    // A fault on every request from now on (Fault::None ends it).
    void setFault(Fault fault, unsigned char exceptionCode = 4);
    // A fault on the next `times` requests of this function for this register (the
    // first register of a read), before any other fault.
    void failNext(unsigned char function, std::uint16_t address, Fault fault, unsigned char exceptionCode = 4,
                  int times = 1);

    // Requests with a good CRC for this slave (or broadcast), and those answered or done.
    std::uint64_t requestsReceived() const { return received; }
    std::uint64_t requestsServed() const { return served; }
    std::uint64_t faultsInjected() const { return injected; }

    // The CRC-16 of Modbus RTU, bit by bit (low byte first on the line).
    static std::uint16_t crc16(const unsigned char* bytes, std::size_t count);

private:
    struct Planned {
        Fault fault;
        unsigned char code;
    };
    struct Targeted {
        unsigned char function;
        std::uint16_t address;
        Planned planned;
        int times;
    };

    void starting() override;
    void arrived(const unsigned char* bytes, std::size_t count) override;
    Clock::time_point due() override;
    void tick() override;
    // Incomplete bytes are dropped after this much silence.
    Clock::duration quietGap() const;
    // The length of the request at the front of the buffer, 0 while unknown.
    static std::size_t frameLength(const std::vector<unsigned char>& bytes);
    void serve(const std::vector<unsigned char>& request, Clock::time_point arrival);
    Planned plan(unsigned char function, std::uint16_t address);
    std::vector<unsigned char> answer(const std::vector<unsigned char>& request);
    void show(const char* direction, const unsigned char* bytes, std::size_t count) const;

    KD48PModel& model;
    Options options;
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> served{0};
    std::atomic<std::uint64_t> injected{0};
    Clock::time_point lastAdvance;
    std::vector<unsigned char> pending; // bytes of a request not yet complete
    Clock::time_point arrival, last;    // of its first and its latest bytes

    std::mutex faultMutex;
    Planned standing{Fault::None, 0};
    std::vector<Targeted> targeted;
    std::mt19937 random;
};

} // namespace sim
