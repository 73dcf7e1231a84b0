// The soak run: the virtual instrument with every kind of line fault at a low rate, the
// scan tool scanning on its crate over and over, and at the same time the controller
// daemon moving motors and setting counters on its own simulated crates through its
// socket, for a fixed time. Counts operations, faults injected on the line, failures
// the programs reported, wrong results (a success that contradicts the state) and hangs
// (no answer within a generous deadline). Runs in a private mount namespace with a /dev
// of its own, since the scan tool's line is the fixed /dev/camac_serial.
#include "platform/Pause.h"
#include "sim/PrivateDevices.h"
#include "sim/StartProgram.h"
#include "tools/ProgramOptions.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Printed to standard output on --help and to the error stream when the arguments do not parse;
// the defaults it names are the ones Settings starts with.
const char* const USAGE = "usage: kavel_soak [--seconds N] [--seed N] [--faults RATE] [--bin DIR] [--help]\n"
                          "Runs kavel_sim with every line fault, the scan tool on its crate and kavel_control\n"
                          "--simulate driven through its socket, for N seconds (default 30), and prints one line:\n"
                          "operations, faults injected, failures reported, wrong results and hangs.\n"
                          "  --seconds N   how long new work is started (the last scan runs to its end)\n"
                          "  --seed N      seed of the faults and of the soak's choices (default 1)\n"
                          "  --faults R    share of the crate's replies spoiled (default 0.005)\n"
                          "  --bin DIR     where the programs are (default: beside this one)\n"
                          "Exit status: 0 when there was no wrong result and no hang, 1 otherwise, 2 for wrong\n"
                          "usage, 77 when no private mount namespace can be had (skipped).\n";

// Handed to kavel_sim as its line; main makes the private /dev before starting any program, so
// this path lives in the soak's own device folder.
const std::string LINK = "/dev/camac_serial";
constexpr auto REQUEST_LIMIT = 20s; // one daemon request
constexpr auto MOVE_LIMIT = 120s;   // one daemon move to its end
constexpr auto SCAN_LIMIT = 240s;   // one scan tool run of three points
// Used both as the time kavel_sim has to report ready and as the wait for a program after SIGTERM
// or SIGKILL.
constexpr auto PROGRAM_END_LIMIT = 30s;
// Allowed gap between a position and the one expected: with a target of 3000, a motor at 3002
// passes and one at 3003 is a wrong result.
constexpr long TOLERANCE = 2;           // pulses
constexpr auto START_LIMIT = 90s;       // the daemon looks for its analyser card first
// number() treats a reply carrying this value as a reported failure, never as a position to check.
constexpr long UNREADABLE = 4294967295; // a position that could not be read

// The scan tool's file: its texts and the positions it starts from.
const char* const DEFAULT_FILE = "Soller collimator 40' (virtual instrument)\nSlits 20 x 50 mm\nVanadium can 6 mm\n"
                                 "None\nSlits 10 x 40 mm\nDetector arm at 2theta 90 deg\n600\n4 motors\n"
                                 "MTilt 2500 1000 4150\nMShift 3000 200 7000\nMRotate 38000 23568 39051 -8.638889\n"
                                 "DArmRotate 3000 0 4289 40.740000\n0 2\n"
                                 "Monochromator Ge(311), take-off 2theta 40 deg\nWavelength 1.5 A\n";

// The daemon's instrument: the scan tool's crate layout as crate 1 and the Harwell motor's
// crate 2, both on one parallel card simulated in the daemon (so that it never shares the
// scan tool's serial line, and two crates take turns on one card).
const char* const CONTROL_CONFIG = "Section CAMAC\n"
                                   "\tPCAM crate1 0x300 1\n"
                                   "\tPCAM crate2 0x300 2\n"
                                   "EndSection CAMAC\n"
                                   "Section IODEV\n"
                                   "\tIRREG ireg1 crate1 13\n"
                                   "\tOPREG oreg1 crate1 14 1\n"
                                   "\tOPREG oreg2 crate2 14 0\n"
                                   "EndSection IODEV\n"
                                   "Section MOTOR\n"
                                   "\tSMTRCTRL smc1 crate1 4\n"
                                   "\tPMOTOR MTilt crate1 2 1 1 1000 4150 13 oreg1 ireg1 smc1 1 144 2445 0\n"
                                   "\tPMOTOR MShift crate1 2 2 3 200 7000 13 oreg1 ireg1 smc1 1 144 2445 0\n"
                                   "\tAPMOTOR MRotate crate1 2 3 5 23568 39051 16 oreg1 ireg1 smc1 2 228 1590 0 36445 "
                                   "-0.00555556\n"
                                   "\tCAPMOTOR DArmRotate crate1 2 4 6 0 4289 16 oreg1 ireg1 smc1 2 228 1590 0 7074 "
                                   "-0.01\n"
                                   "\tHWMOTOR SRotate crate2 6 28768 40768 oreg2 2\n"
                                   "EndSection MOTOR\n"
                                   "Section SCALER\n"
                                   "\tPSDCOUNTER PSD 1024 5 1000 O 1.6 4711 2048 20\n"
                                   "\tMONCOUNTER  Monitor crate1 8 5 7\n"
                                   "\tHWCOUNTER  Preset crate1 18 A0X|A1C\n"
                                   "\tRTCCOUNTER  Timer crate1 19 4096\n"
                                   "EndSection SCALER\n";
