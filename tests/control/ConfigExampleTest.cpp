// The example configuration against the whole virtual instrument: the scan tool's crate
// behind the serial crate controller on a pty, the parallel crate and the analyser card
// in-process, all on virtual time.
#include "camac/ParallelCamac.h"
#include "camac/SerialCamac.h"
#include "control/KAVELControl.h"
#include "io/InterruptRegister.h"
#include "io/OutputRegister.h"
#include "platform/Pause.h"
#include "platform/PciBus.h"
#include "platform/PortIO.h"
#include "positioner/AngleParallelMotor.h"
#include "positioner/CushionAPMotor.h"
#include "positioner/HarwellMotor.h"
#include "positioner/StepMotorController.h"
#include "scaler/HarwellCounter.h"
#include "scaler/MonitorCounter.h"
#include "scaler/PSDCounter.h"
#include "scaler/RTCCounter.h"
#include "sim/ParallelCrate.h"
#include "sim/SerialCrateServer.h"
#include "sim/TrumpPCIModel.h"
#include "sim/VirtualCrate.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <typeinfo>

namespace {

using Positioner::Motor;

// KAVEL_SOURCE_DIR comes from the build, so this test reads the example from the source tree
// rather than from a copy.
const std::string EXAMPLE = std::string(KAVEL_SOURCE_DIR) + "/examples/kavel.cfg";
// The simulated analyser card is plugged in at this base in the fixture's constructor, before any
// configuration is read.
constexpr std::uint32_t ANALYSER_PORT = 0xE000;

// The search resumes after the inserted text, so a replacement that contains from is never
// rescanned. The cost is that overlapping matches are missed: in "x a a y", replacing " a " with "
// b " gives "x b a y", because the next search starts at index 4, past the shared space.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// type.name() is implementation-defined, so these strings are only compared with others made in
// the same run.
std::string kind(const void* object, const std::type_info& type)
{
    return object ? type.name() : "null";
}

// Registers and controllers by their place in the controller's lists.
template <class T> long placeOf(const std::vector<T*>& list, const T* object)
{
    // The index of object in list, or list.size() when it is absent, so a reference to an object
    // outside the list still prints as a number.
    return std::find(list.begin(), list.end(), object) - list.begin();
}

// One line per object of list, as line(stream, object) writes it.
template <class T, class Line> void describeEach(std::vector<std::string>& all, const std::vector<T*>& list, Line line)
{
    // Objects are taken through the list's stored pointers, which must not be null, since each one
    // is dereferenced before line sees it.
    for (T* object : list) {
        std::ostringstream s;
        line(s, *object);
        all.push_back(s.str());
    }
}

// Kind, names and settings of every object, list by list, told by the objects
// themselves.
std::vector<std::string> describe(const KAVELControl& control)
{
    // Each line comes from the object's own getters, not from the configuration text, so two
    // controllers that read equal settings give equal vectors. Objects that refer to registers or
    // step motor controllers show them by list position rather than by address, so the lines stay
    // comparable between two separately built controllers.
    std::vector<std::string> all;
    describeEach(all, control.camacs, [](std::ostream& s, const Camac& c) {
        s << kind(&c, typeid(c)) << ' ' << c.getName() << ' ' << int(c.getCrate());
        if (auto* p = dynamic_cast<const ParallelCamac*>(&c))
            s << ' ' << p->getPort();
        if (auto* serial = dynamic_cast<const SerialCamac*>(&c)) {
            int baud = 0, bits = 0, stop = 0;
            char parity = 0;
            // Baud, bits, parity and stop bits are written with no separators between them, so
            // 9600, 7, 'O' and 2 appear as "96007O2".
            serial->getLine()->getCommParameters(baud, bits, parity, stop);
            s << ' ' << serial->getLine()->getPortName() << ' ' << serial->getTrialLimit() << ' ' << baud << bits
              << parity << stop;
        }
    });
    describeEach(all, control.interruptRegisters, [](std::ostream& s, const IOOperation::InterruptRegister& r) {
        s << "IR " << r.getCamac().getName() << ' ' << int(r.getStation());
    });
    describeEach(all, control.outputRegisters, [](std::ostream& s, const IOOperation::OutputRegister& r) {
        s << "OR " << r.getCamac().getName() << ' ' << int(r.getStation()) << r.isCommandAndExecute();
    });
    describeEach(all, control.stepMotorControllers, [](std::ostream& s, const Positioner::StepMotorController& c) {
        s << "SMC " << c.getCrate().getName() << ' ' << int(c.getStation());
    });
    describeEach(all, control.motors, [&](std::ostream& s, const Motor& m) {
        s << kind(&m, typeid(m)) << ' ' << m.getName() << ' ' << m.getCrate().getName() << ' ' << int(m.getAddress())
          << ' ' << m.getLowLimit() << ' ' << m.getHighLimit() << ' ' << m.getEncoderBits() << ' ' << m.getOrder()
          << ' ' << m.getTolerance();
        if (auto* p = dynamic_cast<const Positioner::ParallelMotor*>(&m))
            s << ' ' << int(p->getReadoutStation()) << ' ' << int(p->getUnitIndex()) << ' ' << p->getRampTime() << ' '
              << p->getStartSpeed() << ' ' << p->getTopSpeed() << ' '
              << placeOf(control.outputRegisters, &p->getOutputRegister()) << ' '
              << placeOf(control.interruptRegisters, &p->getInterruptRegister()) << ' '
              << placeOf(control.stepMotorControllers, &p->getController());
        if (auto* h = dynamic_cast<const Positioner::HarwellMotor*>(&m))
            s << ' ' << placeOf(control.outputRegisters, &h->getOutputRegister());
        if (auto* a = dynamic_cast<const Positioner::AngleMotor*>(&m))
            s << ' ' << a->getShift() << ' ' << a->getSlope();
    });
    // This relies on C++17's left-to-right sequencing of <<: GetChannel and GetPresets fill their
    // outputs before those outputs are printed, and each call's own result is printed first. The
    // presets start at -1, so any value a call leaves untouched shows up as -1.
    describeEach(all, control.psdCounters, [](std::ostream& s, Scaler::PSDCounter& p) {
        int channels = 0, low = 0, high = 0;
        double truePreset = -1, livePreset = -1;
        s << "PSD " << p.getNames()[0] << ' ' << p.GetChannel(&channels, &low, &high) << ' ' << channels << ' ' << low
          << ' ' << high << ' ' << p.GetPresets(&truePreset, &livePreset) << ' ' << truePreset << ' ' << livePreset;
    });
    describeEach(all, control.monitorCounters, [](std::ostream& s, const Scaler::MonitorCounter& m) {
        s << "MON " << m.getNames()[0] << ' ' << m.getCamac().getName() << ' ' << int(m.getStation()) << ' '
          << m.getIntensityWord() << m.getOpMode() << m.getStopOnLowIntensity() << m.getLAMUse() << ' '
          << m.GetPreset();
    });
    describeEach(all, control.harwellCounters, [](std::ostream& s, const Scaler::HarwellCounter& h) {
        s << "HW " << h.getNames()[0] << ' ' << h.getCamac().getName() << ' ' << int(h.getStation()) << ' '
          << h.getControlWord() << h.getLAMUse() << ' ' << h.GetPreset();
    });
    describeEach(all, control.rtcCounters, [](std::ostream& s, const Scaler::RTCCounter& r) {
        s << "RTC " << r.getNames()[0] << ' ' << r.getCamac().getName() << ' ' << int(r.getStation()) << ' '
          << r.getDivisorBits() << r.getLAMUse() << ' ' << r.GetPreset();
    });
    return all;
}

class ConfigExample : public ::testing::Test {
protected:
    // Grants are reset first so that no earlier test's port grants carry over. The example's "
    // camac_serial " token, with the spaces on both sides, is then replaced by the pty's name so
    // that the serial crate opens the server.
    ConfigExample()
    {
        platform::PortIO::resetGrants();
        EXPECT_TRUE(parallel.attach());
        EXPECT_TRUE(analyser.plugIn(ANALYSER_PORT));
        EXPECT_TRUE(server.open());
        EXPECT_TRUE(server.start());
        // The serial crate is the scan tool's port; here a pty stands in for it.
        text = replaced(readFile(EXAMPLE), " camac_serial ", " " + server.slaveName() + " ");
    }
    // Both controllers are destroyed while the pty server is still running. The server is stopped
    // after them, and the remaining members then go in reverse order of declaration.
    ~ConfigExample() override
    {
        first.reset();
        second.reset();
        server.stop();
        platform::PortIO::resetGrants();
    }

