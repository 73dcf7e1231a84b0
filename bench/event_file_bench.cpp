// Writing neutron events to the event file: the writer fed buffer by buffer as the
// receive thread feeds it, to the closed file, in events per second, beside a bare
// chunked HDF5 append of the same arrays with the same chunks and filter in the same run.
// Also the receive thread's own cost per event, which must stay far below a decode.
#include "bench/BenchResult.h"
#include "mesy/EventFileWriter.h"

#include <hdf5.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int EVENTS_PER_BUFFER = 243; // a full MCPD buffer
constexpr int BUFFERS = 20000;         // about 4.9 million events
constexpr int ROUNDS = 3;

// One recorded neutron, as the receive thread hands it to the writer: tube and amplitude and
// position as decoded, offset as the time within its buffer.
struct Event {
    int tube, amplitude, position;
    std::uint32_t offset;
};

// The fixed seed gives every round, and both writers, the same events. Amplitudes follow a normal
// distribution around 500, clamped to 0..1023. Positions are uniform over 0..1023 and tubes over
// 0..63.
std::vector<Event> recorded()
{
    std::mt19937 random(11);
    std::normal_distribution<double> amplitude(500, 150);
    std::uniform_int_distribution<int> position(0, 1023), tube(0, 63);
    std::vector<Event> events(static_cast<std::size_t>(EVENTS_PER_BUFFER) * BUFFERS);
    std::uint32_t offset = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        // Offsets restart with each buffer and grow by 7 per event, so every buffer holds 7, 14,
        // …, 1701, and event 243 gets 7 again.
        if (i % EVENTS_PER_BUFFER == 0)
            offset = 0;
        offset += 7;
        events[i] = {tube(random), std::clamp(static_cast<int>(amplitude(random)), 0, 1023), position(random), offset};
    }
    return events;
}

// One module, 0, at a loopback address, with every entry of each of its active MPSD arrays set.
Mesy::EventFileWriter::Setup setup()
{
    Mesy::EventFileWriter::Setup s;
    s.modules = {0};
    s.addresses = {"127.0.0.1:54321"};
    s.active.resize(1);
    for (auto& mpsd : s.active[0])
        mpsd.fill(true);
    s.variant = "steady";
    return s;
}

