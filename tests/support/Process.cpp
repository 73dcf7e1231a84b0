/*
 * Runs a child through sim::startProgram, with its output streams captured in per-process files
 * under /tmp that out() and err() read back. A status of -1 means the child has not been reaped
 * yet, and wait(), waitForOutput() and the destructor each reap it at most once. The destructor
 * kills a child that still runs.
 */
#include "tests/support/Process.h"

#include "sim/StartProgram.h"
#include "tests/support/TempDir.h"

#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
int counter = 0;
}

Process::Process(std::vector<std::string> argv, const std::string& workDir, const std::string& stdinFile)
{
    // The pid plus a counter keeps capture files apart across objects in one test program and
    // across test programs.
    const std::string base = "/tmp/kavel_proc_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    outFile = base + ".out";
    errFile = base + ".err";
    pid = sim::startProgram(argv, workDir, stdinFile, outFile, errFile);
}

Process::~Process()
{
    // A child that was never reaped is killed and waited for, so it leaves no zombie behind.
    if (pid > 0 && status < 0) {
        kill(pid, SIGKILL);
        int ignored = 0;
        waitpid(pid, &ignored, 0);
    }
    if (pid > 0) {
        unlink(outFile.c_str());
        unlink(errFile.c_str());
    }
}

bool Process::wait(std::chrono::milliseconds limit)
{
    if (pid <= 0)
        return false;
    if (status >= 0)
        return true;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        int raw = 0;
        const pid_t r = waitpid(pid, &raw, WNOHANG);
        if (r == pid) {
            // A normal exit keeps its code; death by a signal is stored as 128 + signal, e.g. 137
            // for SIGKILL.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return true;
        }
        if (std::chrono::steady_clock::now() > end) {
            // On timeout the child is killed and reaped, so status is set and the destructor does
            // nothing more to it.
            kill(pid, SIGKILL);
            waitpid(pid, &raw, 0);
            status = 128 + SIGKILL;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (out().find(text) != std::string::npos)
            return true;
        int raw = 0;
        // Reaps a child that ended, then looks at the output once more, since it may have been
        // written just before the exit.
        if (status < 0 && waitpid(pid, &raw, WNOHANG) == pid) {
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return out().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void Process::signal(int sig)
{
    if (pid > 0 && status < 0)
        kill(pid, sig);
}

std::string Process::out() const
{
    return readFile(outFile);
}
std::string Process::err() const
{
    return readFile(errFile);
}
