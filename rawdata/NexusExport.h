#pragma once

#include "rawdata/RawDataFile.h"

#include <string>
#include <vector>

// Raw data files as one NeXus file (HDF5), one NXentry per run of a file: its times, its sample
// with the set-up comments, its motors as NXpositioner (standing ones as single values),
// the monitor as NXmonitor, the other counters as NXdetector, and NXdata plots: counts
// against the scanned motor for a SINGLE file, counts against channel for each spectrum of
// a BULK snapshot. The file appears complete or not at all.
class NexusExport {
public:
    static bool write(const std::vector<const RawDataFile*>& files, const std::string& out, std::string& cause);

    // t as local time in ISO 8601 with the offset from UTC, "2026-06-09T14:00:00+02:00".
    static std::string isoTime(long t);
    // The entry a run becomes: the file's name without directory and ".dat", followed by
    // "_run" and its place when the file holds several runs.
    static std::string entryName(const RawDataFile& file);
};