// The order matters: run() fills limits in this order and index() returns the position here, so
// limits[index(motor)] belongs to that motor.
const char* const MOTORS[] = {"MTilt", "MShift", "MRotate", "SRotate", "DArmRotate"};

// Starts with the defaults the usage text names; parse() overwrites what the arguments give.
struct Settings {
    long seconds = 30;
    std::uint32_t seed = 1;
    double faults = 0.005;
    // Empty until parse() sees --bin; main then fills it with the folder of the running
    // executable.
    std::string bin;
};

// Shared by the scan thread and the control thread; the counts are atomic, and the mutex only
// keeps each note's text on a line of its own.
class Tally {
public:
    // Counts silently: only problems are written out.
    void operation() { ++operations; }
    void failure(const std::string& what) { note(failures, "failure reported", what); }
    void wrong(const std::string& what) { note(wrongs, "WRONG RESULT", what); }
    void hang(const std::string& what) { note(hangs, "HANG", what); }

    // Public so main can read them for the summary after both threads are done.
    std::atomic<std::uint64_t> operations{0}, failures{0}, wrongs{0}, hangs{0};

private:
    // The count goes up before the lock is taken, so a thread waiting to print does not hold back
    // the count.
    void note(std::atomic<std::uint64_t>& count, const char* kind, const std::string& what)
    {
        ++count;
        std::lock_guard<std::mutex> lock(mutex);
        std::cerr << "kavel_soak: " << kind << ": " << what << std::endl;
    }
    std::mutex mutex;
};

// Reads errno as it stands, so it must be called straight after the call that failed, before
// anything else can change it.
std::string failure(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// A program started with its input from a file and its output streams into files (or,
// for the error stream, into a pipe the caller reads).
class Child {
public:
    // The pid comes from sim::startProgram; when errFd is given, the error stream goes to that
    // descriptor instead of the err file. A pid of zero or less makes running() false, so wait()
    // then returns true at once and exitStatus() stays -1.
    Child(const std::vector<std::string>& argv, const std::string& dir, const std::string& in, const std::string& out,
          const std::string& err, int errFd = -1)
        : pid(sim::startProgram(argv, dir, in, out, err, errFd))
    {
    }
    // Kills and reaps a child still running, so that an early return or a reset() in main leaves
    // no program behind.
    ~Child()
    {
        if (running()) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Stays true until wait() has reaped the child and stored its status.
    bool running() const { return pid > 0 && status < 0; }
    // False when it did not end in time; it then still runs.
    bool wait(Clock::duration limit)
    {
        // The deadline is fixed once, so the limit bounds the whole wait, not each poll.
        const auto end = Clock::now() + limit;
        while (running()) {
            int raw = 0;
            const pid_t done = waitpid(pid, &raw, WNOHANG);
            // A normal end stores the exit code; a death by signal stores 128 plus its number, so
            // SIGKILL (9) gives 137. If waitpid returns anything but the pid, the loop sleeps 20
            // ms and tries again until the deadline.
            if (done == pid)
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            else if (Clock::now() > end)
                return false;
            else
                platform::Pause::sleep(20ms);
        }
        // Also reached at once when the child had already been reaped.
        return true;
    }
    // A reaped pid is never signalled, since the system may have given that number to another
    // process.
    void signal(int sig)
    {
        if (running())
            kill(pid, sig);
    }
    // -1 while the child runs or when it never started.
    int exitStatus() const { return status; }

private:
    pid_t pid = -1;
    int status = -1;
};

// A file that cannot be opened gives empty text, which callers read as "not there yet" or "nothing
// to report".
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces any earlier content; a failed open goes unnoticed.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// Blank lines are dropped; a last line without a newline is still kept.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            result.push_back(line);
    return result;
}

// Rereads the whole file every 50 ms. wait(0s) reaps a child that has just ended, so a program
// that dies before writing the text makes this return false at once instead of after the limit.
bool waitForText(const std::string& path, const std::string& text, Child& child, Clock::duration limit)
{
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (readFile(path).find(text) != std::string::npos)
            return true;
        if (!child.running() || child.wait(0s))
            return false;
        platform::Pause::sleep(50ms);
    }
    return false;
}

