/*
 * Every getdata and setdata call is logged under the mutex and then answered by reply(). reply()
 * tries the responder first, then the per-command table, then the default. Reads and controls
 * share getdata and are told apart by its control flag; writes go through setdata.
 */
#include "tests/support/RecordingCamac.h"

std::ostream& operator<<(std::ostream& os, const CamacCall& call)
{
    // Indexed by Kind, whose order Read, Control, Write matches these letters; a write prints as,
    // for example, W(N5 A0 F16 data 0x1f).
    static const char* kinds[] = {"R", "C", "W"};
    os << kinds[call.kind] << "(N" << call.n << " A" << call.a << " F" << call.f;
    if (call.kind == CamacCall::Write)
        os << " data 0x" << std::hex << call.data << std::dec;
    return os << ")";
}

RecordingCamac::Reply RecordingCamac::reply(const CamacCall& call)
{
    if (responder)
        return responder(call);
    auto it = table.find({call.n, call.a, call.f});
    if (it == table.end() || it->second.empty())
        return fallback;
    // used counts how often each command has been answered from the table. Past the end the last
    // reply repeats, so replies {a, b} give a, b, b, b.
    std::size_t& index = used[it->first];
    const Reply r = it->second[index < it->second.size() ? index : it->second.size() - 1];
    ++index;
    return r;
}

unsigned int RecordingCamac::getdata(unsigned char A, unsigned char F, unsigned char N, unsigned char* status,
                                     bool control)
{
    const CamacCall call{control ? CamacCall::Control : CamacCall::Read, N, A, F, 0};
    std::lock_guard<std::mutex> guard(mutex);
    calls.push_back(call);
    const Reply r = reply(call);
    if (r.lost)
        return 0xFFFFFFFEu;
    if (status)
        *status = r.status;
    // A control call returns its status as the value; a read returns its data.
    return control ? r.status : r.data;
}

unsigned char RecordingCamac::setdata(unsigned char A, unsigned char F, unsigned char N, unsigned int data)
{
    const CamacCall call{CamacCall::Write, N, A, F, data};
    std::lock_guard<std::mutex> guard(mutex);
    calls.push_back(call);
    const Reply r = reply(call);
    // A lost write reports status 0.
    return r.lost ? 0 : r.status;
}
