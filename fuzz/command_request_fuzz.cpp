// Arbitrary request lines for the command interpreter, on a controller with one object
// of each kind on a crate that is not there (ports refused, no analyser card), on
// virtual time. Every request gets one reply line that starts with its understood flag,
// and no move ever starts.
#include "camac/ParallelCamac.h"
#include "control/KAVELControl.h"
#include "io/InterruptRegister.h"
#include "io/OutputRegister.h"
#include "platform/Pause.h"
#include "platform/PciBus.h"
#include "platform/PortIO.h"
#include "positioner/AngleParallelMotor.h"
#include "positioner/CushionAPMotor.h"
#include "positioner/HarwellMotor.h"
#include "positioner/ParallelMotor.h"
#include "positioner/StepMotorController.h"
#include "scaler/HarwellCounter.h"
#include "scaler/MonitorCounter.h"
#include "scaler/PSDCounter.h"
#include "scaler/RTCCounter.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

namespace {

KAVELControl& controller()
{
    static KAVELControl* control = [] {
        // The objects' complaints about the missing hardware would flood the run.
        std::cerr.rdbuf(nullptr);
        std::cout.rdbuf(nullptr);
        platform::Pause::useVirtualTime();
        platform::PortIO::use(platform::PortIO::Backend::Simulated);
        platform::PortIO::failIoperm(EPERM);
        platform::PciBus::use(platform::PciBus::Backend::Simulated);
        auto* c = new KAVELControl;
        auto* crate = new ParallelCamac("crate", 1, 0x300);
        c->camacs.push_back(crate);
        auto* output = new IOOperation::OutputRegister(*crate, 14, true);
        auto* interrupts = new IOOperation::InterruptRegister(*crate, 13);
        auto* smc = new Positioner::StepMotorController(*crate, 4);
        c->outputRegisters.push_back(output);
        c->interruptRegisters.push_back(interrupts);
        c->stepMotorControllers.push_back(smc);
        c->motors.push_back(new Positioner::ParallelMotor(*crate, "p", 1, 1, 4150, 1000, *output, *interrupts, *smc,
                                                          1.0, 144, 2445, 2, 0, 13));
        c->motors.push_back(new Positioner::AngleParallelMotor(*crate, "a", 3, 5, 39051, 23568, *output, *interrupts,
                                                               *smc, 2.0, 228, 1590, 36445.0, -1.0 / 180, 2, 0, 16));
        c->motors.push_back(new Positioner::CushionAPMotor(*crate, "c", 4, 6, 4289, 0, *output, *interrupts, *smc, 2.0,
                                                           228, 1590, 7074.0, 0.0, 2, 0, 16));
        c->motors.push_back(new Positioner::HarwellMotor(*crate, "h", 20, 30000, 35000, *output, 0));
        c->psdCounters.push_back(new Scaler::PSDCounter("psd", 0.0, 0.0, 1024, 10, 1000, GATE_OFF, 1.6, -1, 0.1, 2048));
        c->monitorCounters.push_back(new Scaler::MonitorCounter("mon", *crate, 8, false, 0, true, 5, 7, true, true));
        c->harwellCounters.push_back(new Scaler::HarwellCounter("hwc", *crate, 18, 0, 0x101, true));
        c->rtcCounters.push_back(new Scaler::RTCCounter("rtc", *crate, 19, 0, Scaler::RTCCounter::DIV_64, true));
        return c;
    }();
    return *control;
}

const char* const WORDS[] = {"klist", "kcn",   "kr",    "mlist", "mcn",   "mpp",   "mpa", "mgllp", "mghlp",
                             "mglla", "mghla", "msllp", "mshlp", "mslla", "mshla", "mmp", "mma",   "msza",
                             "mias",  "mea",   "mgs",   "clist", "ccn",   "cgp",   "csp", "ccsp",  "cgsp",
                             "stop",  "KR",    "MPP",   "Clist", "k",     "m",     "c",
                             "mgms",  "csc",   "cgs",   "cgc",   "cec",   "help",  "version"};
const char* const NAMES[] = {"crate", "p", "a", "c", "h", "psd", "mon", "hwc", "rtc", "", "x"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    KAVELControl& control = controller();
    std::string request;
    // A high first byte builds a request from a known word and name, so that the
    // arguments of every command get their share of the inputs.
    if (size >= 2 && data[0] >= 0x80) {
        request = std::string(WORDS[data[0] % std::size(WORDS)]) + ' ' + NAMES[data[1] % std::size(NAMES)] + ' ';
        data += 2;
        size -= 2;
    }
    request.append(reinterpret_cast<const char*>(data), size);
    const std::string reply = control.CommandIP(request);
    if (reply.empty() || (reply[0] != '0' && reply[0] != '1') || reply.find('\n') != std::string::npos)
        std::abort();
    if (Positioner::Motor::MOVING_motor.load() != nullptr)
        std::abort();
    // Renames would soon leave the names above finding nothing.
    control.camacs[0]->setName("crate");
    for (std::size_t i = 0; i < control.motors.size(); ++i)
        control.motors[i]->setName(NAMES[i + 1]);
    control.psdCounters[0]->setNames({"psd"});
    control.monitorCounters[0]->setNames({"mon"});
    control.harwellCounters[0]->setNames({"hwc"});
    control.rtcCounters[0]->setNames({"rtc"});
    return 0;
}