// Counts the faults from the virtual instrument's trace of its serial crate: a served
// command whose reply did not come before the next one was lost or held back; a reply
// that is not exactly one clean frame (after a reply held back before it) had noise, a
// doubled frame, a wrong check byte or the error bit. A lost reply followed by a doubled
// one of the same command reads like a late one: rare at a low rate.
class TraceFaults {
public:
    // Lines look like "serial crate 1 rx: 01 …" with hexadecimal bytes; the word before the colon
    // is the direction. Lines for any other crate are ignored.
    void line(const std::string& text)
    {
        const std::string prefix = "serial crate 1 ";
        if (text.rfind(prefix, 0) != 0)
            return;
        const auto colon = text.find(':');
        const std::string direction = text.substr(prefix.size(), colon - prefix.size());
        std::vector<unsigned char> bytes;
        std::istringstream hex(text.substr(colon + 1));
        unsigned value = 0;
        while (hex >> std::hex >> value)
            bytes.push_back(static_cast<unsigned char>(value));
        // A second command with no reply between them means the earlier reply did not come:
        // missing() counts it and keeps that frame as held, because its reply may still arrive in
        // front of the next one.
        if (direction == "rx" && bytes.size() == 16 && bytes[0] == 1) {
            if (awaiting)
                missing();
            frame = bytes;
            awaiting = true;
            ++served;
        } else if (direction == "tx" && awaiting) {
            awaiting = false;
            std::size_t at = 0;
            // A late reply shows up glued before the current one: at least 32 bytes whose first
            // four match the held command and which are a clean reply to it. Then the first 16
            // bytes are skipped, e.g. 32 bytes give at = 16 and the last 16 are judged.
            if (!held.empty() && bytes.size() >= 32 && std::equal(held.begin(), held.begin() + 4, bytes.begin()) &&
                cleanReply(held, bytes.data()))
                at = 16;
            // A held frame gets only this one chance to be seen as late.
            held.clear();
            // What is left must be exactly 16 bytes that open with the command's first four and
            // form a clean reply; a doubled 32-byte reply with nothing held fails the length test
            // and counts once.
            if (bytes.size() - at != 16 || !std::equal(frame.begin(), frame.begin() + 4, bytes.begin() + at) ||
                !cleanReply(frame, bytes.data() + at))
                ++faults;
        }
    }
    // Called once the trace has ended, so a last command left unanswered still counts as lost.
    void finish()
    {
        if (awaiting)
            missing();
    }

    // served is compared in main with the command count kavel_sim prints when it stops.
    std::uint64_t served = 0, faults = 0;

private:
    // Counts the lost reply and clears awaiting, so the next tx line is not taken as this
    // command's reply.
    void missing()
    {
        ++faults;
        held = frame;
        awaiting = false;
    }
    // The reply written over the command frame: lead byte, status, data for reads, and
    // a check byte; the error bit counts as a fault.
    static bool cleanReply(const std::vector<unsigned char>& command, const unsigned char* reply)
    {
        const unsigned f = command[2] & 0x1F;
        const bool write = f >= 16 && f <= 23;
        const int offset = write ? 10 : 6;
        const int length = !write && f < 8 ? 7 : 3;
        const unsigned char* r = reply + offset;
        unsigned char check = 0x40;
        for (int i = 0; i < length - 1; ++i)
            check ^= r[i];
        return r[0] == 0 && (r[1] & 0x01) == 0 && r[length - 1] == check;
    }

    std::vector<unsigned char> frame, held;
    bool awaiting = false;
};

// One request to the daemon; false when no reply came within the limit.
bool request(const std::string& socketPath, const std::string& text, std::string& reply)
{
    // One deadline covers both the connection attempts and the exchange.
    const auto end = Clock::now() + REQUEST_LIMIT;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address keeps the last byte of sun_path zero, so a long path is cut but stays
    // terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    // Connection is retried every 50 ms while the daemon is not yet listening; once connected, the
    // function returns from inside the loop and never reconnects.
    for (;;) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return false;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            if (Clock::now() > end)
                return false;
            platform::Pause::sleep(50ms);
            continue;
        }
        const std::string line = text + "\n";
        std::size_t sent = 0;
        reply.clear();
        bool answered = false;
        while (Clock::now() < end) {
            // POLLOUT is asked for only while part of the line is unsent, so a fully sent request
            // does not make poll return at once over and over.
            pollfd p{fd, static_cast<short>(POLLIN | (sent < line.size() ? POLLOUT : 0)), 0};
            // A timeout or an interrupted poll just goes round again, and the loop condition
            // checks the deadline.
            if (poll(&p, 1, 100) <= 0)
                continue;
            if ((p.revents & POLLOUT) && sent < line.size()) {
                // MSG_NOSIGNAL makes a closed peer give an error here instead of raising SIGPIPE.
                const ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
                if (n > 0)
                    sent += static_cast<std::size_t>(n);
            }
            // Reading goes on until the daemon closes the connection or an error comes; only then
            // is the reply judged. A full reply whose connection stays open past the deadline
            // gives false.
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                char block[4096];
                const ssize_t n = read(fd, block, sizeof block);
                if (n > 0) {
                    reply.append(block, static_cast<std::size_t>(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    // Answered only when at least one newline came before the close.
                    answered = reply.find('\n') != std::string::npos;
                    break;
                }
            }
        }
        close(fd);
        // One trailing newline is dropped, so callers compare against text such as "1 1 1".
        if (!reply.empty() && reply.back() == '\n')
            reply.pop_back();
        return answered;
    }
}

