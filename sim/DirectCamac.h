#pragma once

#include "camac/Camac.h"
#include "sim/CrateModel.h"

#include <atomic>
#include <chrono>

namespace sim {

// A crate controller wired straight to a CrateModel, without a line: drivers run
// against the module models in-process (virtual-time tests, benchmarks).
class DirectCamac : public Camac {
public:
    DirectCamac(CrateModel& crate, std::string name = "");

    bool Reset() override;
    bool SetResetInhibit(bool release) override;
    bool GetInhibit(bool which) override;
    unsigned int getdata(unsigned char A, unsigned char F, unsigned char N, unsigned char* status,
                         bool control) override;
    unsigned char setdata(unsigned char A, unsigned char F, unsigned char N, unsigned int data) override;

    // While set, every command fails as on a dead line (write status 0, read or control 0xFFFFFFFE).
    void setDead(bool dead) { isDead = dead; }
    // Every command then takes this long (through the pause facility), as on a real
    // line; on virtual time this is what moves the clock while a caller polls.
    void setCommandTime(std::chrono::nanoseconds d) { commandTime = d; }

private:
    CrateModel& model;
    std::atomic<bool> isDead{false};
    std::chrono::nanoseconds commandTime{0};
};

} // namespace sim
