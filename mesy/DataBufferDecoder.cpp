/*
 * Turns each received data buffer into calls on the ViveRER store. Parameters are registered when
 * a module is first seen or when they change, and each trigger event is registered. Neutron events
 * are stored when their tube maps to an active index and neutrons are enabled. An optional sink
 * receives the same events. Per-module state in modules is touched only by feed, while figures and
 * the totals are atomics bumped by the single feeding thread and read elsewhere. restart clears
 * both between acquisitions.
 */
#include "mesy/DataBufferDecoder.h"

namespace Mesy {

DataBufferDecoder::DataBufferDecoder(ViveRER& daq, std::ostream& out)
    : DAQ(daq), report(out), modules(static_cast<std::size_t>(daq.GetModuleCount())), figures(modules.size())
{
}

void DataBufferDecoder::restart()
{
    modules.assign(modules.size(), Module{});
    for (auto* counter : {&decoded, &neutrons, &kept, &triggers, &lost, &gapReports, &ignored, &foreign})
        counter->store(0, std::memory_order_relaxed);
    for (auto& f : figures)
        for (auto* counter : {&f.buffers, &f.neutrons, &f.kept, &f.lost, &f.firstTime, &f.lastTime})
            counter->store(0, std::memory_order_relaxed);
}

DataBufferDecoder::ModuleFigures DataBufferDecoder::moduleFigures(int module) const
{
    if (module < 0 || module >= static_cast<int>(figures.size()))
        return {};
    const Figures& f = figures[static_cast<std::size_t>(module)];
    const auto get = [](const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); };
    return {get(f.buffers), get(f.neutrons), get(f.kept), get(f.lost), get(f.firstTime), get(f.lastTime)};
}

void DataBufferDecoder::checkNumber(Module& module, Figures& counts, std::uint16_t number)
{
    // The expected number wraps, so after 65535 the next buffer is expected to be 0.
    const std::uint16_t expected = static_cast<std::uint16_t>(module.lastNumber + 1);
    if (number != expected) {
        report << "Missing data package between " << module.lastNumber << " and " << number << std::endl;
        bump(gapReports, 1);
        // Computed modulo 65536: a last number of 10 and a received 15 give skipped 4. A received
        // 12 after 15 gives 65532, which counts as late or repeated, so it is reported but not
        // lost.
        const std::uint16_t skipped = static_cast<std::uint16_t>(number - expected);
        if (skipped < 0x8000) {
            bump(lost, skipped);
            bump(counts.lost, skipped);
        }
    }
    // The last number follows the received one, even when it goes backwards.
    module.lastNumber = number;
}

DataBufferDecoder::Verdict DataBufferDecoder::feed(const unsigned char* bytes, int size)
{
    DataBuffer::Header header;
    if (!DataBuffer::header(bytes, size, header)) {
        bump(ignored, 1);
        return Verdict::Short;
    }
    // The module id is the high byte of a 16-bit word, so it is never negative and only the upper
    // bound needs a test.
    if (header.module >= static_cast<int>(modules.size())) {
        bump(ignored, 1);
        return Verdict::UnknownModule;
    }
    Module& module = modules[header.module];
    Figures& moduleCounts = figures[header.module];
    const int events = DataBuffer::eventCount(size);
    // The last time stamp updates for every accepted buffer, including Unchanged ones.
    moduleCounts.lastTime.store(header.time, std::memory_order_relaxed);
    // A module's first buffer gets no gap check and always registers its parameters.
    if (!module.seen) {
        moduleCounts.firstTime.store(header.time, std::memory_order_relaxed);
        module.seen = true;
        module.lastNumber = header.number;
        module.parameters = header.parameters;
        DAQ.RegisterParams(header.parameters, header.time, header.module);
    } else {
        checkNumber(module, moduleCounts, header.number);
        if (module.parameters != header.parameters) {
            module.parameters = header.parameters;
            DAQ.RegisterParams(header.parameters, header.time, header.module);
        } else if (events == 0) {
            bump(decoded, 1);
            bump(moduleCounts.buffers, 1);
            return Verdict::Unchanged;
        }
    }

    ViveRER& daq = DAQ;
    // The sink pointer is read once, so the whole buffer goes to a single sink.
    EventSink* const out = sink;
    if (out != nullptr)
        out->beginBuffer(header);
    // DataBuffer::tube ranges over 0 to 63. A negative entry in this row marks a tube whose events
    // are dropped.
    const int* tubes = daq.TubeIndexRow(header.module);
    const unsigned char* event = DataBuffer::event(bytes, 0);
    std::uint64_t triggerCount = 0, keptCount = 0;
    for (int i = 0; i < events; ++i, event += 2 * DataBuffer::EVENT_WORDS) {
        const std::uint64_t e = DataBuffer::eventWord(event);
        // The 19-bit offset is added to the buffer's header time stamp.
        const unsigned long time = header.time + DataBuffer::offset(e);
        if (DataBuffer::isTrigger(e)) {
            ++triggerCount;
            if (out != nullptr)
                out->trigger(DataBuffer::cell(e), DataBuffer::source(e), DataBuffer::data(e), DataBuffer::offset(e));
            daq.RegisterTriggerEvent(static_cast<TRIGGER_SRC>(DataBuffer::source(e)),
                                     static_cast<INPUT_TYP>(DataBuffer::cell(e)), DataBuffer::data(e), time,
                                     header.module);
        } else {
            // RegisterNeutronEvent with the module looked up once per buffer.
            const int tube = tubes[DataBuffer::tube(e)];
            // Dropped neutron events still count in neutronCount; only kept ones reach the sink
            // and the store.
            if (tube >= 0 && daq.NeutronsEnabled()) {
                ++keptCount;
                if (out != nullptr)
                    out->neutron(DataBuffer::tube(e), DataBuffer::amplitude(e), DataBuffer::position(e),
                                 DataBuffer::offset(e));
                daq.check_neutron_and_store(tube, DataBuffer::amplitude(e), DataBuffer::position(e), time);
            }
        }
    }
    if (out != nullptr)
        out->endBuffer();
    // All non-trigger events count here, kept or not.
    const std::uint64_t neutronCount = static_cast<std::uint64_t>(events) - triggerCount;
    // The totals grow once per buffer, after the loop, not per event.
    bump(decoded, 1);
    bump(triggers, triggerCount);
    bump(neutrons, neutronCount);
    bump(kept, keptCount);
    bump(moduleCounts.buffers, 1);
    bump(moduleCounts.neutrons, neutronCount);
    bump(moduleCounts.kept, keptCount);
    return Verdict::Decoded;
}

} // namespace Mesy