// Drives the daemon: moves followed to their end (some stopped on the way), limits and
// counter presets set and read back.
class ControlDriver {
public:
    // Gets the same seed as the scan driver, which mixes in a constant so the two do not make the
    // same choices.
    ControlDriver(const std::string& socketPath, Tally& tally, std::uint32_t seed)
        : socketPath(socketPath), tally(tally), random(seed)
    {
    }

    // False when the daemon does not answer at all.
    bool ask(const std::string& text, std::string& reply)
    {
        // Any request with no reply is a hang and sets gone, which ends run() and every move in
        // progress.
        if (!request(socketPath, text, reply)) {
            tally.hang("no reply to \"" + text + "\" within " + std::to_string(REQUEST_LIMIT.count()) + " s");
            gone = true;
            return false;
        }
        tally.operation();
        return true;
    }

    // A reply "1 1 " with one number after it; false (and a note) otherwise.
    bool number(const std::string& text, long& value)
    {
        std::string reply;
        if (!ask(text, reply))
            return false;
        std::istringstream in(reply);
        int understood = 0, found = 0;
        if (!(in >> understood >> found >> value) || understood != 1 || found != 1) {
            tally.failure("\"" + text + "\" answered \"" + reply + "\"");
            return false;
        }
        if (value == UNREADABLE) {
            tally.failure("\"" + text + "\" answered \"" + reply + "\": unreadable");
            return false;
        }
        return true;
    }

    // Reads each motor's low and high limit from the daemon first; if any read fails, no work is
    // done. The random pick then gives moves for 0 to 5, presets for 6 and 7, the arm check for 8
    // and the idle check for 9, with 50 ms between them. Returns false when the daemon stopped
    // answering.
    bool run(Clock::time_point end)
    {
        for (const char* motor : MOTORS) {
            long low = 0, high = 0;
            if (!number(std::string("mgllp ") + motor, low) || !number(std::string("mghlp ") + motor, high))
                return false;
            limits.push_back({low, high});
        }
        while (Clock::now() < end && !gone) {
            const int what = std::uniform_int_distribution<int>(0, 9)(random);
            if (what < 6)
                move(MOTORS[std::uniform_int_distribution<std::size_t>(0, std::size(MOTORS) - 1)(random)]);
            else if (what < 8)
                presets();
            else if (what < 9)
                expect("mea DArmRotate", "1 1 1"); // the arm lifted once, while nothing moves
            else
                expect("mias", "1 1");
            platform::Pause::sleep(50ms);
        }
        return !gone;
    }

private:
    struct Limits {
        long low, high;
    };

    // The reply must equal the wanted text exactly; any other answer is a wrong result, not a
    // failure.
    void expect(const std::string& text, const std::string& wanted)
    {
        std::string reply;
        if (!ask(text, reply))
            gone = true;
        else if (reply != wanted)
            tally.wrong("\"" + text + "\" answered \"" + reply + "\", expected \"" + wanted + "\"");
    }

    // Falls back to 0 for a name not in MOTORS; move() is only called with names taken from
    // MOTORS.
    std::size_t index(const std::string& motor) const
    {
        for (std::size_t i = 0; i < std::size(MOTORS); ++i)
            if (motor == MOTORS[i])
                return i;
        return 0;
    }

