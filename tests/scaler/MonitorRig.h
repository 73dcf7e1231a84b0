#pragma once

#include "camac/Camac.h"
#include "sim/CrateModel.h"
#include "sim/MonitorCounterModel.h"

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

// Crate 1 with the monitor counter model at station 8, and a crate controller that
// reaches it. The runs of MonitorRuns use nothing else, so another way to the crate
// (the serial crate controller over a pty) is one more rig.
class MonitorRig {
public:
    static constexpr unsigned char STATION = 8;
    static constexpr std::uint64_t SEED = 2024;

    MonitorRig() : model(std::make_shared<sim::MonitorCounterModel>(SEED)) { crate.insert(STATION, model); }
    virtual ~MonitorRig() = default;

    virtual Camac& camac() = 0;
    // A crate that does not answer at all while set.
    virtual void setDead(bool dead) = 0;

    // The provider runs under the crate's lock, where the crate clock cannot be read.
    void setRate(sim::MonitorCounterModel::RateProvider provider)
    {
        std::lock_guard<std::mutex> guard(crate.lock());
        model->setRateProvider(std::move(provider));
    }
    bool modelCounting()
    {
        std::lock_guard<std::mutex> guard(crate.lock());
        return model->counting();
    }

    sim::CrateModel crate{1};
    std::shared_ptr<sim::MonitorCounterModel> model;
};

struct RigKind {
    std::string name;
    std::function<std::unique_ptr<MonitorRig>()> make;
};
inline void PrintTo(const RigKind& kind, std::ostream* os)
{
    *os << kind.name;
}
