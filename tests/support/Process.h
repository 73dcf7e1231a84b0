#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

// A program run as a child process, with its standard input from a file (or none) and
// its output streams captured in files, for end-to-end tests.
class Process {
public:
    Process(std::vector<std::string> argv, const std::string& workDir, const std::string& stdinFile = "");
    ~Process(); // kills a child that still runs

    bool started() const { return pid > 0; }
    pid_t id() const { return pid; }
    // Waits for the end; false when it did not end in time (the child is then killed).
    bool wait(std::chrono::milliseconds limit);
    // Waits until the standard output holds text; false on timeout or when the child ended.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit);
    void signal(int sig);

    int exitStatus() const { return status; } // -1 until ended; 128 + signal when killed
    std::string out() const;
    std::string err() const;

private:
    pid_t pid = -1;
    int status = -1;
    std::string outFile, errFile;
};