    // Picks a step of 20 to 1500 pulses either way and keeps the target 100 pulses inside the
    // limits: with limits 1000 to 4150 and the motor at 4000, a step of 300 up gives 4300, clamped
    // to 4050. It then polls "mias" ("1 0" moving, "1 1" idle) every 150 ms, checking the position
    // stays within limits, and finally checks where the motor ended.
    void move(const std::string& motor)
    {
        const Limits l = limits[index(motor)];
        long from = 0;
        if (!number("mpp " + motor, from))
            return;
        if (from < l.low || from > l.high)
            tally.wrong(motor + " stands at " + std::to_string(from) + ", outside its limits");
        const long step = std::uniform_int_distribution<long>(20, 1500)(random);
        long target = std::uniform_int_distribution<int>(0, 1)(random) ? from + step : from - step;
        target = std::clamp(target, l.low + 100, l.high - 100);
        if (target == from) // already there: a move the motor may refuse
            return;
        std::string reply;
        if (!ask("mmp " + motor + " " + std::to_string(target), reply)) {
            gone = true;
            return;
        }
        if (reply != "1 1 1") {
            tally.failure("\"mmp " + motor + " " + std::to_string(target) + "\" answered \"" + reply + "\"");
            return;
        }
        // One move in four is stopped part way, 100 to 1500 ms after the move was accepted.
        const bool stopOnTheWay = std::uniform_int_distribution<int>(0, 3)(random) == 0;
        const auto stopAt =
            Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 1500)(random));
        const auto limit = Clock::now() + MOVE_LIMIT;
        bool stopped = false;
        for (;;) {
            if (!ask("mias", reply)) {
                gone = true;
                return;
            }
            if (reply == "1 1")
                break;
            if (reply != "1 0") {
                tally.wrong("\"mias\" answered \"" + reply + "\"");
                return;
            }
            long now = 0;
            if (number("mpp " + motor, now) && (now < l.low || now > l.high))
                tally.wrong(motor + " passes " + std::to_string(now) + " while moving, outside its limits");
            // On a hang the motor is stopped and the move is abandoned without checking its end
            // position.
            if (Clock::now() > limit) {
                tally.hang("the move of " + motor + " to " + std::to_string(target) + " did not end in " +
                           std::to_string(MOVE_LIMIT.count()) + " s");
                expect("stop", "1");
                return;
            }
            if (stopOnTheWay && !stopped && Clock::now() > stopAt) {
                expect("stop", "1");
                expect("mias", "1 1"); // the stop request waits for the motor
                stopped = true;
            }
            platform::Pause::sleep(150ms);
        }
        long at = 0;
        if (!number("mpp " + motor, at))
            return;
        // A move left to run must end within TOLERANCE of its target: a target of 3000 with the
        // motor at 3003 is wrong.
        if (!stopped && std::abs(at - target) > TOLERANCE)
            tally.wrong("the move of " + motor + " from " + std::to_string(from) + " to " + std::to_string(target) +
                        " ended, and it stands at " + std::to_string(at));
        // A stopped move may end anywhere between its start and its target, widened by TOLERANCE:
        // from 2000 towards 2500, 1997 passes and 1996 does not.
        if (stopped && (at < std::min(from, target) - TOLERANCE || at > std::max(from, target) + TOLERANCE))
            tally.wrong("the move of " + motor + " from " + std::to_string(from) + " to " + std::to_string(target) +
                        " was stopped, and it stands at " + std::to_string(at));
    }

    // A preset set and read back: the read must give the last value the daemon took.
    void presets()
    {
        // Indexes names and largest alike; the PSD (3) takes two values, each drawn up to its
        // limit.
        const int which = std::uniform_int_distribution<int>(0, 3)(random);
        const char* names[] = {"Monitor", "Preset", "Timer", "PSD"};
        const long largest[] = {999999, 999999, 65535, 99999};
        std::string values = std::to_string(std::uniform_int_distribution<long>(1, largest[which])(random));
        if (which == 3)
            values += " " + std::to_string(std::uniform_int_distribution<long>(1, largest[which])(random));
        const std::string set = std::string("csp ") + names[which] + " " + values;
        std::string reply;
        if (!ask(set, reply))
            return;
        // The PSD's replies carry a trailing space, so both the success and the refusal text
        // differ for it.
        const std::string done = which == 3 ? "1 1 " : "1 1";
        // Only an accepted value replaces the known one; after "1 0" the earlier accepted value is
        // still what the read must give.
        if (reply == done)
            known[which] = values;
        else if (reply == (which == 3 ? "1 0 " : "1 0"))
            tally.failure("\"" + set + "\" answered \"" + reply + "\"");
        else
            tally.wrong("\"" + set + "\" answered \"" + reply + "\"");
        const std::string get = std::string("cgp ") + names[which];
        // No read-back check until some value for this counter has been accepted. After "csp Timer
        // 500" is accepted, "cgp Timer" must answer "1 1 500"; for the PSD both values follow, as
        // in "1 1 12 34".
        if (!ask(get, reply) || known[which].empty())
            return;
        if (reply != "1 1 " + known[which])
            tally.wrong("\"" + get + "\" answered \"" + reply + "\", expected \"1 1 " + known[which] + "\"");
    }

    std::string socketPath;
    Tally& tally;
    std::mt19937 random;
    std::vector<Limits> limits;
    // Kept in the same order as names in presets(); empty until a set is accepted.
    std::string known[4];
    // Once set, run() ends and stays ended.
    bool gone = false;
};

