/*
 * Models one crate as a station table behind a single mutex: execute masks N, A, F and data to
 * their dataway widths, then routes station 30 to the controller registers, station 28 to the
 * crate-wide Z and C, and any other station to its module. advance moves the crate clock and every
 * module's time under the same lock. The private controller and dataway handlers take no lock
 * themselves, so they rely on being reached only through execute.
 */
#include "sim/CrateModel.h"

namespace sim {

CrateModel::CrateModel(unsigned crate) : crateNumber(crate) {}

void CrateModel::insert(unsigned station, std::shared_ptr<CamacModule> module)
{
    std::lock_guard<std::mutex> guard(mutex);
    // Stations outside 1 to 27 are ignored without error, so a module can never take the place of
    // station 28 or 30.
    if (station >= 1 && station <= 27)
        stations[station] = std::move(module);
}

CamacModule* CrateModel::module(unsigned station) const
{
    std::lock_guard<std::mutex> guard(mutex);
    return station < stations.size() ? stations[station].get() : nullptr;
}

CamacAnswer CrateModel::execute(unsigned n, unsigned a, unsigned f, std::uint32_t data)
{
    std::lock_guard<std::mutex> guard(mutex);
    // Masking keeps n within the 32-entry table, so every index below is in range; for example N
    // 33 becomes station 1.
    n &= 0x1F;
    a &= 0x0F;
    f &= 0x1F;
    data &= 0xFFFFFF;
    if (n == 30)
        return controller(a, f, data);
    if (n == 28)
        return dataway(a, f);
    // Empty stations, including 29 and 31, answer with a value-initialised CamacAnswer.
    if (!stations[n])
        return {};
    CamacAnswer answer = stations[n]->command(a, f, data);
    // Module data is masked again, so no model can return more than 24 bits.
    answer.data &= 0xFFFFFF;
    return answer;
}

CamacAnswer CrateModel::controller(unsigned a, unsigned f, std::uint32_t data)
{
    CamacAnswer ok{true, true, 0};
    if (a == 0) {
        switch (f) {
        case 1:
            ok.data = status;
            return ok;
        case 17:
            control = data;
            // The write log keeps the last 64 values: the oldest is dropped before a 65th is
            // appended.
            if (writes.size() == 64)
                writes.erase(writes.begin());
            writes.push_back(data);
            return ok;
        case 19:
            status |= data;
            return ok;
        case 23:
            status &= ~data;
            return ok;
        default:
            break;
        }
    } else if (a == 1 && f == 0) {
        ok.data = pdata;
        return ok;
    } else if (a == 9) {
        switch (f) {
        case 24:
            status &= ~INHIBIT_BIT;
            return ok;
        case 26:
            status |= INHIBIT_BIT;
            return ok;
        case 27:
            return {true, (status & INHIBIT_BIT) != 0, 0};
        default:
            break;
        }
    }
    return {true, false, 0};
}

CamacAnswer CrateModel::dataway(unsigned a, unsigned f)
{
    // Any other station-28 command gets X without Q and changes nothing.
    if (f != 26 || (a != 8 && a != 9))
        return {true, false, 0};
    for (auto& m : stations) {
        if (!m)
            continue;
        if (a == 8)
            m->initialise();
        else
            m->clear();
    }
    if (a == 8)
        status |= INHIBIT_BIT; // Z sets Inhibit, as on the dataway
    return {true, true, 0};
}

void CrateModel::advance(std::chrono::nanoseconds dt)
{
    std::lock_guard<std::mutex> guard(mutex);
    now += dt;
    for (auto& m : stations)
        if (m)
            m->advance(dt);
}

std::chrono::nanoseconds CrateModel::clock() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return now;
}

bool CrateModel::inhibit() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return (status & INHIBIT_BIT) != 0;
}

std::uint32_t CrateModel::statusRegister() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return status;
}

std::uint32_t CrateModel::controlRegister() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return control;
}

void CrateModel::setPData(std::uint32_t value)
{
    std::lock_guard<std::mutex> guard(mutex);
    pdata = value & 0xFFFFFF;
}

std::vector<std::uint32_t> CrateModel::controlWrites() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return writes;
}

} // namespace sim
