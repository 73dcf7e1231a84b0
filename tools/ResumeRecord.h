#pragma once

#include <cstddef>
#include <string>

// What a scan needs to go on after a crash, kept beside its data file and replaced
// whole (temporary file, fsync, rename) after every point. The data file holds exactly
// "bytes" bytes of this scan's rows when "done" points are recorded: anything after
// them was written by a point the record never took in.
struct ResumeRecord {
    std::string motor;
    long long from = 0;
    long long to = 0;
    long long step = 0;
    long time = 0;
    bool byMonitor = false;
    unsigned long monitor = 0;
    bool relative = false;
    // Where the motor stood when the scan began: the base of relative points and the
    // place it returns to.
    long long origin = 0;
    // The inner motor of a grid, empty for a scan of one motor.
    std::string inner;
    long long innerFrom = 0;
    long long innerTo = 0;
    long long innerStep = 0;
    long long innerOrigin = 0;
    std::size_t done = 0;
    std::string data;
    long long bytes = 0;
    int item = 0;

    static std::string fileFor(const std::string& dataFile) { return dataFile + ".resume"; }

    // False with the system's reason in error.
    bool write(const std::string& path, std::string& error) const;
    bool read(const std::string& path, std::string& error);
};