// Scans of MTilt, three points of one second each, one scan tool run after the other.
class ScanDriver {
public:
    // The seed is mixed with a constant so the scan's choices differ from the control driver's
    // under the same --seed.
    ScanDriver(const std::string& bin, const std::string& dir, Tally& tally, std::uint32_t seed)
        : bin(bin), dir(dir), tally(tally), random(seed ^ 0x5CA17u)
    {
    }

    // Scans are numbered from 1; one started just before the end runs to its finish, and a hang
    // stops all further scans.
    void run(Clock::time_point end)
    {
        for (int k = 1; Clock::now() < end; ++k)
            if (!scan(k))
                return;
    }

private:
    bool scan(int k)
    {
        // The first point is a multiple of 10 from 1100 to 3900, so the three points first,
        // first+10 and first+20 stay inside MTilt's limits of 1000 to 4150.
        const long first = std::uniform_int_distribution<long>(110, 390)(random) * 10;
        const std::string name = "scan" + std::to_string(k);
        writeFile(dir + "/dialogue", "1\n" + std::to_string(first) + " " + std::to_string(first) + " " +
                                         std::to_string(first + 20) + " 10 1\n6\n");
        Child tool({bin + "/kavel_monochromator_scan", name}, dir, dir + "/dialogue", dir + "/scan.out",
                   dir + "/scan.err");
        // The hung tool is killed and reaped; its data file is left in place.
        if (!tool.wait(SCAN_LIMIT)) {
            tally.hang(name + ": the scan tool did not end in " + std::to_string(SCAN_LIMIT.count()) + " s");
            tool.signal(SIGKILL);
            tool.wait(PROGRAM_END_LIMIT);
            return false;
        }
        // Every non-empty line the tool writes to its error stream counts as one reported failure.
        for (const auto& line : lines(readFile(dir + "/scan.err")))
            tally.failure(name + ": " + line);
        // Status 0 is the tool claiming every point was measured; 1 is taken as an end with some
        // points failed, and any other status is reported.
        const bool claimsAll = tool.exitStatus() == 0;
        if (tool.exitStatus() != 0 && tool.exitStatus() != 1)
            tally.failure(name + ": the scan tool ended with status " + std::to_string(tool.exitStatus()));
        std::size_t rows = 0;
        std::ifstream data(dir + "/" + name + "_1.dat");
        std::string line;
        while (std::getline(data, line)) {
            // Blank lines, lines starting with '#' and any line holding '[' are not data rows.
            if (line.empty() || line[0] == '#' || line.find('[') != std::string::npos)
                continue;
            std::istringstream fields(line);
            long counts = 0, time = 0, tilt = 0, shift = 0, rotate = 0;
            // A row must begin with five integers: counts, counting time and the three positions.
            if (!(fields >> counts >> time >> tilt >> shift >> rotate)) {
                tally.wrong(name + ": a row that is not a row: " + line);
                continue;
            }
            // Row n (from 0) was planned at first + 10n: with first 2500 the rows should stand at
            // 2500, 2510 and 2520.
            const long planned = first + 10 * static_cast<long>(rows);
            ++rows;
            tally.operation();
            const std::string where = name + " point " + std::to_string(rows) + " (" + line + "): ";
            // The code takes -2 as the marker of a failed count or time and -1 as that of a
            // position not read.
            if (counts < 0 && counts != -2)
                tally.wrong(where + "counts are neither a count nor the failure marker");
            if (time != 1 && time != -2)
                tally.wrong(where + "counting time is neither the one asked for nor the failure marker");
            // The limits are the MTilt, MShift and MRotate ranges written in DEFAULT_FILE.
            for (const auto& [value, low, high] :
                 {std::tuple{tilt, 1000L, 4150L}, std::tuple{shift, 200L, 7000L}, std::tuple{rotate, 23568L, 39051L}})
                if (value != -1 && (value < low || value > high))
                    tally.wrong(where + "a position outside its motor's limits");
            // A position off its planned point is only wrong when the tool claims every point was
            // measured.
            if (tilt != -1 && std::abs(tilt - planned) > TOLERANCE && claimsAll)
                tally.wrong(where + "MTilt is not at the point " + std::to_string(planned));
            if (claimsAll && (counts == -2 || tilt == -1))
                tally.wrong(where + "a failed point, but the tool says every point was measured");
            if (counts == -2)
                tally.failure(where + "counting failed");
        }
        if (claimsAll && rows != 3)
            tally.wrong(name + ": " + std::to_string(rows) + " rows, but the tool says every point was measured");
        // A checked data file is removed; a scan that hung never gets here, so its file stays.
        std::filesystem::remove(dir + "/" + name + "_1.dat");
        return true;
    }

