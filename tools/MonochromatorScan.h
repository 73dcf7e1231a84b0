#pragma once

#include "tools/PeakSummary.h"

#include <atomic>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

class Camac;
class KAVELRawData;
namespace IOOperation {
class OutputRegister;
class InterruptRegister;
} // namespace IOOperation
namespace Scaler {
class MonitorCounter;
}
namespace Positioner {
class Motor;
class StepMotorController;
} // namespace Positioner

// The monochromator scan dialogue on the fixed set-up of one crate: builds the
// registers, the monitor, the step motor controller and the four motors on the crate
// controller it is given, and cleans them up in the reverse order of their use.
class MonochromatorScan {
public:
    static constexpr int FINISHED = 0;
    // A point not measured or not recorded.
    static constexpr int FAILED = 1;
    static constexpr int DIMENSION_ERROR = -1;

    // The signal that asks for the safe stop, 0 while none came. Set by the handlers of
    // installStopHandlers (or by a test standing in for them).
    static std::atomic<int> stopSignal;
    // SIGINT, SIGTERM and SIGHUP set stopSignal; a blocking read of the console is interrupted.
    static void installStopHandlers();

    MonochromatorScan(Camac& crate, std::string outputName, std::istream& in, std::ostream& out);
    ~MonochromatorScan();
    MonochromatorScan(const MonochromatorScan&) = delete;
    MonochromatorScan& operator=(const MonochromatorScan&) = delete;

    // Reads "default", then runs the menu until the operator finishes or the input
    // ends; returns the program's exit status: FINISHED when every point was measured
    // and recorded, FAILED otherwise, 128 + the signal number after a safe stop.
    int run();

private:
    enum class Read { Ok, Bad, End };

    void readDefaultHead();
    bool menu();
    void scan(std::size_t motor);
    // True when the motor stands at the target (within its tolerance) afterwards.
    bool moveAndSettle(std::size_t motor, long long target);
    // Asks the watcher to stop the moving motor and waits, bounded, for the slot.
    void stopMove(std::size_t motor);
    bool pauseUnlessInterrupted();
    bool count(int time);
    void record();
    bool stopRequested();
    void updateDefault(std::size_t motor);
    void switchAir();
    int safeStop();
    std::uint32_t position(std::size_t motor);
    bool interrupted() const { return stopSignal.load() != 0; }
    double estimateSeconds(std::size_t motor, long long initial, long long start, long long step, long long points,
                           int time);
    template <typename T> Read readValue(T& value);

    std::string outputName;
    std::istream& in;
    std::ostream& out;

    std::unique_ptr<IOOperation::OutputRegister> outputRegister;
    std::unique_ptr<IOOperation::InterruptRegister> interruptRegister;
    std::unique_ptr<Scaler::MonitorCounter> monitor;
    std::unique_ptr<Positioner::StepMotorController> controller;
    std::vector<Positioner::Motor*> motors;
    std::unique_ptr<KAVELRawData> rawData;

    std::vector<int> positions;
    bool firstRow = true;
    unsigned long counts[2] = {0, 0};
    bool allMeasured = true;
    // The motor of the scan in progress: the one to stop and to write to "default".
    std::size_t scanned = SIZE_MAX;
    std::vector<PeakSummary::Point> measured;
};
