#pragma once

#include "io/InterruptRegister.h"
#include "io/OutputRegister.h"
#include "platform/Pause.h"
#include "positioner/AngleParallelMotor.h"
#include "positioner/CushionAPMotor.h"
#include "positioner/ParallelMotor.h"
#include "positioner/StepMotorController.h"
#include "tests/support/MotorsIdle.h"
#include "tests/support/RecordingCamac.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

// The scan tool's crate on the recording fake, with just enough behaviour for exact
// sequences: the limit lines and the air pressure follow the outputs at once, the
// interrupt register latches their toggles, the read-out module shows one encoder, and a
// target written to the controller is reached at once (end flag and LAM set).
struct ParallelMotorModules {
    static constexpr unsigned READOUT = 2, SMC = 4, IR = 13, OR = 14;
    // Control word the controller's channel 1 reports at construction: all LAM sources on.
    static constexpr std::uint32_t ALL_SOURCES = 0xCC00F0;

    ParallelMotorModules()
    {
        encoders = {{1, 2500}, {2, 3000}, {3, 38000}, {4, 3000}};
        camac.setResponder([this](const CamacCall& call) { return respond(call); });
    }

    // Lines as the outputs make them: both limit lines free while a motor is powered,
    // line 4 while both air valves are open.
    static std::uint32_t freeLines(std::uint32_t outputs)
    {
        const bool powered = (outputs & 0x80000000) && (outputs & 0x0FFF0000);
        return (powered ? 0x3u : 0u) | ((outputs & 0x30000000) == 0x30000000 ? 0x10u : 0u);
    }

    RecordingCamac camac;
    // Device state, touched by the responder under the fake's lock.
    std::function<std::uint32_t(std::uint32_t)> linesFor = freeLines;
    std::uint32_t outputs = 0;
    std::uint32_t lines = 0;
    std::uint32_t toggled = 0;
    bool lamEnabled = false;
    std::map<unsigned, std::uint32_t> encoders;
    std::optional<unsigned> shown;
    std::uint32_t smcStatus = ALL_SOURCES;
    bool smcLam = false;
    bool reachTargets = true;
    // Commands (N, A, F) that fail with status 0.
    std::set<std::tuple<unsigned, unsigned, unsigned>> failing;

private:
    RecordingCamac::Reply respond(const CamacCall& call)
    {
        const RecordingCamac::Reply ok{3, 0}, noQ{1, 0};
        if (failing.count({call.n, call.a, call.f}))
            return {0, 0};
        switch (call.n) {
        case OR:
            if (call.f == 16) {
                const unsigned shift = 16 * call.a;
                outputs = (outputs & ~(0xFFFFu << shift)) | (call.data << shift);
                const std::uint32_t now = linesFor(outputs);
                toggled ^= now ^ lines;
                lines = now;
            }
            return ok;
        case IR:
            if (call.a == 0 && call.f == 8)
                return toggled ? ok : noQ;
            if (call.a == 1 && call.f == 0) {
                const std::uint32_t t = toggled;
                toggled = 0;
                return {3, t};
            }
            if (call.a == 0 && call.f == 0)
                return {3, lines};
            if (call.a == 0 && (call.f == 24 || call.f == 26))
                lamEnabled = call.f == 26;
            if (call.a == 0 && call.f == 27)
                return lamEnabled ? ok : noQ;
            return ok;
        case READOUT:
            if (call.f == 26)
                shown = call.a;
            else if (call.f == 24)
                shown.reset();
            else if (call.f == 0)
                return shown == call.a ? RecordingCamac::Reply{3, encoders[call.a]} : noQ;
            return ok;
        case SMC:
            return controller(call);
        default:
            return ok;
        }
    }

    RecordingCamac::Reply controller(const CamacCall& call)
    {
        const RecordingCamac::Reply ok{3, 0};
        if (call.f == 1 && call.a == 0)
            return {3, smcStatus & 0xFFFF};
        if (call.f == 1 && call.a == 6)
            return {3, (smcStatus >> 8) & 0xFF00};
        if (call.f == 8)
            return smcLam ? ok : RecordingCamac::Reply{1, 0};
        if (call.f == 16 && call.a == 0 && reachTargets && shown) {
            encoders[*shown] = call.data;
            smcStatus |= 0x1;
            smcLam = true;
        }
        if (call.f == 10) {
            const std::uint32_t cleared[] = {0, 0x1, 0, 0, 0, 0x10000, 0x20000};
            if (call.a < 7)
                smcStatus &= ~cleared[call.a];
            if (call.a == 1)
                smcLam = false;
        }
        if (call.f == 24) {
            smcStatus |= 0x20001;
            smcLam = true;
        }
        return ok;
    }
};

// The modules with the registers and the controller built on them, on virtual time.
struct ParallelMotorRig : ParallelMotorModules {
    ParallelMotorRig()
    {
        Positioner::ParallelMotor::HILIM_off = false;
        Positioner::ParallelMotor::LOLIM_off = false;
        Positioner::CushionAPMotor::COM_air = false;
    }
    ~ParallelMotorRig() { waitIdle(); }

    static bool waitIdle(std::chrono::seconds limit = std::chrono::seconds(10)) { return waitForMotorsIdle(limit); }

    // The commands since the last call, and the log emptied.
    std::vector<CamacCall> take()
    {
        auto calls = camac.snapshot();
        camac.clearCalls();
        return calls;
    }

    static double seconds() { return std::chrono::duration<double>(platform::Pause::now()).count(); }

    platform::VirtualTimeScope time;
    IOOperation::OutputRegister output{camac, OR, true};
    IOOperation::InterruptRegister interrupts{camac, IR};
    Positioner::StepMotorController controller{camac, SMC};
};

// A parallel motor whose direction a test can set.
class SteeredMotor : public Positioner::AngleParallelMotor {
public:
    SteeredMotor(ParallelMotorRig& rig, const std::string& name, unsigned char sub, unsigned char unit,
                 unsigned int low, unsigned int high, double ramp, int start, int top, double shift, double slope,
                 int bits)
        : Motor(rig.camac, name, sub, low, high, bits, Positioner::ORDER_STRAIGHT, 0),
          AngleParallelMotor(rig.camac, name, sub, unit, low, high, rig.output, rig.interrupts, rig.controller, ramp,
                             start, top, shift, slope, ParallelMotorRig::READOUT, 0, bits)
    {
    }
    void steer(bool up) { movingUp = up; }
};