// Seconds to write all events through the writer; sinkSeconds: the feeding alone.
double ours(const std::string& path, const std::vector<Event>& events, double& sinkSeconds)
{
    // The file is opened before the clock starts, so its creation falls outside both returned
    // times. On failure the writer's cause is printed and the program exits.
    Mesy::EventFileWriter writer(path, setup());
    std::string cause;
    if (!writer.open(cause)) {
        std::fprintf(stderr, "%s\n", cause.c_str());
        std::exit(1);
    }
    const auto start = Clock::now();
    // reference() builds event_time_zero as this anchor plus 200000 per buffer, which is 100 times
    // the header time set below. For example, buffer 3 has time 6000 and gets the anchor plus
    // 600000.
    writer.anchor(0, 1'700'000'000'000'000'000);
    Mesy::DataBuffer::Header header{0, 0, 0, {}};
    for (int b = 0; b < BUFFERS; ++b) {
        header.number = static_cast<std::uint16_t>(b);
        header.time = static_cast<std::uint64_t>(b) * 2000;
        writer.beginBuffer(header);
        const Event* e = &events[static_cast<std::size_t>(b) * EVENTS_PER_BUFFER];
        for (int i = 0; i < EVENTS_PER_BUFFER; ++i, ++e)
            writer.neutron(e->tube, e->amplitude, e->position, e->offset);
        writer.endBuffer();
    }
    // Taken before close, so this covers only the beginBuffer, neutron and endBuffer calls, which
    // is the receive thread's share. The returned time also includes close.
    sinkSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!writer.close(cause)) {
        std::fprintf(stderr, "%s\n", cause.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same arrays, converted beforehand, appended to the same chunked, filtered
// datasets in blocks of the writer's batch size.
double reference(const std::string& path, const std::vector<Event>& events)
{
    // Default options supply the chunk size and deflate level, so the reference file uses the same
    // layout as the writer's defaults.
    const Mesy::EventFileWriter::Options options;
    const std::size_t n = events.size();
    std::vector<std::int32_t> id(n), offset(n);
    std::vector<std::uint16_t> height(n);
    for (std::size_t i = 0; i < n; ++i) {
        id[i] = Mesy::EventFileWriter::pixel(0, events[i].tube, events[i].position);
        // Scaled by 100 to match the time zeros above; for example, offset 7 is stored as 700.
        offset[i] = static_cast<std::int32_t>(events[i].offset * 100);
        height[i] = static_cast<std::uint16_t>(events[i].amplitude);
    }
    std::vector<std::uint64_t> zero(BUFFERS);
    std::vector<std::int64_t> index(BUFFERS);
    for (int b = 0; b < BUFFERS; ++b) {
        zero[static_cast<std::size_t>(b)] = 1'700'000'000'000'000'000ull + static_cast<std::uint64_t>(b) * 200000;
        // Index of each buffer's first event; for example, buffer 2 starts at 486.
        index[static_cast<std::size_t>(b)] = static_cast<std::int64_t>(b) * EVENTS_PER_BUFFER;
    }
    const auto start = Clock::now();
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    // One dataset each: little-endian type on disk, native type in memory, chunk length, source
    // array with its element count and byte size, then the open handle and how many elements are
    // already appended.
    struct Set {
        const char* name;
        hid_t fileType, memoryType;
        hsize_t chunk;
        const void* data;
        std::size_t size, element;
        hid_t id = -1;
        hsize_t written = 0;
    } sets[] = {
        {"event_id", H5T_STD_I32LE, H5T_NATIVE_INT32, options.chunkEvents, id.data(), n, 4},
        {"event_time_offset", H5T_STD_I32LE, H5T_NATIVE_INT32, options.chunkEvents, offset.data(), n, 4},
        {"pulse_height", H5T_STD_U16LE, H5T_NATIVE_UINT16, options.chunkEvents, height.data(), n, 2},
        {"event_time_zero", H5T_STD_U64LE, H5T_NATIVE_UINT64, 4096, zero.data(), zero.size(), 8},
        {"event_index", H5T_STD_I64LE, H5T_NATIVE_INT64, 4096, index.data(), index.size(), 8},
    };
    for (auto& s : sets) {
        // Each dataset starts empty with no upper bound, which the appending below relies on.
        // Shuffle and deflate are added only when the deflate level is above 0.
        const hsize_t dims = 0, most = H5S_UNLIMITED;
        const hid_t space = H5Screate_simple(1, &dims, &most);
        const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(properties, 1, &s.chunk);
        if (options.deflate > 0) {
            H5Pset_shuffle(properties);
            H5Pset_deflate(properties, static_cast<unsigned>(options.deflate));
        }
        s.id = H5Dcreate2(file, s.name, s.fileType, space, H5P_DEFAULT, properties, H5P_DEFAULT);
        H5Pclose(properties);
        H5Sclose(space);
    }
    // One block per batch the writer thread takes when the events pile up.
    const std::size_t block = 16 * options.chunkEvents;
    // Only whole buffers go into a block, so a block can hold slightly fewer events than its
    // nominal size.
    const std::size_t buffersPerBlock = block / EVENTS_PER_BUFFER;
    for (std::size_t first = 0; first < static_cast<std::size_t>(BUFFERS); first += buffersPerBlock) {
        // The last block takes whatever buffers remain.
        const std::size_t buffers = std::min(buffersPerBlock, static_cast<std::size_t>(BUFFERS) - first);
        for (auto& s : sets) {
            // Per-buffer sets are recognised by their length of 20000. The event sets have 243
            // times as many elements.
            const bool perBuffer = s.size == static_cast<std::size_t>(BUFFERS);
            // Positions are in elements; for example, block start 100 is element 100 of a
            // per-buffer set and element 24300 of an event set.
            const hsize_t from = perBuffer ? first : first * EVENTS_PER_BUFFER;
            const hsize_t count = perBuffer ? buffers : buffers * EVENTS_PER_BUFFER;
            // Grow by the block, select the new tail at the old length, write it, then record the
            // new length.
            const hsize_t grown = s.written + count;
            H5Dset_extent(s.id, &grown);
            const hid_t space = H5Dget_space(s.id);
            const hid_t memory = H5Screate_simple(1, &count, nullptr);
            H5Sselect_hyperslab(space, H5S_SELECT_SET, &s.written, nullptr, &count, nullptr);
            H5Dwrite(s.id, s.memoryType, memory, space, H5P_DEFAULT,
                     static_cast<const char*>(s.data) + from * s.element);
            H5Sclose(memory);
            H5Sclose(space);
            s.written = grown;
        }
        // Flushed after each block, so every batch reaches the file as it would from the writer
        // thread.
        H5Fflush(file, H5F_SCOPE_GLOBAL);
    }
    for (auto& s : sets)
        H5Dclose(s.id);
    H5Fclose(file);
    // Unlike ours(), this time includes creating the file.
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main()
{
    const auto events = recorded();
    // The directory is named by process id, so runs at the same time do not share files.
    const std::string dir = std::filesystem::temp_directory_path() / ("event_file_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // Best means the shortest time; each round overwrites both files.
    double best = 1e30, bestReference = 1e30, bestSink = 1e30;
    for (int round = 0; round < ROUNDS; ++round) {
        double sink = 0;
        best = std::min(best, ours(dir + "/ours.nxs", events, sink));
        bestSink = std::min(bestSink, sink);
        bestReference = std::min(bestReference, reference(dir + "/reference.h5", events));
    }
    const double n = static_cast<double>(events.size());
    // Sizes are those of the files from the last round.
    std::printf("%zu events, compressed: %.0f kB (ours), %.0f kB (reference); receive thread: %.1f ns per event\n",
                events.size(), static_cast<double>(std::filesystem::file_size(dir + "/ours.nxs")) / 1000,
                static_cast<double>(std::filesystem::file_size(dir + "/reference.h5")) / 1000, bestSink / n * 1e9);
    std::filesystem::remove_all(dir);
    benchResult("event file: appending events", "events/s", n / best, n / bestReference, ">= 0.8");
    return 0;
}