    std::string bin, dir;
    Tally& tally;
    std::mt19937 random;
};

// Every option but --help takes the next argument as its value; an option at the end without one,
// an unknown option or a value out of range makes the whole parse fail. --help prints the usage
// and exits with 0 wherever it appears.
bool parse(int argc, char** argv, Settings& s)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            std::cout << USAGE;
            std::exit(0);
        }
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        long seed = 0;
        if (arg == "--seconds") {
            // 7 * 24 * 3600 caps a run at one week of seconds.
            if (!parseInteger(value, 1, 7 * 24 * 3600, s.seconds))
                return false;
        } else if (arg == "--seed") {
            // The range is that of std::uint32_t, read through a long, so the cast below keeps the
            // value.
            if (!parseInteger(value, 0, 4294967295L, seed))
                return false;
            s.seed = static_cast<std::uint32_t>(seed);
        } else if (arg == "--faults") {
            // The negated test also rejects a value that is not a number, since every comparison
            // with NaN is false.
            if (!parseNumber(value, s.faults) || !(s.faults >= 0 && s.faults <= 1))
                return false;
        } else if (arg == "--bin") {
            s.bin = value;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    if (!parse(argc, argv, settings)) {
        std::cerr << USAGE;
        return 2;
    }
    // Without --bin, the programs are looked for beside the running executable.
    if (settings.bin.empty())
        settings.bin = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    // All three programs must be executable before anything is started.
    for (const char* program : {"kavel_sim", "kavel_monochromator_scan", "kavel_control"})
        if (access((settings.bin + "/" + program).c_str(), X_OK) != 0) {
            std::cerr << "ERROR (kavel_soak): no program " << settings.bin << "/" << program << std::endl;
            return 1;
        }
    // An empty text means the private namespace and /dev are in place; otherwise it holds the
    // reason, and 77 marks the run as skipped.
    const std::string why = sim::privateDevices();
    if (!why.empty()) {
        std::cout << "kavel_soak: skipped: needs a private mount namespace with its own /dev (" << why << ")"
                  << std::endl;
        return 77;
    }
    // With SIGPIPE ignored, a write to a closed socket or pipe gives an error instead of ending
    // the soak.
    std::signal(SIGPIPE, SIG_IGN);
    char folder[] = "/tmp/kavel_soak_XXXXXX";
    // mkdtemp replaces the trailing X characters in folder itself, so dir holds the real name.
    if (!mkdtemp(folder)) {
        std::cerr << "ERROR (kavel_soak): " << failure("mkdtemp") << std::endl;
        return 1;
    }
    const std::string dir = folder;
    writeFile(dir + "/default", DEFAULT_FILE);
    writeFile(dir + "/kavel.cfg", CONTROL_CONFIG);
    // Kept in the temporary folder, which is removed on success along with the rest.
    const std::string socketPath = dir + "/control.sock";
    Tally tally;

    // The instrument's trace comes through a pipe and is counted as it comes.
    int trace[2];
    // O_CLOEXEC keeps the pipe out of programs started later. The reader sees the end of the pipe
    // only once every write end is closed, which is why the soak closes its own copy right after
    // starting kavel_sim.
    if (pipe2(trace, O_CLOEXEC) != 0) {
        std::cerr << "ERROR (kavel_soak): " << failure("pipe") << std::endl;
        return 1;
    }
    // Default stream formatting, so 0.005 is passed as "0.005".
    std::ostringstream rate;
    rate << settings.faults;
    auto sim = std::make_unique<Child>(std::vector<std::string>{settings.bin + "/kavel_sim", "--camac-link", LINK,
                                                                "--faults", rate.str(), "--fault-kinds",
                                                                "noise,check,lost,error,late,duplicate", "--seed",
                                                                std::to_string(settings.seed), "--trace"},
                                       dir, "", dir + "/sim.out", "", trace[1]);
    close(trace[1]);
    TraceFaults faults;
    std::vector<std::string> simErrors;
    // Splits the pipe's data into lines, keeping a partial line in pending until its newline
    // comes. Trace lines go to faults and everything else to simErrors; both are touched only by
    // this thread until main joins it.
    std::thread reader([&] {
        std::string pending;
        char block[65536];
        for (;;) {
            const ssize_t n = read(trace[0], block, sizeof block);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            pending.append(block, static_cast<std::size_t>(n));
            std::size_t start = 0, end = 0;
            while ((end = pending.find('\n', start)) != std::string::npos) {
                const std::string line = pending.substr(start, end - start);
                if (line.rfind("serial crate ", 0) == 0)
                    faults.line(line);
                else
                    simErrors.push_back(line);
                start = end + 1;
            }
            pending.erase(0, start);
        }
        // The pipe closes when kavel_sim ends, so a command left unanswered at that point is
        // counted lost.
        faults.finish();
        close(trace[0]);
    });
    int status = 1;
    // On failure the reset kills kavel_sim, which closes the pipe so the reader can end; the join
    // is needed because a joinable std::thread may not be destroyed.
    if (!waitForText(dir + "/sim.out", "kavel_sim ready\n", *sim, PROGRAM_END_LIMIT)) {
        std::cerr << "ERROR (kavel_soak): kavel_sim did not start" << std::endl;
        sim.reset();
        reader.join();
        return 1;
    }
    // The daemon starts only after the virtual instrument is ready.
    auto control = std::make_unique<Child>(std::vector<std::string>{settings.bin + "/kavel_control", dir + "/kavel.cfg",
                                                                    "--socket", socketPath, "--simulate"},
                                           dir, "", dir + "/control.out", dir + "/control.err");
    // START_LIMIT is the longest wait, as the daemon looks for its analyser card first.
    if (!waitForText(dir + "/control.out", "kavel_control ready on " + socketPath + "\n", *control, START_LIMIT)) {
        std::cerr << "ERROR (kavel_soak): kavel_control did not start: " << readFile(dir + "/control.err") << std::endl;
        control.reset();
        sim->signal(SIGTERM);
        sim->wait(PROGRAM_END_LIMIT);
        sim.reset();
        reader.join();
        return 1;
    }

    // One end time shared by both drivers, so scans and daemon work stop starting new work
    // together.
    const auto end = Clock::now() + std::chrono::seconds(settings.seconds);
    ScanDriver scans(settings.bin, dir, tally, settings.seed);
    // The scans run on their own thread while this thread drives the daemon; both write into the
    // same tally.
    std::thread scanning([&] { scans.run(end); });
    ControlDriver driver(socketPath, tally, settings.seed);
    driver.run(end);
    // May wait up to SCAN_LIMIT past the end, as the last scan runs to its finish.
    scanning.join();

    control->signal(SIGTERM);
    if (!control->wait(PROGRAM_END_LIMIT))
        tally.hang("kavel_control did not end on SIGTERM");
    else if (control->exitStatus() != 0)
        tally.failure("kavel_control ended with status " + std::to_string(control->exitStatus()));
    // The daemon's account of refused requests (counted here from their replies) and of
    // moves that went as asked is no failure report.
    const std::regex account(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ kavel_control: )"
                             R"((refused |move of .* (started|ended|stopped) at ))");
    for (const auto& line : lines(readFile(dir + "/control.err")))
        if (!std::regex_search(line, account))
            tally.failure("kavel_control: " + line);
    // kavel_sim is stopped last; its end closes the trace pipe and lets the reader finish.
    sim->signal(SIGTERM);
    if (!sim->wait(PROGRAM_END_LIMIT))
        tally.hang("kavel_sim did not end on SIGTERM");
    // Resetting kills and reaps a program that did not end on SIGTERM.
    control.reset();
    sim.reset();
    // Only after the join are faults and simErrors safe to read here.
    reader.join();
    for (const auto& line : simErrors)
        std::cerr << "kavel_soak: kavel_sim said: " << line << std::endl;
    const std::string simOut = readFile(dir + "/sim.out");
    // The count follows the 24 characters of "kavel_sim stopped after "; a mismatch with the trace
    // is printed but counted nowhere.
    const auto stopped = simOut.find("kavel_sim stopped after ");
    if (stopped == std::string::npos || std::stoull(simOut.substr(stopped + 24)) != faults.served)
        std::cerr << "kavel_soak: the trace holds " << faults.served << " commands, kavel_sim counted otherwise"
                  << std::endl;

    std::cout << "kavel_soak: " << settings.seconds << " s, seed " << settings.seed << ", fault rate "
              << settings.faults << ": " << tally.operations << " operations, " << faults.faults
              << " faults injected in " << faults.served << " crate commands, " << tally.failures
              << " failures reported, " << tally.wrongs << " wrong results, " << tally.hangs << " hangs" << std::endl;
    // Reported failures alone never fail the run; only wrong results and hangs do.
    status = tally.wrongs == 0 && tally.hangs == 0 ? 0 : 1;
    // On success the folder and everything in it are removed; otherwise it is kept and named for a
    // look at the programs' files.
    if (status == 0)
        std::filesystem::remove_all(dir);
    else
        std::cout << "kavel_soak: the programs' files are kept in " << dir << std::endl;
    return status;
}
