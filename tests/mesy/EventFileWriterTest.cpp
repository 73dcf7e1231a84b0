/*
 * Runs decoded buffers through a store into EventFileWriter and reads the resulting HDF5 file
 * back, either through Readback with the HDF5 library or, while the writer still runs, with the
 * h5dump tool in another process. Each test builds a store and a decoder, opens the writer as the
 * decoder's sink, feeds buffers, anchors the module clock to wall time and closes. Open must
 * succeed before feeding, and histograms go in only after stop and before close. File times are
 * nanoseconds, at 100 ns per module clock tick as the expected values show.
 */
#include "mesy/DataBufferDecoder.h"
#include "mesy/EventFileWriter.h"
#include "mesy/ViveRERCWSteadySample.h"
#include "mesy/ViveRERKAVELPowderGatedByMonitorPulse.h"
#include "tests/mesy/DataBufferWriter.h"
#include "tests/mesy/StoreTables.h"
#include "tests/rawdata/ExternalTools.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace {

using Mesy::EventFileWriter;

// Reads datasets back with the HDF5 library itself, apart from the writer's helpers.
class Readback {
public:
    // A negative id means the open failed, and ok() reports this.
    explicit Readback(const std::string& path) : file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT)) {}
    ~Readback()
    {
        if (file >= 0)
            H5Fclose(file);
    }
    bool ok() const { return file >= 0; }
    bool has(const std::string& path) const { return H5Lexists(file, path.c_str(), H5P_DEFAULT) > 0; }

    template <typename T> std::vector<T> read(const std::string& path, hid_t type) const
    {
        const hid_t set = H5Dopen2(file, path.c_str(), H5P_DEFAULT);
        // A missing dataset gives an empty vector rather than a failure.
        if (set < 0)
            return {};
        const hid_t space = H5Dget_space(set);
        const auto n = static_cast<std::size_t>(H5Sget_simple_extent_npoints(space));
        std::vector<T> values(n);
        // An empty dataset is only sized, not read.
        if (n > 0)
            H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
        H5Sclose(space);
        H5Dclose(set);
        return values;
    }
    std::vector<std::int64_t> ints(const std::string& path) const { return read<std::int64_t>(path, H5T_NATIVE_INT64); }
    std::vector<std::uint64_t> u64(const std::string& path) const
    {
        return read<std::uint64_t>(path, H5T_NATIVE_UINT64);
    }
    std::vector<hsize_t> shape(const std::string& path) const
    {
        const hid_t set = H5Dopen2(file, path.c_str(), H5P_DEFAULT);
        const hid_t space = H5Dget_space(set);
        std::vector<hsize_t> dims(static_cast<std::size_t>(H5Sget_simple_extent_ndims(space)));
        H5Sget_simple_extent_dims(space, dims.data(), nullptr);
        H5Sclose(space);
        H5Dclose(set);
        return dims;
    }
    std::string attribute(const std::string& object, const char* name) const
    {
        const hid_t attr = H5Aopen_by_name(file, object.c_str(), name, H5P_DEFAULT, H5P_DEFAULT);
        if (attr < 0)
            return "<none>";
        const hid_t type = H5Aget_type(attr);
        // Reads a fixed-size string of the type's full size; returning c_str() cuts it at the
        // first NUL, which drops any padding.
        std::string value(H5Tget_size(type), '\0');
        H5Aread(attr, type, value.data());
        H5Tclose(type);
        H5Aclose(attr);
        return value.c_str();
    }
    std::string text(const std::string& path) const
    {
        const hid_t set = H5Dopen2(file, path.c_str(), H5P_DEFAULT);
        if (set < 0)
            return "<none>";
        const hid_t type = H5Dget_type(set);
        std::string value(H5Tget_size(type), '\0');
        H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, value.data());
        H5Tclose(type);
        H5Dclose(set);
        return value.c_str();
    }

private:
    hid_t file;
};

const std::string EVENTS = "/entry/instrument/detector/events/";