    bool read(KAVELControl& control, const std::string& content)
    {
        const std::string path = dir.file("read.cfg");
        writeFile(path, content);
        std::ifstream in(path);
        return control.readCfgFile(in);
    }
    // The inner scope closes the stream, so the written file is complete before it is read back.
    std::string write(KAVELControl& control)
    {
        const std::string path = dir.file("written.cfg");
        {
            std::ofstream out(path);
            EXPECT_TRUE(control.writeCfgFile(out));
        }
        return readFile(path);
    }

    // These scopes are declared before the crates, the card and the server, so the simulated
    // backends are in place while those are built and stay in place until they are gone.
    platform::PortIOBackendScope ports{platform::PortIO::Backend::Simulated};
    platform::PciBusBackendScope pci{platform::PciBus::Backend::Simulated};
    sim::VirtualCrate instrument;
    sim::ParallelCrate parallel;
    // Each pause on virtual time moves both crates forward by the same amount, so devices behind
    // either crate see the same clock.
    platform::VirtualTimeScope time{[this](std::chrono::nanoseconds d) {
        instrument.advance(d);
        parallel.advance(d);
    }};
    sim::TrumpPCIModel analyser;
    sim::SerialCrateServer server{instrument.crate()};
    TempDir dir;
    std::string text;
    std::unique_ptr<KAVELControl> first = std::make_unique<KAVELControl>();
    std::unique_ptr<KAVELControl> second = std::make_unique<KAVELControl>();
};

// Reading the example, writing it out, reading that output into a second controller and writing
// again must give the example text twice and equal descriptions. This catches any setting that the
// reader or the writer loses or alters.
TEST_F(ConfigExample, ReadWrittenAndReadAgainGivesTheSameObjectsAndTheSameFile)
{
    ASSERT_TRUE(read(*first, text));
    const std::string once = write(*first);
    EXPECT_EQ(once, text) << "the example is what the writer writes";
    ASSERT_TRUE(read(*second, once));
    const auto before = describe(*first);
    EXPECT_EQ(before.size(), 2u + 3u + 1u + 5u + 4u);
    EXPECT_EQ(describe(*second), before);
    EXPECT_EQ(write(*second), once);
}

// Each object in the example is reached through its simulated device. The motors' positions, the
// PSD channel count and the three counter setups all have to come back from the instrument.
TEST_F(ConfigExample, EveryObjectFindsItsDeviceInTheVirtualInstrument)
{
    ASSERT_TRUE(read(*first, text));
    auto& serial = dynamic_cast<SerialCamac&>(*first->camacs[0]);
    EXPECT_TRUE(serial.isReady());
    EXPECT_TRUE(dynamic_cast<ParallelCamac&>(*first->camacs[1]).isOpened());
    // These are indexed by place in the motor list, so the example has to list the motors in this
    // order.
    const std::pair<const char*, unsigned> positions[] = {{"MTilt", 2500},
                                                          {"MShift", 3000},
                                                          {"MRotate", 38000},
                                                          {"DArmRotate", 3000},
                                                          {"SRotate", 32768 + sim::ParallelCrate::HARWELL_START}};
    for (std::size_t k = 0; k < first->motors.size(); ++k) {
        EXPECT_EQ(first->motors[k]->getName(), positions[k].first);
        EXPECT_EQ(first->motors[k]->getposition(), positions[k].second) << positions[k].first;
    }
    int channels = 0, low = 0, high = 0;
    EXPECT_TRUE(first->psdCounters[0]->GetChannel(&channels, &low, &high));
    EXPECT_EQ(channels, 1024);
    EXPECT_TRUE(first->monitorCounters[0]->Setup());
    EXPECT_TRUE(first->harwellCounters[0]->Setup());
    EXPECT_TRUE(first->rtcCounters[0]->Setup());

    // The Harwell motor moves through the parallel crate, enabled by its output register.
    Motor& harwell = *first->motors[4];
    // 400 steps above wherever the Harwell motor starts.
    const unsigned target = harwell.getposition() + 400;
    ASSERT_TRUE(harwell.moveTo(target));
    // Each Pause::seconds call runs under the virtual time scope, which advances both crates, so
    // this loop is what drives the move forward.
    while (Motor::MOVING_motor.load())
        platform::Pause::seconds(1);
    // Reaching this point only shows the moving flag has dropped; waitForIdle is called as well
    // before the position is checked.
    Motor::waitForIdle();
    EXPECT_EQ(harwell.getposition(), target);
    // The unit's own position is the controller's position less 32768. The controller started at
    // 32768 + HARWELL_START, so a 400-step move leaves the unit at HARWELL_START + 400.
    EXPECT_EQ(parallel.harwellMotor().position(), sim::ParallelCrate::HARWELL_START + 400);
    EXPECT_FALSE(parallel.harwellMotor().enabled()) << "the unit is disabled after the move";
}

} // namespace
