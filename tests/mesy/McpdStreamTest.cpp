// The simulated MCPD's data stream on its own: built buffers, and buffers received over
// loopback with a plain socket, decoded here from the buffer layout.
#include "sim/LoopbackUdp.h"
#include "sim/McpdDataStream.h"
#include "sim/McpdImage.h"
#include "sim/McpdModule.h"
#include "sim/McpdSyncBus.h"
#include "tests/mesy/CommandWords.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using sim::McpdDataStream;
using sim::McpdImage;
using sim::McpdModule;
using Words = std::vector<std::uint16_t>;

// Event offsets take the low 19 bits of each 48-bit event, so every offset is below this limit,
// 524288.
constexpr std::uint64_t OFFSET_LIMIT = 1u << 19;

// Joins three 16-bit words, lowest first, into one 48-bit value; words at to at + 2 must exist.
// For example {0x5678, 0x1234, 0x0001} gives 0x000112345678.
std::uint64_t word48(const Words& w, std::size_t at)
{
    return w[at] | std::uint64_t{w[at + 1]} << 16 | std::uint64_t{w[at + 2]} << 32;
}

// One data buffer, decoded.
struct Buffer {
    // number is header word 3; id is the high byte of word 5.
    std::uint16_t number = 0, id = 0;
    // Buffer time from words 6 to 8; an event's absolute time is this plus its offset.
    std::uint64_t time = 0;
    // The four 48-bit parameters held in words 9 to 20.
    std::array<std::uint64_t, 4> parameters{};
    struct Event {
        // Bit 47 of the event; it picks which field group below is filled, and the other group
        // stays zero.
        bool trigger;
        // tube is 0..63, built from two 3-bit fields; position and amplitude are 0..1023.
        unsigned tube, position, amplitude; // neutrons
        // cell is 0..15, source 0..7 and data 21 bits.
        unsigned cell, source, data;        // triggers
        std::uint64_t offset;
    };
    std::vector<Event> events;
};

// Reads a 21-word header followed by 3-word events. It needs at least 21 words and checks nothing
// else; take() checks the layout first.
Buffer decode(const Words& w)
{
    Buffer b;
    b.number = w[3];
    b.id = w[5] >> 8;
    b.time = word48(w, 6);
    for (int p = 0; p < 4; ++p)
        b.parameters[p] = word48(w, 9 + 3 * p);
    // The condition i + 2 < size keeps only whole events, so up to two trailing words are ignored.
    for (std::size_t i = 21; i + 2 < w.size(); i += 3) {
        const std::uint64_t e = word48(w, i);
        Buffer::Event event{};
        event.trigger = e >> 47;
        event.offset = e & (OFFSET_LIMIT - 1);
        if (event.trigger) {
            event.cell = (e >> 40) & 0xF;
            event.source = (e >> 44) & 0x7;
            event.data = (e >> 19) & 0x1FFFFF;
        } else {
            // Eight times bits 44..46 plus bits 39..41: fields 5 and 3 give tube 43.
            event.tube = static_cast<unsigned>(8 * ((e >> 44) & 0x7) + ((e >> 39) & 0x7));
            event.position = (e >> 19) & 0x3FF;
            event.amplitude = (e >> 29) & 0x3FF;
        }
        b.events.push_back(event);
    }
    return b;
}

using Counts = std::map<std::tuple<unsigned, unsigned, unsigned>, std::uint64_t>;

// Sums counts per tube, position and amplitude, skipping zero-count cells and merging repeated
// ones. For smallImage the two (29, 1023, 0) cells give 7, the zero cell is left out, and three
// keys remain.
Counts countsOf(const McpdImage& image)
{
    Counts counts;
    for (const auto& cell : image.cells())
        if (cell.count)
            counts[{cell.tube, cell.position, cell.amplitude}] += cell.count;
    return counts;
}

// Counts one per neutron; trigger events are skipped so the result can be compared with countsOf.
void addNeutrons(const Buffer& b, Counts& counts)
{
    for (const auto& e : b.events)
        if (!e.trigger)
            ++counts[{e.tube, e.position, e.amplitude}];
}

// Five cells totalling 1010 counts, including a repeated cell and a zero-count cell.
std::shared_ptr<const McpdImage> smallImage()
{
    return std::make_shared<const McpdImage>(std::vector<McpdImage::Cell>{
        {0, 10, 100, 3}, {29, 1023, 0, 5}, {63, 512, 1023, 1000}, {7, 7, 7, 0}, {29, 1023, 0, 2}});
}

