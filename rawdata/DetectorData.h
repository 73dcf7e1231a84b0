#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// What a detector run holds, read from its event file (NeXus, the events of every tube)
// or from one of its matrix raw files (one tube: 1024 lines of 1024 counts, position by
// amplitude): the events per tube and position, and for an event file the time span.
class DetectorData {
public:
    enum class Kind { None, EventFile, RawFile };
    // By the file's first bytes; None for anything else or a file that cannot be read.
    static Kind kindOf(const std::string& path);

    bool loadEventFile(const std::string& path, std::string& cause);
    bool loadRawFile(const std::string& path, std::string& cause);
    // The lines of the summary command.
    std::string summary() const;
    // Matrix raw files as one NeXus file: an NXentry per file, named after it, whose
    // NXdata holds its counts [position][amplitude]. The file appears whole or not at all.
    static bool exportRawFiles(const std::vector<std::string>& files, const std::string& out, std::string& cause);

    using Key = std::pair<int, int>; // module, tube; a raw file's tube is unknown: -1, -1
    std::string path;
    Kind kind = Kind::None;
    std::uint64_t events = 0;
    std::uint64_t buffers = 0;
    std::map<Key, std::array<std::uint64_t, 1024>> positions;
    std::vector<std::uint32_t> matrix; // a raw file's counts, position by amplitude
    std::uint64_t firstNs = 0, lastNs = 0; // event times, ns since the epoch
    std::string startTime, endTime, variant;
};
