#include "mesy/DataBufferDecoder.h"

namespace Mesy {

DataBufferDecoder::DataBufferDecoder(ViveRER& daq, std::ostream& out)
    : DAQ(daq), report(out), modules(static_cast<std::size_t>(daq.GetModuleCount()))
{
}

void DataBufferDecoder::restart()
{
    modules.assign(modules.size(), Module{});
    for (auto* counter : {&decoded, &neutrons, &triggers, &lost, &gapReports, &ignored, &foreign})
        counter->store(0, std::memory_order_relaxed);
}

void DataBufferDecoder::checkNumber(Module& module, std::uint16_t number)
{
    const std::uint16_t expected = static_cast<std::uint16_t>(module.lastNumber + 1);
    if (number != expected) {
        report << "Missing data package between " << module.lastNumber << " and " << number << std::endl;
        bump(gapReports, 1);
        const std::uint16_t skipped = static_cast<std::uint16_t>(number - expected);
        if (skipped < 0x8000)
            bump(lost, skipped);
    }
    module.lastNumber = number;
}

DataBufferDecoder::Verdict DataBufferDecoder::feed(const unsigned char* bytes, int size)
{
    DataBuffer::Header header;
    if (!DataBuffer::header(bytes, size, header)) {
        bump(ignored, 1);
        return Verdict::Short;
    }
    if (header.module >= static_cast<int>(modules.size())) {
        bump(ignored, 1);
        return Verdict::UnknownModule;
    }
    Module& module = modules[header.module];
    const int events = DataBuffer::eventCount(size);
    if (!module.seen) {
        module.seen = true;
        module.lastNumber = header.number;
        module.parameters = header.parameters;
        DAQ.RegisterParams(header.parameters, header.time, header.module);
    } else {
        checkNumber(module, header.number);
        if (module.parameters != header.parameters) {
            module.parameters = header.parameters;
            DAQ.RegisterParams(header.parameters, header.time, header.module);
        } else if (events == 0) {
            bump(decoded, 1);
            return Verdict::Unchanged;
        }
    }

    ViveRER& daq = DAQ;
    const int* tubes = daq.TubeIndexRow(header.module);
    const unsigned char* event = DataBuffer::event(bytes, 0);
    std::uint64_t triggerCount = 0;
    for (int i = 0; i < events; ++i, event += 2 * DataBuffer::EVENT_WORDS) {
        const std::uint64_t e = DataBuffer::eventWord(event);
        const unsigned long time = header.time + DataBuffer::offset(e);
        if (DataBuffer::isTrigger(e)) {
            ++triggerCount;
            daq.RegisterTriggerEvent(static_cast<TRIGGER_SRC>(DataBuffer::source(e)),
                                     static_cast<INPUT_TYP>(DataBuffer::cell(e)), DataBuffer::data(e), time,
                                     header.module);
        } else {
            // RegisterNeutronEvent with the module looked up once per buffer.
            const int tube = tubes[DataBuffer::tube(e)];
            if (tube >= 0 && daq.NeutronsEnabled())
                daq.check_neutron_and_store(tube, DataBuffer::amplitude(e), DataBuffer::position(e), time);
        }
    }
    bump(decoded, 1);
    bump(triggers, triggerCount);
    bump(neutrons, static_cast<std::uint64_t>(events) - triggerCount);
    return Verdict::Decoded;
}

} // namespace Mesy
