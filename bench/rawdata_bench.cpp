// BULK snapshots of two 2048-channel counters, written and read through the raw data
// model, beside a plain write (buffered, and flushed at every line end as the format
// requires) and a plain read of the same text, line by line and in one piece.
#include "bench/BenchResult.h"
#include "rawdata/KAVELRawData.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <string>
#include <vector>

namespace {

constexpr int CHANNELS = 2048;
constexpr int SNAPSHOTS = 20;
constexpr int ROUNDS = 25;

// Two counters, "Left" and "Right", of CHANNELS channels each, with a time of 600 s and start and
// end times 600 s apart. Counts are (i * 7919 + first letter) % 100000: for "Left" ('L' is 76),
// channel 1 holds 7919 + 76 = 7995.
KAVELRawData snapshotModel()
{
    KAVELRawData model;
    model.comments = {"benchmark", "60 min", "20 x 40 mm", "V can", "none", "10 mm", "2theta 45 deg"};
    const double angle = 45.5;
    model.addMotor("STable", 1200, true, &angle);
    model.addMotor("MRotate", 38245, false, nullptr);
    model.addMotor("DArmRotate", 3000, false, &angle);
    std::vector<std::string> captions;
    for (int i = 0; i < CHANNELS; ++i)
        captions.push_back(std::to_string(i));
    // captions holds CHANNELS + 1 entries: one per channel, then the time column.
    captions.push_back("Time-sec");
    const std::vector<double> time{600};
    for (const char* name : {"Left", "Right"}) {
        model.addCounterHead(name, CHANNELS, 1, captions);
        std::vector<long> counts;
        for (long i = 0; i < CHANNELS; ++i)
            counts.push_back((i * 7919 + name[0]) % 100000);
        model.addCounts(name, counts, &time);
    }
    model.start_times.push_back(1765800000);
    model.end_times.push_back(1765800600);
    return model;
}

// getline drops each line's newline, so it is put back. Joined, the lines then match the file byte
// for byte whenever the file ends in a newline.
std::vector<std::string> linesOf(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line + '\n');
    return lines;
}

std::string fileName(const char* stem, int k)
{
    return stem + std::to_string(k) + ".dat";
}

// best starts huge so that the first measured time always replaces it; snapshot receives the
// snapshot index k for its file names.
struct Method {
    const char* name;
    std::function<void(int)> snapshot;
    double best = 1e300;
};

} // namespace

int main()
{
    // Freed heap pages stay mapped. Otherwise every model read (about 200 kB) goes back to the
    // kernel when it dies and is faulted in again by the next one: a cost of the machine's
    // page faults, which can outweigh the parse many times, not of the reader.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    // Blocks below 64 MiB are also taken from the heap instead of separate mappings, so freeing
    // them unmaps nothing either.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);

    namespace fs = std::filesystem;
    const fs::path home = fs::current_path();
    std::string dir = (fs::temp_directory_path() / "kavel_rawdata_bench_XXXXXX").string();
    // mkdtemp fills in the XXXXXX in dir's own buffer, so dir names the created directory
    // afterwards. On failure the program returns 1 before changing directory.
    if (mkdtemp(dir.data()) == nullptr)
        return 1;
    // From here every file name is relative, so all snapshot files land in the temporary
    // directory.
    fs::current_path(dir);

    KAVELRawData writer = snapshotModel();
    writer.WriteNewSample("w", false, 1);
    const std::string sample = "w_1_1_1.dat";
    const std::vector<std::string> lines = linesOf(sample);
    std::string text;
    for (const auto& line : lines)
        text += line;

    long checksum = 0;
    // The ratios printed below use fixed indices: 0 writer, 1 plain buffered, 2 plain flushed, 3
    // reader, 4 plain line read, 5 one-piece read. Reordering this list changes what they compare.
    std::vector<Method> methods = {
        {"writer", [&](int) { writer.WriteNewSnapshot(false); }},
        {"plain write, buffered",
         [&](int k) {
             std::ofstream out(fileName("b", k));
             out.write(text.data(), static_cast<std::streamsize>(text.size()));
         }},
        {"plain write, flushed",
         [&](int k) {
             std::ofstream out(fileName("f", k));
             for (const auto& line : lines) {
                 out.write(line.data(), static_cast<std::streamsize>(line.size()));
                 // The flush after every line makes this the reference for the writer's goal
                 // ratio.
                 out.flush();
             }
         }},
        {"reader",
         [&](int) {
             KAVELRawData model;
             std::ifstream in(sample);
             model.read(in);
             // Adding a read result to checksum keeps the read's work in use; main's exit status
             // depends on it.
             checksum += model.counters.back().channel_counts.back();
         }},
        {"plain read",
         [&](int) {
             std::ifstream in(sample);
             for (std::string line; std::getline(in, line);)
                 checksum += static_cast<long>(line.size());
         }},
        {"plain read, one piece",
         [&](int) {
             std::ifstream in(sample);
             // The buffer is one byte longer than the text, so the read runs into end of file and
             // gcount reports the bytes actually read.
             std::string whole(text.size() + 1, '\0');
             in.read(whole.data(), static_cast<std::streamsize>(whole.size()));
             checksum += in.gcount();
         }},
    };

    for (int round = 0; round < ROUNDS; ++round) {
        for (Method& method : methods) {
            const auto start = std::chrono::steady_clock::now();
            for (int k = 0; k < SNAPSHOTS; ++k)
                method.snapshot(k);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            // Per-snapshot time of this round, e.g. 0.04 s for 20 snapshots gives 0.002 s; the
            // minimum over all rounds is kept.
            method.best = std::min(method.best, took.count() / SNAPSHOTS);
        }
        // Every file but the sample is removed after each round, so each round writes into a
        // directory holding only the sample.
        for (const auto& entry : fs::directory_iterator("."))
            if (entry.path().filename() != sample)
                fs::remove(entry.path());
    }

    std::printf("BULK snapshot of two %d-channel counters: %zu bytes, %zu lines; best of %d rounds of %d\n", CHANNELS,
                text.size(), lines.size(), ROUNDS, SNAPSHOTS);
    std::printf("%-24s %14s %10s\n", "", "snapshots/s", "MB/s");
    for (const Method& method : methods)
        std::printf("%-24s %14.0f %10.1f\n", method.name, 1 / method.best, text.size() / method.best / 1e6);
    std::printf("writer / plain write, flushed:  %.2f (goal <= 1.3)\n", methods[0].best / methods[2].best);
    std::printf("writer / plain write, buffered: %.2f\n", methods[0].best / methods[1].best);
    std::printf("reader / plain read:            %.2f (goal <= 2)\n", methods[3].best / methods[4].best);
    std::printf("reader / plain read, one piece: %.2f\n", methods[3].best / methods[5].best);
    // Times per snapshot: the ratio is ours over the reference, lower is better.
    benchResult("BULK writer, s per 2x2048-channel snapshot", "s", methods[0].best, methods[2].best,
                "<= 1.3 (plain write flushed per line)");
    benchResult("raw data reader, s per 2x2048-channel snapshot", "s", methods[3].best, methods[4].best,
                "<= 2 (plain line-by-line read)");

    // Leaves the temporary directory before removing it and all its files.
    fs::current_path(home);
    fs::remove_all(dir);
    // Exit status 1 only when checksum stayed zero, i.e. the reads added nothing.
    return checksum == 0;
}
