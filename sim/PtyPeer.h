#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <termios.h>
#include <thread>

namespace sim {

// A serial device on the master side of a pty, served by a thread of its own. The peer
// keeps a slave descriptor itself, so that programs may open and close the slave one
// after the other and the master never hangs up. The thread hands the program's bytes
// to arrived() and calls tick() after every wake-up; a derived class decides the
// device's answers and calls stop() in its destructor, before its state goes away.
class PtyPeer {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    // Creates the pty; false when the system refuses one.
    bool open();
    // Serves on a thread of its own until stop().
    bool start();
    void stop();

    // The slave relative to /dev (e.g. "pts/3"), its full path, the master descriptor.
    const std::string& slaveName() const { return name; }
    std::string slavePath() const { return "/dev/" + name; }
    int masterFd() const { return master; }

    void setTrace(bool on) { trace = on; }

protected:
    // `device` names the peer in the trace.
    PtyPeer(std::string device, bool trace);

    // Runs in start(), before the thread does.
    virtual void starting() {}
    // The bytes the program wrote, as they come.
    virtual void arrived(const unsigned char* bytes, std::size_t count) = 0;
    // When the thread should wake up without bytes (max(): not at all).
    virtual Clock::time_point due() { return Clock::time_point::max(); }
    // After every wake-up: bytes, the due time or wake().
    virtual void tick() {}

    // Has the thread ask due() again at once.
    void wake();
    // Waits until the deadline; true when stop() came first.
    bool stoppedBefore(Clock::time_point deadline);

    enum class WhenFull {
        Lose, // the rest is lost, as on a line that nobody reads
        Wait, // held until the program reads (or stop())
    };
    void send(const void* bytes, std::size_t count, WhenFull whenFull = WhenFull::Lose);

    // The speed the program set on the line, and the time one character takes at the
    // line's settings (zero at a speed the table does not hold).
    speed_t lineSpeed() const;
    std::chrono::nanoseconds charTime() const;

    // One line on stderr: the device, the direction, the bytes in hex and a note.
    void dump(const char* direction, const void* bytes, std::size_t count, const std::string& note = {}) const;

    std::atomic<bool> trace;

private:
    void run();
    void drainWake();

    std::string device;
    int master = -1;
    int slave = -1;
    int wakePipe[2] = {-1, -1};
    std::string name;
    std::thread thread;
    std::atomic<bool> stopping{false};
};

} // namespace sim
