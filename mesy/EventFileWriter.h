#pragma once

#include "mesy/EventSink.h"
#include "mesy/ViveRER.h"
#include "rawdata/Hdf5Handle.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Mesy {

// Writes every neutron event of an acquisition to a NeXus file (HDF5) while it runs:
// an NXevent_data group "events" in the NXdetector "detector" of /entry/instrument,
//   event_id           int32, the pixel: (module x 64 + tube) x 1024 + position, with
//                      tube = 8 x MPSD + channel; detector_number beside it maps
//                      [module][tube][position] to the pixel
//   event_time_offset  int32, ns after the event's event_time_zero
//   event_time_zero    uint64, ns since the Unix epoch, one per data buffer: its time
//                      stamp, anchored to the wall clock at the start
//   event_index        int64, the first event of each event_time_zero
//   pulse_height       uint16, the amplitude
// the trigger events and the header parameters as NXlog, the monitor counters that
// header parameters carry as NXmonitor "monitor<k>_module<m>", the set-up as fields.
//
// The receive thread only appends to memory; a writer thread of its own appends that
// to the file's chunked datasets and flushes at least once a flush period, so a killed
// process leaves a readable file up to its last flush. HDF5 is used by one thread at a
// time: open before, the writer thread between, close after.
class EventFileWriter : public EventSink {
public:
    static constexpr int TUBES = 64;
    static constexpr int POSITIONS = 1024;
    static constexpr std::int64_t NS_PER_TICK = 100; // the module clock counts 100 ns

    static std::int32_t pixel(int module, int tube, int position)
    {
        return (module * TUBES + tube) * POSITIONS + position;
    }

    struct Setup {
        std::vector<int> modules;              // ids of the modules given
        std::vector<std::string> addresses;    // "HOST:PORT" of each
        ViveRER::ActiveTable active;           // rows: module ids 0 ... highest
        ViveRER::SourceTable sources;          // header parameter sources, rows as active
        std::array<int, 2> window{0, 1023};    // amplitude window of every tube
        std::string variant;
        std::vector<std::pair<std::string, std::string>> settings; // further set-up, as text
        std::string creator = "kavel_detector";
    };
    struct Options {
        std::uint64_t chunkEvents = 1 << 16;
        int deflate = 1; // level; 0 stores uncompressed
        std::chrono::milliseconds flushPeriod{1000};
        // Events held in memory when the file falls behind; further ones are dropped
        // and counted.
        std::uint64_t maxPendingEvents = std::uint64_t{1} << 26;
    };

    EventFileWriter(std::string path, Setup setup, Options options);
    explicit EventFileWriter(std::string path, Setup setup) : EventFileWriter(std::move(path), std::move(setup), {}) {}
    ~EventFileWriter() override;
    EventFileWriter(const EventFileWriter&) = delete;
    EventFileWriter& operator=(const EventFileWriter&) = delete;

    // Creates the file (replacing one there), writes the set-up and starts the writer
    // thread. False with the file and HDF5's or the system's reason in cause.
    bool open(std::string& cause);
    // The module clock reading ticks at the wall-clock time wallNs (ns since the
    // epoch), as the start's answer gives it. Events are held until it is known; without
    // it the first buffer's time stamp is taken at the buffer's arrival.
    void anchor(std::uint64_t ticks, std::int64_t wallNs);

    void beginBuffer(const DataBuffer::Header& header) override;
    void neutron(int tube, int amplitude, int position, std::uint32_t offset) override
    {
        if (pending.eventId.size() >= options.maxPendingEvents) {
            ++droppedEvents;
            return;
        }
        pending.eventId.push_back(pixel(module, tube, position));
        pending.timeOffset.push_back(static_cast<std::int32_t>(offset * NS_PER_TICK));
        pending.pulseHeight.push_back(static_cast<std::uint16_t>(amplitude));
        ++eventCount;
    }
    void trigger(unsigned cell, unsigned source, unsigned data, std::uint32_t offset) override;
    void endBuffer() override;

    // Ends the writer thread once it wrote what is pending; the sink takes nothing more.
    void stop();
    // After stop: the histograms of the store's variant as NXdata.
    bool writeHistograms(ViveRER& store, std::string& cause);
    // Writes what is pending and the end time and closes the file; false with the reason.
    bool close(std::string& cause);

    // Written to the file so far, and dropped because the file fell behind.
    std::uint64_t writtenEvents() const;
    std::uint64_t dropped() const;
    const std::string& path() const { return file; }

private:
    // What the receive thread collected since the writer thread took the last batch.
    struct Batch {
        std::vector<std::int32_t> eventId, timeOffset;
        std::vector<std::uint16_t> pulseHeight;
        std::vector<std::uint64_t> zeroTicks;
        std::vector<std::int64_t> index;
        std::vector<std::uint64_t> triggerTicks;
        std::vector<std::int32_t> triggerModule, triggerCell, triggerSource;
        std::vector<std::uint32_t> triggerData;
        std::vector<std::uint64_t> parameterTicks;
        std::vector<std::int32_t> parameterModule;
        std::vector<std::uint64_t> parameters; // four per row
        void clear();
        void reserve(std::size_t events);
        bool empty() const { return zeroTicks.empty() && triggerTicks.empty() && parameterTicks.empty(); }
    };
    class Column;
    // A monitor counter carried by header parameter slot of module.
    struct Monitor {
        int module, slot;
        std::unique_ptr<Column> time, counts;
    };

    void run();
    std::size_t room() const;
    bool append(const Batch& batch);
    std::uint64_t toNs(std::uint64_t ticks) const;
    bool fail(const std::string& what);

    std::string file;
    Setup setup;
    Options options;
    std::unique_ptr<Hdf5Handle> handle;
    std::vector<std::unique_ptr<Column>> columns;
    std::vector<Monitor> monitors;
    std::thread writer;

    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool anchored = false;
    std::uint64_t anchorTicks = 0;
    std::int64_t anchorNs = 0;
    // The anchor as the writer thread took it with its last batch.
    std::uint64_t usedTicks = 0;
    std::int64_t usedNs = 0;
    bool startWritten = false;
    std::string failure;
    std::uint64_t written = 0;

    // The receive thread's own; pending under mutex between beginBuffer and endBuffer.
    Batch pending;
    int module = 0;
    std::uint64_t bufferTicks = 0;
    std::int64_t eventCount = 0;
    std::uint64_t droppedEvents = 0;
    bool firstSeen = false;
    std::uint64_t firstTicks = 0;
    std::int64_t firstNs = 0;
    std::vector<std::array<std::uint64_t, 4>> lastParameters;
    std::vector<bool> parametersSeen;
};

} // namespace Mesy
