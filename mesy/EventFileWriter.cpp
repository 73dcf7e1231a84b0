/*
 * Streams decoded data buffers into a NeXus HDF5 file while an acquisition runs. open() builds the
 * group tree, the set-up fields and one extendible Column per dataset, then starts run() on a
 * writer thread. beginBuffer() locks the mutex and keeps it through the trigger and neutron calls
 * until endBuffer(), so the receive thread fills the pending Batch alone. run() swaps pending for
 * an empty batch under the lock and writes it outside the lock through append(), which turns
 * module ticks into wall nanoseconds by the anchor and flushes after every batch. stop() must come
 * before writeHistograms(), and close() ends the file with its times.
 */
#include "mesy/EventFileWriter.h"

#include "rawdata/NexusExport.h"
#include "rawdata/QuietHdf5.h"

#include <algorithm>
#include <filesystem>

namespace Mesy {

namespace {

// Written as the offset or start attribute of every absolute time column, whose values count ns
// from it.
const char* const EPOCH = "1970-01-01T00:00:00Z";

// Wall-clock nanoseconds since the system clock's epoch; used for the file time, the fallback
// anchor and the end time.
std::int64_t wallNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Creates a child group tagged with its NX_class; if the tag cannot be written the result is an
// invalid handle, so the caller's ok() checks treat the group as missing.
Hdf5Handle group(hid_t parent, const char* name, const char* nxClass)
{
    Hdf5Handle made(H5Gcreate2(parent, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
    if (made.ok() && !Hdf5Handle::stringAttribute(made, "NX_class", nxClass))
        return Hdf5Handle(-1, H5Gclose);
    return made;
}

// Writes value as a scalar string dataset whose type comes from Hdf5Handle::stringType; false if
// the dataset cannot be created or written.
bool text(hid_t parent, const std::string& name, const std::string& value)
{
    Hdf5Handle type = Hdf5Handle::stringType(value);
    Hdf5Handle space(H5Screate(H5S_SCALAR), H5Sclose);
    Hdf5Handle set(H5Dcreate2(parent, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Dclose);
    return set.ok() && H5Dwrite(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, value.c_str()) >= 0;
}

// A fixed array of shape dims, with units when given; chunk: compressed in chunks of
// that shape.
bool array(hid_t parent, const char* name, hid_t fileType, hid_t memoryType, const std::vector<hsize_t>& dims,
           const void* values, const char* units = nullptr, const std::vector<hsize_t>& chunk = {})
{
    // No maximum dims are given, so the dataset keeps exactly the shape of dims.
    Hdf5Handle space(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr), H5Sclose);
    Hdf5Handle properties(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    // Chunked layout with byte shuffle and deflate level 1 only when a chunk shape is passed;
    // otherwise the default layout, uncompressed.
    if (!chunk.empty()) {
        H5Pset_chunk(properties, static_cast<int>(chunk.size()), chunk.data());
        H5Pset_shuffle(properties);
        H5Pset_deflate(properties, 1);
    }
    Hdf5Handle set(H5Dcreate2(parent, name, fileType, space, H5P_DEFAULT, properties, H5P_DEFAULT), H5Dclose);
    return set.ok() && H5Dwrite(set, memoryType, H5S_ALL, H5S_ALL, H5P_DEFAULT, values) >= 0 &&
           (units == nullptr || Hdf5Handle::stringAttribute(set, "units", units));
}

// Integer division truncates to whole seconds, so sub-second parts are dropped: 1.9e9 ns gives the
// ISO text of second 1.
std::string isoTime(std::int64_t ns)
{
    return NexusExport::isoTime(static_cast<long>(ns / 1'000'000'000));
}

} // namespace

// One extendible dataset of rows of width values, appended chunk by chunk.
class EventFileWriter::Column {
public:
    // Starts with zero rows and an unlimited first dimension; an extendible dataset must be
    // chunked, which is why H5Pset_chunk is set unconditionally.
    Column(hid_t parent, const char* name, hid_t fileType, hid_t memoryType, hsize_t chunkRows, hsize_t width,
           int deflate)
        : set(-1, H5Dclose), memoryType(memoryType), width(width)
    {
        // Width 1 gives a plain 1-D column; wider rows, such as the four header parameters, make
        // it 2-D as rows x width.
        const int rank = width > 1 ? 2 : 1;
        const hsize_t dims[2] = {0, width}, most[2] = {H5S_UNLIMITED, width}, chunk[2] = {chunkRows, width};
        Hdf5Handle space(H5Screate_simple(rank, dims, most), H5Sclose);
        Hdf5Handle properties(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
        H5Pset_chunk(properties, rank, chunk);
        // deflate is the Options level; 0 or below leaves the chunks uncompressed.
        if (deflate > 0) {
            H5Pset_shuffle(properties);
            H5Pset_deflate(properties, static_cast<unsigned>(deflate));
        }
        set = Hdf5Handle(H5Dcreate2(parent, name, fileType, space, H5P_DEFAULT, properties, H5P_DEFAULT), H5Dclose);
    }

    bool ok() const { return set.ok(); }
    hid_t id() const { return set; }

    // Grows the dataset by rows and writes them into the hyperslab at the old end: with size 100
    // and rows 50 the extent becomes 150 and rows 100 to 149 are written. values must hold rows x
    // width elements of memoryType.
    bool append(const void* values, hsize_t rows)
    {
        // Empty appends touch nothing, so batches without triggers or parameters leave those
        // columns as they are.
        if (rows == 0)
            return true;
        const int rank = width > 1 ? 2 : 1;
        const hsize_t grown[2] = {size + rows, width};
        if (H5Dset_extent(set, grown) < 0)
            return false;
        Hdf5Handle space(H5Dget_space(set), H5Sclose);
        const hsize_t start[2] = {size, 0}, count[2] = {rows, width};
        Hdf5Handle memory(H5Screate_simple(rank, count, nullptr), H5Sclose);
        if (H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
            H5Dwrite(set, memoryType, memory, space, H5P_DEFAULT, values) < 0)
            return false;
        size += rows;
        return true;
    }

private:
    Hdf5Handle set;
    hid_t memoryType;
    hsize_t width;
    // Rows written so far, and thus the start row of the next append.
    hsize_t size = 0;
};

namespace {

// The columns, in the order created by open().
enum ColumnIndex {
    // Must match the order of the add() calls in open() and of the rows table in append(); open()
    // checks the number of columns against COLUMNS.
    EVENT_ID,
    TIME_OFFSET,
    PULSE_HEIGHT,
    TIME_ZERO,
    EVENT_INDEX,
    TRIGGER_TIME,
    TRIGGER_DATA,
    TRIGGER_MODULE,
    TRIGGER_CELL,
    TRIGGER_SOURCE,
    PARAMETER_TIME,
    PARAMETER_VALUE,
    PARAMETER_MODULE,
    // The count of columns, not a column itself.
    COLUMNS
};

} // namespace

// Room for what piles up between two batches, so that the receive thread seldom waits
// for memory: the two batches change places with each round.
std::size_t EventFileWriter::room() const
{
    // Sixteen chunks of events, capped at 1 << 22: the default chunkEvents of 65536 gives
    // 1,048,576, while 1 << 20 would give 16,777,216 and so is held to 4,194,304.
    return static_cast<std::size_t>(std::min<std::uint64_t>(16 * options.chunkEvents, 1 << 22));
}

// Only the three per-event vectors are reserved; the per-buffer vectors grow as needed.
void EventFileWriter::Batch::reserve(std::size_t events)
{
    eventId.reserve(events);
    timeOffset.reserve(events);
    pulseHeight.reserve(events);
}

// clear() keeps capacity, so both swapped batches keep their reserved memory round after round.
void EventFileWriter::Batch::clear()
{
    for (auto* v : {&eventId, &timeOffset, &triggerModule, &triggerCell, &triggerSource, &parameterModule})
        v->clear();
    for (auto* v : {&zeroTicks, &triggerTicks, &parameterTicks, &parameters})
        v->clear();
    pulseHeight.clear();
    index.clear();
    triggerData.clear();
}

EventFileWriter::EventFileWriter(std::string path, Setup given, Options chosen)
    : file(std::move(path)), setup(std::move(given)), options(chosen)
{
    // A chunk of zero events is raised to one, since HDF5 chunk dims must be positive and room()
    // and the full test scale with it.
    options.chunkEvents = std::max<std::uint64_t>(options.chunkEvents, 1);
    // One entry per row of the active table, so a module id indexes it directly.
    lastParameters.resize(setup.active.size());
    parametersSeen.assign(setup.active.size(), false);
}

EventFileWriter::~EventFileWriter()
{
    // The reason is discarded, since a destructor cannot report it.
    std::string ignored;
    close(ignored);
}

// Keeps only the first failure's text. Once failure is set, run() stops writing and counts every
// later batch as dropped.
bool EventFileWriter::fail(const std::string& what)
{
    if (failure.empty())
        failure = file + ": HDF5 cannot write " + what;
    return false;
}

bool EventFileWriter::open(std::string& cause)
{
    QuietHdf5 quiet;
    // H5F_ACC_TRUNC replaces any existing file at the path.
    handle = std::make_unique<Hdf5Handle>(H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
    if (!handle->ok()) {
        std::error_code error;
        const auto directory = std::filesystem::path(file).parent_path();
        cause = file + ": HDF5 cannot create the file";
        // Names the missing directory in the cause only when a parent path is given and is not a
        // directory; a failed check returns false and so also reads as no directory.
        if (!directory.empty() && !std::filesystem::is_directory(directory, error))
            cause += " (no directory " + directory.string() + ")";
        handle.reset();
        return false;
    }
    const hid_t f = *handle;
    const std::pair<const char*, std::string> rootAttributes[] = {
        {"NX_class", "NXroot"},
        {"file_name", std::filesystem::path(file).filename().string()},
        {"file_time", isoTime(wallNow())},
        {"creator", setup.creator},
        {"default", "entry"}};
    bool ok = true;
    {
        // Scoped so the root group is closed before the child groups are made.
        Hdf5Handle root(H5Gopen2(f, "/", H5P_DEFAULT), H5Gclose);
        for (const auto& [name, value] : rootAttributes)
            ok = ok && Hdf5Handle::stringAttribute(root, name, value);
    }
    // Each child is created only if its parent is valid; otherwise an invalid handle carries the
    // failure down the chain to the ok check below.
    Hdf5Handle entry = group(f, "entry", "NXentry");
    Hdf5Handle instrument = entry.ok() ? group(entry, "instrument", "NXinstrument") : Hdf5Handle(-1, H5Gclose);
    Hdf5Handle detector = instrument.ok() ? group(instrument, "detector", "NXdetector") : Hdf5Handle(-1, H5Gclose);
    Hdf5Handle events = detector.ok() ? group(detector, "events", "NXevent_data") : Hdf5Handle(-1, H5Gclose);
    Hdf5Handle triggers = entry.ok() ? group(entry, "trigger_events", "NXlog") : Hdf5Handle(-1, H5Gclose);
    Hdf5Handle parameters = entry.ok() ? group(entry, "header_parameters", "NXlog") : Hdf5Handle(-1, H5Gclose);
    ok = ok && events.ok() && triggers.ok() && parameters.ok();
    ok = ok && text(entry, "program_name", setup.creator) && text(instrument, "name", "KAVEL") &&
         text(detector, "variant", setup.variant) &&
         text(detector, "pixel_mapping",
              "event_id = (module * 64 + tube) * 1024 + position; tube = 8 * MPSD + channel");

    // One row per module id from 0 up to the highest, as in the active table, including ids that
    // were not given.
    const auto rows = static_cast<hsize_t>(setup.active.size());
    std::vector<std::int32_t> pixels(static_cast<std::size_t>(rows) * TUBES * POSITIONS);
    std::vector<std::uint8_t> active(static_cast<std::size_t>(rows) * TUBES);
    for (std::size_t m = 0; m < rows; ++m)
        for (int t = 0; t < TUBES; ++t) {
            // The active table is indexed [module][MPSD][channel]: tube 13 is MPSD 1, channel 5.
            active[m * TUBES + static_cast<std::size_t>(t)] = setup.active[m][t / 8][t % 8] ? 1 : 0;
            for (int p = 0; p < POSITIONS; ++p)
                pixels[(m * TUBES + static_cast<std::size_t>(t)) * POSITIONS + static_cast<std::size_t>(p)] =
                    pixel(static_cast<int>(m), t, p);
        }
    std::vector<std::int32_t> modules(setup.modules.begin(), setup.modules.end());
    // An empty active table makes this false, so open() fails instead of writing zero-sized
    // datasets.
    ok = ok && rows > 0 &&
         // Up to 256 modules of 64 MiB: compressed, a module a chunk.
         array(detector, "detector_number", H5T_STD_I32LE, H5T_NATIVE_INT32, {rows, TUBES, POSITIONS},
               pixels.data(), nullptr, {1, TUBES, POSITIONS}) &&
         array(detector, "active_tubes", H5T_STD_U8LE, H5T_NATIVE_UINT8, {rows, TUBES}, active.data()) &&
         array(detector, "amplitude_window", H5T_STD_I32LE, H5T_NATIVE_INT32, {2}, setup.window.data()) &&
         (modules.empty() || array(detector, "module_id", H5T_STD_I32LE, H5T_NATIVE_INT32, {modules.size()},
                                   modules.data()));
    // The set-up collection and its text fields are written only if everything so far succeeded.
    if (ok) {
        std::string addresses;
        // Joins the addresses with ", " between them and none at either end.
        for (std::size_t i = 0; i < setup.addresses.size(); ++i)
            addresses += (i ? ", " : "") + setup.addresses[i];
        Hdf5Handle collection = group(detector, "setup", "NXcollection");
        ok = collection.ok() && text(collection, "module_addresses", addresses);
        for (const auto& [name, value] : setup.settings)
            ok = ok && text(collection, name, value);
    }

    // Event columns use chunkEvents rows per chunk; the per-buffer, trigger and parameter columns
    // use 4096.
    const hsize_t chunk = options.chunkEvents, small = 4096;
    const int z = options.deflate;
    // Once any step has failed, add does nothing more, so columns ends up shorter than COLUMNS and
    // the check below fails.
    auto add = [&](hid_t parent, const char* name, hid_t fileType, hid_t memoryType, hsize_t rowsPerChunk,
                   hsize_t width, const char* units) {
        if (!ok)
            return;
        columns.push_back(std::make_unique<Column>(parent, name, fileType, memoryType, rowsPerChunk, width, z));
        ok = columns.back()->ok() && (units == nullptr || Hdf5Handle::stringAttribute(columns.back()->id(), "units", units));
    };
    add(events, "event_id", H5T_STD_I32LE, H5T_NATIVE_INT32, chunk, 1, nullptr);
    add(events, "event_time_offset", H5T_STD_I32LE, H5T_NATIVE_INT32, chunk, 1, "ns");
    add(events, "pulse_height", H5T_STD_U16LE, H5T_NATIVE_UINT16, chunk, 1, nullptr);
    add(events, "event_time_zero", H5T_STD_U64LE, H5T_NATIVE_UINT64, small, 1, "ns");
    // ok short-circuits, so columns.back() is only touched when the add just before it pushed and
    // succeeded.
    ok = ok && Hdf5Handle::stringAttribute(columns.back()->id(), "offset", EPOCH);
    add(events, "event_index", H5T_STD_I64LE, H5T_NATIVE_INT64, small, 1, nullptr);
    add(triggers, "time", H5T_STD_U64LE, H5T_NATIVE_UINT64, small, 1, "ns");
    ok = ok && Hdf5Handle::stringAttribute(columns.back()->id(), "start", EPOCH);
    add(triggers, "value", H5T_STD_U32LE, H5T_NATIVE_UINT32, small, 1, nullptr);
    add(triggers, "module", H5T_STD_I32LE, H5T_NATIVE_INT32, small, 1, nullptr);
    add(triggers, "cell", H5T_STD_I32LE, H5T_NATIVE_INT32, small, 1, nullptr);
    add(triggers, "source", H5T_STD_I32LE, H5T_NATIVE_INT32, small, 1, nullptr);
    add(parameters, "time", H5T_STD_U64LE, H5T_NATIVE_UINT64, small, 1, "ns");
    ok = ok && Hdf5Handle::stringAttribute(columns.back()->id(), "start", EPOCH);
    // Four parameters per row, stored as a 2-D dataset of width 4.
    add(parameters, "value", H5T_STD_U64LE, H5T_NATIVE_UINT64, small, 4, nullptr);
    add(parameters, "module", H5T_STD_I32LE, H5T_NATIVE_INT32, small, 1, nullptr);
    // Monitor groups go only to module ids that were given and have a row in both tables; each
    // slot whose source is at most PARAMETER_MONITOR_3 gets its own NXmonitor.
    for (std::size_t m = 0; ok && m < setup.sources.size() && m < setup.active.size(); ++m) {
        if (std::find(setup.modules.begin(), setup.modules.end(), static_cast<int>(m)) == setup.modules.end())
            continue;
        for (int slot = 0; ok && slot < 4; ++slot) {
            const int source = setup.sources[m][static_cast<std::size_t>(slot)];
            if (source > PARAMETER_MONITOR_3)
                continue;
            // Source 2 in slot 0 of module 3 gives "monitor2_module3".
            const std::string name = "monitor" + std::to_string(source) + "_module" + std::to_string(m);
            Hdf5Handle monitor = group(entry, name.c_str(), "NXmonitor");
            Monitor added{static_cast<int>(m), slot,
                          std::make_unique<Column>(monitor, "time", H5T_STD_U64LE, H5T_NATIVE_UINT64, small, 1, z),
                          std::make_unique<Column>(monitor, "data", H5T_STD_U64LE, H5T_NATIVE_UINT64, small, 1, z)};
            ok = monitor.ok() && added.time->ok() && added.counts->ok() &&
                 Hdf5Handle::stringAttribute(added.time->id(), "units", "ns") &&
                 Hdf5Handle::stringAttribute(added.time->id(), "start", EPOCH) &&
                 Hdf5Handle::stringAttribute(added.counts->id(), "units", "counts") &&
                 text(monitor, "mode", "timer");
            // Pushed even when ok turned false, so the failure path below clears it along with the
            // rest.
            monitors.push_back(std::move(added));
        }
    }
    // The structure is flushed before the writer thread starts, so the file is readable even
    // before the first batch.
    ok = ok && columns.size() == COLUMNS && H5Fflush(f, H5F_SCOPE_GLOBAL) >= 0;
    // On failure every dataset and the file handle are released and no thread starts; handle stays
    // empty, which close() takes as nothing to do.
    if (!ok) {
        cause = file + ": HDF5 cannot write the file's structure";
        monitors.clear();
        columns.clear();
        handle.reset();
        return false;
    }
    // Reserved before the thread starts; the thread reserves its own batch of the same size.
    pending.reserve(room());
    writer = std::thread(&EventFileWriter::run, this);
    return true;
}

// Sets the anchor under the lock and wakes the writer thread, which holds all events until
// anchored is true.
void EventFileWriter::anchor(std::uint64_t ticks, std::int64_t wallNs)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        anchorTicks = ticks;
        anchorNs = wallNs;
        anchored = true;
    }
    wake.notify_one();
}

void EventFileWriter::beginBuffer(const DataBuffer::Header& header)
{
    // Locked here and unlocked in endBuffer(): trigger() and neutron() run with the lock held, so
    // the writer thread never swaps pending in the middle of a buffer.
    mutex.lock();
    module = header.module;
    bufferTicks = header.time;
    // The first buffer's ticks and its arrival wall time become the fallback anchor when anchor()
    // is never called.
    if (!firstSeen) {
        firstSeen = true;
        firstTicks = header.time;
        firstNs = wallNow();
    }
    pending.zeroTicks.push_back(header.time);
    // eventCount before this buffer's events is the index of its first event: 500 after five
    // buffers of 100 accepted events.
    pending.index.push_back(eventCount);
    const auto m = static_cast<std::size_t>(header.module);
    // A parameter row is logged for a module only on its first buffer or when its four values
    // differ from the last ones logged; module ids past the active table never log.
    if (m < lastParameters.size() && (!parametersSeen[m] || lastParameters[m] != header.parameters)) {
        parametersSeen[m] = true;
        lastParameters[m] = header.parameters;
        pending.parameterTicks.push_back(header.time);
        pending.parameterModule.push_back(header.module);
        pending.parameters.insert(pending.parameters.end(), header.parameters.begin(), header.parameters.end());
    }
}

void EventFileWriter::trigger(unsigned cell, unsigned source, unsigned data, std::uint32_t offset)
{
    // Absolute trigger time in ticks; append() converts it to ns by the same anchor as the buffer
    // times.
    pending.triggerTicks.push_back(bufferTicks + offset);
    pending.triggerData.push_back(data);
    pending.triggerModule.push_back(module);
    pending.triggerCell.push_back(static_cast<std::int32_t>(cell));
    pending.triggerSource.push_back(static_cast<std::int32_t>(source));
}

void EventFileWriter::endBuffer()
{
    // Same threshold as the writer's wake predicate, read while still locked so it matches the
    // state the writer will see.
    const bool full = pending.eventId.size() >= 16 * options.chunkEvents;
    mutex.unlock();
    if (full)
        wake.notify_one();
}

// Signed difference, so ticks before the anchor give earlier times: with usedTicks 1000, usedNs N
// and ticks 1050 the result is N + 5000.
std::uint64_t EventFileWriter::toNs(std::uint64_t ticks) const
{
    const auto since = static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(usedTicks);
    return static_cast<std::uint64_t>(usedNs + since * NS_PER_TICK);
}

bool EventFileWriter::append(const Batch& b)
{
    QuietHdf5 quiet;
    // start_time is written once, from the anchor's wall time, on the first batch.
    if (!startWritten) {
        Hdf5Handle entry(H5Gopen2(*handle, "entry", H5P_DEFAULT), H5Gclose);
        if (!entry.ok() || !text(entry, "start_time", isoTime(usedNs)))
            return fail("the start time");
        startWritten = true;
    }
    // Every tick time is converted with the anchor taken for this batch.
    std::vector<std::uint64_t> zero(b.zeroTicks.size()), triggerNs(b.triggerTicks.size()),
        parameterNs(b.parameterTicks.size());
    std::transform(b.zeroTicks.begin(), b.zeroTicks.end(), zero.begin(), [this](auto t) { return toNs(t); });
    std::transform(b.triggerTicks.begin(), b.triggerTicks.end(), triggerNs.begin(), [this](auto t) { return toNs(t); });
    std::transform(b.parameterTicks.begin(), b.parameterTicks.end(), parameterNs.begin(),
                   [this](auto t) { return toNs(t); });
    // Rows per column in ColumnIndex order; the parameter count is divided by four because each
    // row holds four values.
    const std::pair<const void*, std::size_t> rows[COLUMNS] = {
        {b.eventId.data(), b.eventId.size()},
        {b.timeOffset.data(), b.timeOffset.size()},
        {b.pulseHeight.data(), b.pulseHeight.size()},
        {zero.data(), zero.size()},
        {b.index.data(), b.index.size()},
        {triggerNs.data(), triggerNs.size()},
        {b.triggerData.data(), b.triggerData.size()},
        {b.triggerModule.data(), b.triggerModule.size()},
        {b.triggerCell.data(), b.triggerCell.size()},
        {b.triggerSource.data(), b.triggerSource.size()},
        {parameterNs.data(), parameterNs.size()},
        {b.parameters.data(), b.parameters.size() / 4},
        {b.parameterModule.data(), b.parameterModule.size()},
    };
    // For each monitor, picks the parameter rows of its module and that slot's value: slot 2 of
    // row r is parameters[4r + 2].
    for (auto& monitor : monitors) {
        std::vector<std::uint64_t> time, counts;
        for (std::size_t r = 0; r < b.parameterModule.size(); ++r)
            if (b.parameterModule[r] == monitor.module) {
                time.push_back(parameterNs[r]);
                counts.push_back(b.parameters[4 * r + static_cast<std::size_t>(monitor.slot)]);
            }
        if (!monitor.time->append(time.data(), time.size()) || !monitor.counts->append(counts.data(), counts.size()))
            return fail("the monitor counts");
    }
    // Every column first, the flush last: the file on disk moves from one consistent
    // state to the next.
    for (int c = 0; c < COLUMNS; ++c)
        if (!columns[static_cast<std::size_t>(c)]->append(rows[c].first, rows[c].second))
            return fail("the events");
    if (H5Fflush(*handle, H5F_SCOPE_GLOBAL) < 0)
        return fail("(flush) the events");
    return true;
}

// Writer thread loop. Each round waits up to flushPeriod, or less when stopping or a full batch is
// signalled, so a batch is written at least once a period.
void EventFileWriter::run()
{
    Batch taken;
    taken.reserve(room());
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
        wake.wait_for(lock, options.flushPeriod, [this] {
            return stopping || (anchored && pending.eventId.size() >= 16 * options.chunkEvents);
        });
        const bool last = stopping;
        // Without an anchor, batches stay pending until stopping; then the first buffer's ticks
        // and arrival time, or the current time if no buffer came, become the anchor.
        if (!anchored) {
            if (!last)
                continue;
            anchored = true;
            anchorTicks = firstTicks;
            anchorNs = firstSeen ? firstNs : wallNow();
        }
        // Copied under the lock so append() and toNs() use one anchor for the whole batch.
        usedTicks = anchorTicks;
        usedNs = anchorNs;
        // The swap hands the filled batch to this thread and leaves the emptied one to the receive
        // thread, so neither allocates in the steady state.
        std::swap(taken, pending);
        const std::uint64_t events = taken.eventId.size();
        lock.unlock();
        // Writes outside the lock so the receive thread keeps collecting; after the first failure
        // no batch is written. An empty batch counts as written.
        const bool ok = failure.empty() && (taken.empty() || append(taken));
        taken.clear();
        lock.lock();
        // Events of a failed or skipped batch count as dropped, alongside those neutron() turned
        // away.
        if (ok)
            written += events;
        else
            droppedEvents += events;
        // The stopping round still writes what was pending before it leaves.
        if (last)
            break;
    }
}

std::uint64_t EventFileWriter::writtenEvents() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return written;
}

std::uint64_t EventFileWriter::dropped() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return droppedEvents;
}

bool EventFileWriter::writeHistograms(ViveRER& store, std::string& cause)
{
    // Needs an open file and a finished writer thread, since HDF5 is used by one thread at a time.
    if (!handle || writer.joinable()) {
        cause = file + ": the histograms go in after the events";
        return false;
    }
    QuietHdf5 quiet;
    const std::vector<std::uint32_t> dims = store.GetDatasetDimensions();
    // A store without three dimensions or with no tubes leaves nothing to write and counts as
    // success.
    if (dims.size() != 3 || dims[0] == 0)
        return true;
    // Room for dims[0] x dims[1] x dims[2] counts, the whole store at once, asked for with tube
    // -1.
    std::vector<unsigned> counts(static_cast<std::size_t>(dims[0]) * dims[1] * dims[2]);
    if (!store.GetRecordedData(counts.data(), -1)) {
        cause = file + ": the store holds no histograms";
        return false;
    }
    Hdf5Handle entry(H5Gopen2(*handle, "entry", H5P_DEFAULT), H5Gclose);
    // Two spectra per tube come as all position spectra, then all amplitude spectra;
    // the rotation spectra as [tube][bin][position].
    const bool rotation = setup.variant == "rotation";
    // The channel axis runs 0 to dims[2] - 1; the tube axis is numbered from 1.
    std::vector<std::int32_t> channel(dims[2]);
    for (std::size_t i = 0; i < channel.size(); ++i)
        channel[i] = static_cast<std::int32_t>(i);
    std::vector<std::int32_t> tube(dims[0]);
    for (std::size_t i = 0; i < tube.size(); ++i)
        tube[i] = static_cast<std::int32_t>(i + 1);
    // Makes an NXdata group with counts as its signal, the tube and the given axis arrays, and a
    // variable-length string attribute axes that names each dimension.
    auto plot = [&](const char* name, const char* axis, const unsigned* values, std::vector<hsize_t> shape,
                    const std::vector<const char*>& axes) {
        Hdf5Handle data = group(entry, name, "NXdata");
        bool ok = data.ok() && array(data, "counts", H5T_STD_U32LE, H5T_NATIVE_UINT, shape, values, "counts") &&
                  Hdf5Handle::stringAttribute(data, "signal", "counts") &&
                  array(data, "tube", H5T_STD_I32LE, H5T_NATIVE_INT32, {tube.size()}, tube.data()) &&
                  array(data, axis, H5T_STD_I32LE, H5T_NATIVE_INT32, {channel.size()}, channel.data());
        Hdf5Handle axesType(H5Tcopy(H5T_C_S1), H5Tclose);
        H5Tset_size(axesType, H5T_VARIABLE);
        const hsize_t n = axes.size();
        Hdf5Handle space(H5Screate_simple(1, &n, nullptr), H5Sclose);
        Hdf5Handle attr(ok ? H5Acreate2(data, "axes", axesType, space, H5P_DEFAULT, H5P_DEFAULT) : -1, H5Aclose);
        return ok && attr.ok() && H5Awrite(attr, axesType, axes.data()) >= 0;
    };
    bool ok = true;
    // Size of one block of spectra: with 128 tubes and 1024 channels, the amplitude spectra start
    // 131072 counts in.
    const std::size_t block = static_cast<std::size_t>(dims[0]) * dims[2];
    // Other variants whose dims[1] is not 2 write no histogram and still succeed.
    if (rotation) {
        std::vector<std::int32_t> bins(dims[1]);
        for (std::size_t i = 0; i < bins.size(); ++i)
            bins[i] = static_cast<std::int32_t>(i);
        ok = plot("rotation_spectra", "position", counts.data(), {dims[0], dims[1], dims[2]},
                  {"tube", "bin", "position"});
        // Reopens the group that plot() made, to add the bin axis.
        Hdf5Handle data(H5Gopen2(entry, "rotation_spectra", H5P_DEFAULT), H5Gclose);
        ok = ok && array(data, "bin", H5T_STD_I32LE, H5T_NATIVE_INT32, {bins.size()}, bins.data());
    } else if (dims[1] == 2) {
        ok = plot("position_spectra", "position", counts.data(), {dims[0], dims[2]}, {"tube", "position"}) &&
             plot("amplitude_spectra", "amplitude", counts.data() + block, {dims[0], dims[2]}, {"tube", "amplitude"});
    }
    // The flush runs only if every write before it succeeded.
    ok = ok && H5Fflush(*handle, H5F_SCOPE_GLOBAL) >= 0;
    if (!ok)
        cause = file + ": HDF5 cannot write the histograms";
    return ok;
}

void EventFileWriter::stop()
{
    // Returns at once when no thread runs: before open, after a failed open, or after an earlier
    // stop.
    if (!writer.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    writer.join();
}

bool EventFileWriter::close(std::string& cause)
{
    // Stops the thread first so the pending batch is written and this thread alone uses HDF5.
    stop();
    if (!handle)
        return true;
    QuietHdf5 quiet;
    if (failure.empty()) {
        Hdf5Handle entry(H5Gopen2(*handle, "entry", H5P_DEFAULT), H5Gclose);
        // start_time is written here only when no batch reached append(), from the anchor time the
        // writer thread last took.
        if (!entry.ok() || (!startWritten && !text(entry, "start_time", isoTime(usedNs))) ||
            !text(entry, "end_time", isoTime(wallNow())))
            fail("the start and end time");
    }
    // Columns and monitors close their datasets before the final flush and the file's close.
    monitors.clear();
    columns.clear();
    if (H5Fflush(*handle, H5F_SCOPE_GLOBAL) < 0)
        fail("(flush) the file");
    handle.reset();
    // cause gets the first failure, whether from the writer thread or from here.
    cause = failure;
    return failure.empty();
}

} // namespace Mesy