// The values of a dataset as h5dump prints them.
std::vector<std::int64_t> dumped(const std::string& file, const std::string& dataset)
{
    int status = 0;
    // HDF5_USE_FILE_LOCKING=FALSE lets h5dump open the file the writer holds. -y drops the array
    // indices and -w 0 keeps the values on one line, so the text between "DATA {" and the next "}"
    // is a plain comma-separated list.
    const std::string out = external::run({"/usr/bin/env", "HDF5_USE_FILE_LOCKING=FALSE", "/usr/bin/h5dump", "-y",
                                           "-w", "0", "-d", dataset, file},
                                          status);
    const auto from = out.find("DATA {"), to = out.find('}', from);
    std::vector<std::int64_t> values;
    // Output with no data block gives an empty vector.
    if (from == std::string::npos || to == std::string::npos)
        return values;
    // 6 is the length of "DATA {".
    std::string list = out.substr(from + 6, to - from - 6);
    for (char& c : list)
        if (c == ',')
            c = ' ';
    std::istringstream in(list);
    for (std::int64_t v; in >> v;)
        values.push_back(v);
    return values;
}

void feed(Mesy::DataBufferDecoder& decoder, const DataBufferWriter& buffer)
{
    const std::string bytes = buffer.bytes();
    decoder.feed(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
}

EventFileWriter::Setup setupOf(const Mesy::ViveRER::ActiveTable& active)
{
    EventFileWriter::Setup setup;
    setup.active = active;
    for (std::size_t m = 0; m < active.size(); ++m) {
        setup.modules.push_back(static_cast<int>(m));
        // Each module gets its own port, 54321 + m, which the test reads back joined with ", ".
        setup.addresses.push_back("127.0.0.1:" + std::to_string(54321 + m));
    }
    setup.variant = "steady";
    setup.window = {10, 900};
    setup.settings = {{"time", "5 s"}};
    return setup;
}

// Two modules with their own tubes: every event of an active tube lands at its pixel,
// its time from its buffer's time stamp and the anchor, and the triggers and header
// parameters in their logs; inactive tubes leave nothing.
TEST(EventFileWriter, EventsOfTwoModulesAtTheirPixelsAndTimes)
{
    TempDir dir;
    const Mesy::ViveRER::ActiveTable active{tubes({0, 29, 63}), tubes({5})};
    Mesy::ViveRER::SourceTable sources(2, {Mesy::PARAMETER_MONITOR_0, Mesy::PARAMETER_UNUSED,
                                           Mesy::PARAMETER_UNUSED, Mesy::PARAMETER_UNUSED});
    Mesy::ViveRERCWSteadySample store(active, sources, cellsOfTwoModules(), {{0, 1023}, {0, 1023}, {0, 1023}, {0, 1023}},
                                      "");
    std::ostringstream report;
    Mesy::DataBufferDecoder decoder(store, report);
    auto setup = setupOf(active);
    // Module 0 carries monitor counter 0 in slot 0 and its event counter in slot 1.
    sources[0][1] = Mesy::PARAMETER_EVENT_COUNTER;
    setup.sources = sources;
    EventFileWriter writer(dir.file("run.nxs"), setup);
    decoder.setSink(&writer);
    std::string cause;
    ASSERT_TRUE(writer.open(cause)) << cause;
    // Module clock 1000 ticks at 1.5 s after the epoch.
    writer.anchor(1000, 1'500'000'000);

    feed(decoder, DataBufferWriter(1, 0, 1000, {7, 0, 0, 0})
                      .neutron(0, 0, 100, 512, 3)      // module 0 tube 0
                      .neutron(3, 5, 200, 1023, 0x7FFFF) // tube 29, the largest offset
                      .neutron(0, 1, 50, 17, 4)        // tube 1: inactive
                      .trigger(1, 7, 12345, 10));
    feed(decoder, DataBufferWriter(1, 1, 900, {3, 0, 0, 0}).neutron(0, 5, 1023, 0, 0).trigger(0, 5, 1, 2));
    feed(decoder, DataBufferWriter(2, 0, 5000, {7, 0, 0, 0}).neutron(7, 7, 0, 1, 1)); // tube 63; parameters unchanged
    feed(decoder, DataBufferWriter(3, 0, 6000, {9, 0, 0, 0}).neutron(7, 6, 0, 1, 1)); // tube 62: inactive
    ASSERT_TRUE(writer.close(cause)) << cause;
    EXPECT_EQ(writer.writtenEvents(), 4u);

    Readback file(dir.file("run.nxs"));
    ASSERT_TRUE(file.ok());
    const std::int64_t m1 = 64 * 1024; // module 1's first pixel
    // The pixel is module * 64 * 1024 + tube * 1024 + position, so module 1, tube 5, position 0
    // gives 65536 + 5120. The inactive tubes 1 and 62 leave no id.
    EXPECT_EQ(file.ints(EVENTS + "event_id"),
              (std::vector<std::int64_t>{512, 29 * 1024 + 1023, m1 + 5 * 1024 + 0, 63 * 1024 + 1}));
    // Offsets become nanoseconds at 100 ns per tick, so 0x7FFFF = 524287 ticks gives 52428700.
    EXPECT_EQ(file.ints(EVENTS + "event_time_offset"), (std::vector<std::int64_t>{300, 52428700, 0, 100}));
    EXPECT_EQ(file.ints(EVENTS + "pulse_height"), (std::vector<std::int64_t>{100, 200, 1023, 0}));
    // Each buffer's time zero is 1.5 s plus (time - 1000) * 100 ns: module 1's 900 lies 10 µs
    // before the anchor, and 5000 lies 400 µs after.
    EXPECT_EQ(file.u64(EVENTS + "event_time_zero"),
              (std::vector<std::uint64_t>{1'500'000'000, 1'500'000'000 - 10'000, 1'500'400'000, 1'500'500'000}));
    // Each buffer gets one pulse that indexes its first event. The first pulse holds two events
    // and the next two hold one each. Buffer 3 of module 0 keeps none yet still adds a pulse
    // starting at 4.
    EXPECT_EQ(file.ints(EVENTS + "event_index"), (std::vector<std::int64_t>{0, 2, 3, 4}));
    EXPECT_EQ(file.attribute(EVENTS + "event_time_zero", "offset"), "1970-01-01T00:00:00Z");
    EXPECT_EQ(file.attribute(EVENTS + "event_time_zero", "units"), "ns");
    EXPECT_EQ(file.attribute(EVENTS + "event_time_offset", "units"), "ns");
    EXPECT_EQ(file.attribute(EVENTS, "NX_class"), "NXevent_data");
    EXPECT_EQ(file.attribute("/entry/instrument/detector", "NX_class"), "NXdetector");
    EXPECT_EQ(file.attribute("/entry/instrument", "NX_class"), "NXinstrument");

    // Trigger time is buffer time plus offset: 1000 + 10 ticks gives 1'500'001'000, and 900 + 2
    // gives 1'499'990'200. Cells are written as the module's own numbers, so module 1's cell 0
    // stays 0.
    EXPECT_EQ(file.u64("/entry/trigger_events/time"), (std::vector<std::uint64_t>{1'500'001'000, 1'499'990'200}));
    EXPECT_EQ(file.ints("/entry/trigger_events/value"), (std::vector<std::int64_t>{12345, 1}));
    EXPECT_EQ(file.ints("/entry/trigger_events/module"), (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(file.ints("/entry/trigger_events/cell"), (std::vector<std::int64_t>{1, 0}));
    EXPECT_EQ(file.ints("/entry/trigger_events/source"), (std::vector<std::int64_t>{7, 5}));
    // Logged when a module's parameters change: its first buffer and buffer 3 of module 0.
    EXPECT_EQ(file.ints("/entry/header_parameters/module"), (std::vector<std::int64_t>{0, 1, 0}));
    // Each change logs all four slot values of that module, flattened one change after another.
    EXPECT_EQ(file.u64("/entry/header_parameters/value"),
              (std::vector<std::uint64_t>{7, 0, 0, 0, 3, 0, 0, 0, 9, 0, 0, 0}));
    EXPECT_EQ(file.u64("/entry/header_parameters/time"),
              (std::vector<std::uint64_t>{1'500'000'000, 1'499'990'000, 1'500'500'000}));

    // The monitor counter of each module as NXmonitor, from its header parameters.
    EXPECT_EQ(file.u64("/entry/monitor0_module0/data"), (std::vector<std::uint64_t>{7, 9}));
    // Module 0's counter gets points at buffers 1 and 3 only, because buffer 2 repeats 7.
    EXPECT_EQ(file.u64("/entry/monitor0_module0/time"), (std::vector<std::uint64_t>{1'500'000'000, 1'500'500'000}));
    EXPECT_EQ(file.u64("/entry/monitor0_module1/data"), (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(file.attribute("/entry/monitor0_module1", "NX_class"), "NXmonitor");
    EXPECT_EQ(file.attribute("/entry/monitor0_module1/data", "units"), "counts");
    EXPECT_FALSE(file.has("/entry/monitor7_module0")) << "the event counter is no monitor";

    // The pixel map: [module][tube][position] holds the pixel of the documented mapping.
    EXPECT_EQ(file.shape("/entry/instrument/detector/detector_number"), (std::vector<hsize_t>{2, 64, 1024}));
    const auto map = file.ints("/entry/instrument/detector/detector_number");
    for (const auto& [m, t, p] : {std::array<int, 3>{0, 0, 0}, {0, 29, 1023}, {1, 5, 0}, {1, 63, 1023}})
        EXPECT_EQ(map[static_cast<std::size_t>((m * 64 + t) * 1024 + p)], EventFileWriter::pixel(m, t, p));
    EXPECT_EQ(file.ints("/entry/instrument/detector/amplitude_window"), (std::vector<std::int64_t>{10, 900}));
    // The flags are flat with 64 per module, so module 1's tube 5 sits at 64 + 5.
    const auto activeTubes = file.ints("/entry/instrument/detector/active_tubes");
    ASSERT_EQ(activeTubes.size(), 128u);
    EXPECT_EQ(activeTubes[29] + activeTubes[63] + activeTubes[0] + activeTubes[64 + 5], 4);
    EXPECT_EQ(activeTubes[1] + activeTubes[64], 0);
    EXPECT_EQ(file.text("/entry/instrument/detector/variant"), "steady");
    EXPECT_EQ(file.text("/entry/instrument/detector/setup/module_addresses"), "127.0.0.1:54321, 127.0.0.1:54322");
    EXPECT_EQ(file.text("/entry/instrument/detector/setup/time"), "5 s");
    // ISO 8601 with the offset, as +hh:mm.
    for (const char* field : {"/entry/start_time", "/entry/end_time"}) {
        const std::string time = file.text(field);
        // The 25 characters are the date (10), 'T', the time (8), the sign, hh, ':' and mm, which
        // puts the offset's colon at index 22.
        ASSERT_EQ(time.size(), 25u) << field << ": " << time;
        EXPECT_EQ(time[10], 'T');
        EXPECT_EQ(time[22], ':');
    }
}

// Only what the store was handed: while the gate is closed no event reaches the file.
TEST(EventFileWriter, ClosedGateWritesNothing)
{
    TempDir dir;
    const Mesy::ViveRER::ActiveTable active{tubes({0})};
    Mesy::ViveRERKAVELPowderGatedByMonitorPulse store(active, {{0, 1023}}, Mesy::PARAMETER_REAR_DIGITAL_0, 0, "", true,
                                                      0);
    std::ostringstream report;
    Mesy::DataBufferDecoder decoder(store, report);
    EventFileWriter writer(dir.file("gated.nxs"), setupOf(active));
    decoder.setSink(&writer);
    std::string cause;
    ASSERT_TRUE(writer.open(cause)) << cause;
    // Slot 0 reads 0, 1 and 0 across the three buffers; only the event of the buffer reading 1
    // reaches the file.
    feed(decoder, DataBufferWriter(1, 0, 100, {0, 0, 0, 0}).neutron(0, 0, 1, 2, 0).neutron(0, 0, 1, 3, 0));
    feed(decoder, DataBufferWriter(2, 0, 200, {1, 0, 0, 0}).neutron(0, 0, 1, 4, 0));
    feed(decoder, DataBufferWriter(3, 0, 300, {0, 0, 0, 0}).neutron(0, 0, 1, 5, 0));
    ASSERT_TRUE(writer.close(cause)) << cause;
    Readback file(dir.file("gated.nxs"));
    EXPECT_EQ(file.ints(EVENTS + "event_id"), (std::vector<std::int64_t>{4}));
    // All three buffers still become pulses; the first writes nothing, so pulse 2 starts at 0 and
    // pulse 3 at 1.
    EXPECT_EQ(file.ints(EVENTS + "event_index"), (std::vector<std::int64_t>{0, 0, 1}));
    // Without an anchor the first buffer's time stamp is its arrival: later buffers
    // follow at 100 ns per tick.
    const auto zero = file.u64(EVENTS + "event_time_zero");
    ASSERT_EQ(zero.size(), 3u);
    EXPECT_EQ(zero[1] - zero[0], 10'000u);
    EXPECT_EQ(zero[2] - zero[0], 20'000u);
}

// The file is readable, events and all, while the acquisition still runs: each append
// is flushed within the flush period. Beyond the memory allowed, events are dropped and
// counted, and the index stays consistent with what was written.
TEST(EventFileWriter, FlushedWhileRunningAndDropsBeyondItsMemory)
{
    TempDir dir;
    const Mesy::ViveRER::ActiveTable active{tubes({0})};
    Mesy::ViveRERCWSteadySample store(active, Mesy::ViveRER::SourceTable(1, {Mesy::PARAMETER_UNUSED,
                                                                              Mesy::PARAMETER_UNUSED,
                                                                              Mesy::PARAMETER_UNUSED,
                                                                              Mesy::PARAMETER_UNUSED}),
                                      Mesy::ViveRER::CellTable(1), {{0, 1023}}, "");
    std::ostringstream report;
    Mesy::DataBufferDecoder decoder(store, report);
    EventFileWriter::Options options;
    options.chunkEvents = 2;
    options.flushPeriod = std::chrono::milliseconds(20);
    // With only three events allowed in memory, the five events below overflow it.
    options.maxPendingEvents = 3;
    EventFileWriter writer(dir.file("live.nxs"), setupOf(active), options);
    decoder.setSink(&writer);
    std::string cause;
    ASSERT_TRUE(writer.open(cause)) << cause;
    // Not anchored yet: everything stays in memory, and the fourth and fifth are dropped.
    feed(decoder, DataBufferWriter(1, 0, 100)
                      .neutron(0, 0, 1, 1, 0)
                      .neutron(0, 0, 1, 2, 0)
                      .neutron(0, 0, 1, 3, 0)
                      .neutron(0, 0, 1, 4, 0)
                      .neutron(0, 0, 1, 5, 0));
    // Three events fit in memory, and the fourth and fifth count as dropped.
    EXPECT_EQ(writer.dropped(), 2u);
    // Polls every 5 ms, for up to 10 s, until n events are written, and returns the count reached
    // so a timeout fails the assertion.
    const auto written = [&](std::uint64_t n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (writer.writtenEvents() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return writer.writtenEvents();
    };
    // Anchoring lets the three held events go to the file.
    writer.anchor(100, 2'000'000'000);
    ASSERT_EQ(written(3), 3u);
    // Written out, the memory takes events again.
    feed(decoder, DataBufferWriter(2, 0, 200).neutron(0, 0, 1, 6, 0));
    ASSERT_EQ(written(4), 4u);
    EXPECT_EQ(writer.dropped(), 2u);
    if (!external::available({"/usr/bin/h5dump", "--version"}))
        GTEST_SKIP() << "hdf5-tools (h5dump) is not installed";
    // Another process reads the file from the disk; the writer holds its lock on it.
    EXPECT_EQ(dumped(dir.file("live.nxs"), EVENTS + "event_id"), (std::vector<std::int64_t>{1, 2, 3, 6}));
    // The second pulse starts at 3, after the three kept events of the first.
    EXPECT_EQ(dumped(dir.file("live.nxs"), EVENTS + "event_index"), (std::vector<std::int64_t>{0, 3}));
    ASSERT_TRUE(writer.close(cause)) << cause;
}

// The histograms of the run beside its events, in counts: a tube's position and
// amplitude spectra as the store holds them.
TEST(EventFileWriter, HistogramsOfTheStoreAsNXdata)
{
    TempDir dir;
    const Mesy::ViveRER::ActiveTable active{tubes({2, 3})};
    const Mesy::PARAMETER_SRC u = Mesy::PARAMETER_UNUSED;
    Mesy::ViveRERCWSteadySample store(active, Mesy::ViveRER::SourceTable(1, {u, u, u, u}),
                                      Mesy::ViveRER::CellTable(1), {{0, 1023}, {100, 200}}, "");
    std::ostringstream report;
    Mesy::DataBufferDecoder decoder(store, report);
    EventFileWriter writer(dir.file("h.nxs"), setupOf(active));
    decoder.setSink(&writer);
    std::string cause;
    ASSERT_TRUE(writer.open(cause)) << cause;
    // This fails because no event has been fed yet.
    EXPECT_FALSE(writer.writeHistograms(store, cause)) << "only after the events";
    feed(decoder, DataBufferWriter(1, 0, 0).neutron(0, 2, 7, 40, 0).neutron(0, 3, 150, 41, 0).neutron(0, 3, 300, 42, 0));
    std::string closing;
    // The events end with close; the histograms need the writer thread gone first.
    writer.anchor(0, 0);
    ASSERT_TRUE(writer.close(closing)) << closing;
    EXPECT_FALSE(writer.writeHistograms(store, cause)) << "not after the close";

    EventFileWriter second(dir.file("h2.nxs"), setupOf(active));
    decoder.setSink(&second);
    ASSERT_TRUE(second.open(cause)) << cause;
    // The store keeps counting across writers and now holds all four events, so the histograms
    // below include the first writer's buffer too.
    feed(decoder, DataBufferWriter(2, 0, 0).neutron(0, 3, 150, 41, 0));
    // stop ends the event writing, so writeHistograms can run before close.
    second.stop();
    ASSERT_TRUE(second.writeHistograms(store, cause)) << cause;
    ASSERT_TRUE(second.close(cause)) << cause;
    Readback file(dir.file("h2.nxs"));
    // There is one row per active tube.
    EXPECT_EQ(file.shape("/entry/position_spectra/counts"), (std::vector<hsize_t>{2, 1024}));
    const auto position = file.ints("/entry/position_spectra/counts");
    const auto amplitude = file.ints("/entry/amplitude_spectra/counts");
    // Tube 2 is row 0 and tube 3 is row 1. Tube 3's window of 100 to 200 keeps amplitude 300 out
    // of its position spectrum, but its amplitude spectrum still counts that event.
    EXPECT_EQ(position[40], 1);
    EXPECT_EQ(position[1024 + 41], 2);
    EXPECT_EQ(position[1024 + 42], 0) << "amplitude 300 is outside tube 3's window";
    EXPECT_EQ(amplitude[7], 1);
    EXPECT_EQ(amplitude[1024 + 150], 2);
    EXPECT_EQ(amplitude[1024 + 300], 1);
    EXPECT_EQ(file.attribute("/entry/position_spectra/counts", "units"), "counts");
    EXPECT_EQ(file.attribute("/entry/amplitude_spectra", "NX_class"), "NXdata");
    EXPECT_EQ(file.attribute("/entry/amplitude_spectra", "signal"), "counts");
}

TEST(EventFileWriter, NoFileWhereNoDirectory)
{
    TempDir dir;
    EventFileWriter writer(dir.file("missing/run.nxs"), setupOf({tubes({0})}));
    std::string cause;
    EXPECT_FALSE(writer.open(cause));
    EXPECT_NE(cause.find(dir.file("missing/run.nxs")), std::string::npos) << cause;
    EXPECT_NE(cause.find("no directory"), std::string::npos) << cause;
    // A close after a failed open still returns true.
    EXPECT_TRUE(writer.close(cause));
}

} // namespace