// A plain datagram socket on 127.0.0.1 that takes the data buffers.
class DataSink {
public:
    // Asks openLoopbackUdp for port 0 and keeps the port it reports in boundPort. The 4 MiB
    // receive buffer lets high-rate bursts queue while the test reads.
    DataSink()
    {
        fd = sim::openLoopbackUdp(0, boundPort);
        const int room = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    ~DataSink() { close(fd); }
    // Copying is deleted so only one object closes the descriptor.
    DataSink(const DataSink&) = delete;
    DataSink& operator=(const DataSink&) = delete;

    std::uint16_t port() const { return boundPort; }
    // The next datagram as words; empty after the time limit.
    Words receive(std::chrono::milliseconds limit)
    {
        // Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. A
        // zero timeval means no timeout, which is why take() never passes 0 ms.
        timeval t{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        // 65536 bytes holds any UDP datagram.
        std::vector<unsigned char> bytes(65536);
        const ssize_t n = recv(fd, bytes.data(), bytes.size(), 0);
        // A timeout or error returns empty words and leaves lastBytes from the previous datagram.
        if (n <= 0)
            return {};
        lastBytes = static_cast<std::size_t>(n);
        // An odd trailing byte is dropped from the words, but lastBytes keeps the real size so
        // take() can flag it.
        Words w(lastBytes / 2);
        std::memcpy(w.data(), bytes.data(), w.size() * 2);
        return w;
    }
    std::size_t lastSize() const { return lastBytes; }

private:
    int fd = -1;
    std::uint16_t boundPort = 0;
    std::size_t lastBytes = 0;
};

// A module on loopback, set up through its command buffers to stream to a DataSink.
class StreamingModule : public ::testing::Test {
protected:
    void open(McpdModule::Options options)
    {
        options.id = ID;
        module = std::make_unique<McpdModule>(options);
        ASSERT_TRUE(module->open());
        ASSERT_TRUE(module->start());
        Words setup(14, 0);
        setup[4] = 127;
        setup[7] = 1;
        setup[9] = sink.port();
        send(5, setup);
    }
    // Only a module that open created is stopped.
    void TearDown() override
    {
        if (module)
            module->stop();
    }
    // Streams the small image exactly once, at rate events per second.
    static McpdModule::Options exactSmallImage(double rate)
    {
        McpdModule::Options options;
        options.stream.image = smallImage();
        options.stream.exact = true;
        options.stream.rate = rate;
        return options;
    }
    void send(std::uint16_t cmd, const Words& data)
    {
        // Each command takes the next number from the fixture counter, starting at 0; the module
        // must give a non-empty reply.
        const Words w = commandWords(number++, cmd, ID, data);
        unsigned fault = 0;
        ASSERT_FALSE(module->serve(reinterpret_cast<const unsigned char*>(w.data()), w.size() * 2, fault).empty());
    }
    // Receives until done() holds, then stops the acquisition and takes what is left.
    std::vector<Buffer> collect(const std::function<bool(const McpdModule::StreamCounts&)>& done)
    {
        std::vector<Buffer> buffers;
        // The loop gives up after 10 s of wall time even if done never holds, so a stalled stream
        // fails the later checks instead of hanging.
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (!done(module->streamCounts()) && std::chrono::steady_clock::now() < limit)
            take(buffers, 50ms);
        // Command 2 stops the acquisition; buffers already in flight are then drained with 1 ms
        // waits until one comes up empty.
        send(2, {});
        while (take(buffers, 0ms)) {
        }
        return buffers;
    }
    bool take(std::vector<Buffer>& buffers, std::chrono::milliseconds limit)
    {
        // 0 ms becomes 1 ms because a zero receive timeout would block forever.
        const Words w = sink.receive(limit == 0ms ? 1ms : limit);
        if (w.empty())
            return false;
        // Each datagram must fit maxBytes and hold whole words, a 21-word header and whole 3-word
        // events. Word 0 is the length in words, word 1 has its top bit clear, and word 2 is the
        // header length. These are EXPECTs, so a bad buffer is still decoded and kept.
        EXPECT_LE(sink.lastSize(), maxBytes);
        EXPECT_EQ(sink.lastSize() % 2, 0u);
        EXPECT_GE(w.size(), 21u);
        EXPECT_EQ((w.size() - 21) % 3, 0u);
        EXPECT_EQ(w[0], w.size());
        EXPECT_EQ(w[1] & 0x8000, 0) << "a data buffer";
        EXPECT_EQ(w[2], 21);
        buffers.push_back(decode(w));
        return true;
    }

    static constexpr std::uint8_t ID = 3;
    DataSink sink;
    std::unique_ptr<McpdModule> module;
    // Command numbers, one per send.
    std::uint16_t number = 0;
    // The size limit take() checks; a test raises it before asking the module for larger buffers.
    std::size_t maxBytes = McpdDataStream::ETHERNET_BYTES;
};

TEST_F(StreamingModule, StreamsTheExactImageInNumberedBuffersUntilStopped)
{
    McpdModule::Options options = exactSmallImage(200000);
    // With gaps 4, one buffer number is skipped after every four buffers.
    options.stream.gaps = 4;
    open(options);
    // Parameters 0, 1 and 2 get sources 0, 7 and 8; the checks below read them as the monitor, the
    // events so far and the buffer time.
    send(11, {0, 0}); // monitor 0
    send(11, {1, 7}); // event counter
    send(11, {2, 8}); // clock
    // Sets the clock to 0x000112345678, words lowest first.
    send(7, {0x5678, 0x1234, 0x0001});
    send(1, {});
    const auto buffers = collect([](const auto& c) { return c.imageDone; });

    ASSERT_FALSE(buffers.empty());
    Counts seen;
    std::uint64_t eventsBefore = 0, lastTime = buffers[0].time;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        const Buffer& b = buffers[i];
        // The expected numbers run 0, 1, 2, 3, 5, 6, 7, 8, 10: buffer i = 4 has number 5 and i = 8
        // has 10.
        EXPECT_EQ(b.number, i + i / 4) << "one number left out after every 4 buffers";
        EXPECT_EQ(b.id, ID);
        EXPECT_EQ(b.parameters[1], eventsBefore);
        EXPECT_EQ(b.parameters[2], b.time);
        EXPECT_GE(b.time, lastTime);
        for (const auto& e : b.events) {
            EXPECT_FALSE(e.trigger);
            // Absolute event times never go back, within a buffer or across buffers.
            EXPECT_GE(b.time + e.offset, lastTime);
            lastTime = b.time + e.offset;
        }
        addNeutrons(b, seen);
        eventsBefore += b.events.size();
    }
    // The clock was set before the start, so the first buffer cannot be earlier.
    EXPECT_GE(buffers[0].time, 0x000112345678u);
    EXPECT_EQ(seen, countsOf(*smallImage()));
    // Every buffer the module counted must have arrived.
    EXPECT_EQ(module->streamCounts().buffers, buffers.size());
    EXPECT_FALSE(module->streamCounts().streaming);
    // Nothing more may arrive once the drain in collect has ended.
    EXPECT_TRUE(sink.receive(100ms).empty()) << "nothing after the stop";
}

// Timer 0 every 1 ms on cell 0, the monitor pulse (5 ms closed, 5 ms open) on cell 4, the
// rotation pulse every 4 ms on cell 5; parameter 0 reads the monitor pulse.
TEST_F(StreamingModule, TriggerEventsAndAMonitorGateOverTheExactImage)
{
    McpdModule::Options options = exactSmallImage(50000);
    options.stream.monitorClosedMs = 5;
    options.stream.monitorOpenMs = 5;
    options.stream.rotationMs = 4;
    open(options);
    // Timer 0 set to 100; its triggers below come every 10000 ticks, which is the 1 ms of the
    // comment above.
    send(10, {0, 100});
    // Cell words are cell, source, compare: cell 0 takes source 1, cell 4 source 5 and cell 5
    // source 6.
    send(9, {0, 1, 0});
    send(9, {4, 5, 0});
    send(9, {5, 6, 0});
    send(11, {0, 4});
    send(1, {});
    const auto buffers = collect([](const auto& c) { return c.imageDone; });

    ASSERT_FALSE(buffers.empty());
    // All times below are taken relative to the first buffer.
    const std::uint64_t start = buffers[0].time;
    std::map<unsigned, std::vector<std::pair<std::uint64_t, unsigned>>> triggers; // by cell
    Counts open;
    std::uint64_t closedNeutrons = 0;
    for (const Buffer& b : buffers) {
        const std::uint64_t level = b.parameters[0];
        // The monitor period is 10 ms, or 100000 ticks, with level 1 in its second half: t =
        // 120000 gives phase 20000 and level 0, while t = 160000 gives level 1.
        EXPECT_EQ(level, (b.time - start) % 100000 >= 50000 ? 1u : 0u);
        for (const auto& e : b.events) {
            const std::uint64_t t = b.time + e.offset - start;
            if (e.trigger) {
                triggers[e.cell].push_back({t, e.data});
                // The source each used cell was given above, indexed by cell.
                EXPECT_EQ(e.source, std::vector<unsigned>({1, 0, 0, 0, 5, 6})[e.cell]);
            } else {
                EXPECT_EQ(t % 100000 >= 50000 ? 1u : 0u, level) << "a buffer never spans an edge";
                closedNeutrons += level == 0;
            }
        }
        // Only open-gate buffers are compared with the image; neutrons also arrive while the gate
        // is closed, as closedNeutrons shows.
        if (level == 1)
            addNeutrons(b, open);
    }
    EXPECT_EQ(open, countsOf(*smallImage())) << "the image comes while the gate is open";
    EXPECT_GT(closedNeutrons, 0u);
    ASSERT_GT(triggers[0].size(), 5u);
    for (std::size_t k = 0; k < triggers[0].size(); ++k)
        EXPECT_EQ(triggers[0][k], std::make_pair(10000 * (k + 1), static_cast<unsigned>(k + 1)));
    ASSERT_GT(triggers[5].size(), 2u);
    for (std::size_t k = 0; k < triggers[5].size(); ++k)
        EXPECT_EQ(triggers[5][k], std::make_pair(40000 * (k + 1), static_cast<unsigned>(k + 1)));
    ASSERT_GT(triggers[4].size(), 2u);
    for (std::size_t k = 0; k < triggers[4].size(); ++k)
        EXPECT_EQ(triggers[4][k], std::make_pair(50000 * (k + 1), static_cast<unsigned>((k + 1) % 2)));
}

TEST_F(StreamingModule, BuffersAsLargeAsAsked)
{
    McpdModule::Options options;
    options.stream.bufferBytes = 9000;
    options.stream.rate = 2e6;
    // Raised so that take() accepts the 9000-byte datagrams.
    maxBytes = 9000;
    open(options);
    send(1, {});
    const auto buffers = collect([](const auto& c) { return c.buffers >= 20; });
    ASSERT_GE(buffers.size(), 20u);
    // (9000 / 2 − 21) / 3 = 1493 events in a full buffer.
    EXPECT_EQ(buffers[5].events.size(), (9000 / 2 - 21) / 3) << "full at this rate";
    EXPECT_EQ(module->streamCounts().undelivered, 0u);
}

TEST(McpdDataStream, BufferCapacityFollowsTheSizeAsked)
{
    // Capacity is (bytes / 2 − 21) / 3: 1472 gives 238 and 9000 gives 1493. Sizes too small for an
    // event still get 1, and sizes above 65502 stay at 10910.
    const std::pair<std::size_t, std::size_t> cases[] = {{10, 1},      {48, 1},        {1472, 238},
                                                         {9000, 1493}, {65502, 10910}, {70000, 10910}};
    for (const auto& [bytes, events] : cases) {
        McpdDataStream::Options options;
        options.bufferBytes = bytes;
        EXPECT_EQ(McpdDataStream(options, {}).eventsPerBuffer(), events) << bytes;
    }
}

// Everything up to a second of module time, as words.
std::vector<Words> run(const McpdDataStream::Options& options, const McpdDataStream::Setup& setup)
{
    // Keeps every buffer next reports, bounded by one second of module ticks.
    McpdDataStream stream(options, setup);
    std::vector<Words> buffers;
    Words w;
    while (stream.next(McpdDataStream::TICKS_PER_SECOND, w))
        buffers.push_back(w);
    return buffers;
}

TEST(McpdDataStream, ASeedGivesTheSameStreamAndDrawsFollowTheImage)
{
    McpdDataStream::Options options;
    options.image = smallImage();
    options.rate = 100000;
    options.seed = 7;
    McpdDataStream::Setup setup;
    setup.cellSources[0] = 1;
    // Timer 0 on cell 0 mixes trigger events into the stream, so the seed comparison covers them
    // too.
    setup.timers[0] = 50;
    const auto first = run(options, setup);
    // The same seed must repeat every word, and another seed must change them.
    EXPECT_EQ(first, run(options, setup));
    options.seed = 8;
    EXPECT_NE(first, run(options, setup));

    Counts drawn;
    std::uint64_t neutrons = 0;
    for (const auto& w : first) {
        const Buffer b = decode(w);
        addNeutrons(b, drawn);
        for (const auto& e : b.events)
            neutrons += !e.trigger;
    }
    // 100000 neutrons per second over one second.
    EXPECT_NEAR(neutrons, 100000.0, 300) << "the rate";
    // Three keys: the zero-count cell never draws, and the repeated cell is merged.
    EXPECT_EQ(drawn.size(), 3u);
    // Shares follow the image counts: 1000 of 1010 for this cell and 7 of 1010 for the merged one.
    EXPECT_NEAR(drawn[std::make_tuple(63u, 512u, 1023u)] / double(neutrons), 1000.0 / 1010, 0.005);
    EXPECT_NEAR(drawn[std::make_tuple(29u, 1023u, 0u)] / double(neutrons), 7.0 / 1010, 0.002);
}

TEST(McpdDataStream, CompareRegisterTriggersEveryPowerOfTwoMonitorCounts)
{
    McpdDataStream::Options options;
    // Rate 0 leaves only trigger events.
    options.rate = 0;
    McpdDataStream::Setup setup;
    setup.cellSources[1] = 7; // monitor 1 counts 200 a second
    setup.cellCompares[1] = 3;
    // 300000 ticks is 30 ms, so 6 counts have passed at 200 per second.
    setup.runTicks = 300'000; // 6 counts before the start
    std::vector<std::pair<std::uint64_t, unsigned>> triggers;
    for (const auto& w : run(options, setup))
        for (const auto& e : decode(w).events)
            if (e.trigger)
                triggers.push_back({word48(w, 6) + e.offset, e.data});
    // Compare 3 fires on every multiple of 8 counts. Within the second the count goes from 6 to
    // 206, so the triggers are 8 to 200, 25 in all. Count 8 comes 2 counts after the start, at 10
    // ms or 100000 ticks, and count 16 comes 40 ms later, at 500000; data is the count.
    ASSERT_EQ(triggers.size(), 25u);
    EXPECT_EQ(triggers[0], std::make_pair(std::uint64_t{100'000}, 8u));
    EXPECT_EQ(triggers[1], std::make_pair(std::uint64_t{500'000}, 16u));
}

TEST(McpdImage, ReadsCellLinesAndNamesTheBadLine)
{
    McpdImage image;
    std::string error;
    // Comment lines, blank lines and trailing comments are skipped, so two cells remain with a
    // total of 3 + 5.
    std::istringstream good("# tube position amplitude count\n0 10 100 3\n\n63 1023 1023 5 # last tube\n");
    ASSERT_TRUE(McpdImage::parse(good, image, error)) << error;
    EXPECT_EQ(image.cells().size(), 2u);
    EXPECT_EQ(image.total(), 8u);

    const std::pair<const char*, const char*> bad[] = {
        {"0 10 100\n", "line 1: expects tube position amplitude count"},
        {"1 1 1 1\n64 0 0 1\n", "line 2: tube 0..63, position and amplitude 0..1023, count 0..1000000000000"},
        {"0 1024 0 1\n", "line 1: tube 0..63"},
        {"0 0 0 -1\n", "line 1: tube 0..63"},
        {"0 0 0 1 2\n", "line 1: expects"},
        {"x\n", "line 1: expects"},
    };
    // Each error must start with the row's message; position 1024 and count −1 both give the range
    // message.
    for (const auto& [text, message] : bad) {
        std::istringstream in(text);
        EXPECT_FALSE(McpdImage::parse(in, image, error)) << text;
        EXPECT_EQ(error.rfind(message, 0), 0u) << error;
    }
    EXPECT_FALSE(McpdImage::load("/nonexistent/image", image, error));
}

TEST(McpdSyncBus, ModulesThatAreNotMastersFollowTheMaster)
{
    sim::McpdSyncBus bus;
    McpdModule::Options options;
    // Both modules share this bus.
    options.bus = &bus;
    McpdModule master(options);
    options.master = false;
    options.id = 1;
    McpdModule slave(options);
    // The reply is ignored; only the state on the bus is checked.
    const auto serve = [](McpdModule& m, std::uint16_t cmd, std::uint8_t id) {
        const Words w = commandWords(0, cmd, id, {});
        unsigned fault = 0;
        m.serve(reinterpret_cast<const unsigned char*>(w.data()), w.size() * 2, fault);
    };
    // A start on the master starts the slave as well.
    serve(master, 1, 0);
    EXPECT_TRUE(slave.streamCounts().streaming);
    EXPECT_TRUE(slave.state().running);
    serve(slave, 2, 1);
    EXPECT_TRUE(master.streamCounts().streaming) << "a slave does not drive the bus";
    serve(master, 2, 0);
    EXPECT_FALSE(master.streamCounts().streaming);
    // Continue on the master restarts the slave, and reset on the master stops it.
    serve(master, 3, 0);
    EXPECT_TRUE(slave.streamCounts().streaming);
    serve(master, 0, 0);
    EXPECT_FALSE(slave.state().running);
}

} // namespace
