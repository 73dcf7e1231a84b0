#pragma once

#include "tools/PeakSummary.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

class Camac;
class KAVELRawData;
struct ScanRequest;
struct ResumeRecord;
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

    // The motor of the set-up by that name, SIZE_MAX for none; the names for a message.
    static std::size_t motorIndex(const std::string& name);
    static std::string motorNames();
    // One scan without the dialogue (see ScanRequest), with the dialogue's files, messages
    // and safe stop; line names the held line for the dry run's report. Returns the exit
    // status, as run() does.
    int runRequest(const ScanRequest& request, const std::string& line);

private:
    enum class Read { Ok, Bad, End };
    // What ends a point: the time in seconds, or the monitor's count.
    struct Preset {
        long time = 0;
        bool byMonitor = false;
        unsigned long monitor = 0;
    };
    enum class Ended { Done, StopFile, CrateLost, Interrupted };
    struct GridPoint {
        long long outer;
        long long inner;
    };

    // The set-up texts, the data file's head and "default" (unless dry).
    bool begin(bool touchDefault);
    Ended scanPoints(std::size_t motor, long long initial, const std::vector<long long>& targets, std::size_t first,
                     const Preset& preset);
    // Outer motor m, inner motor n: both move to every point, both are in every row.
    Ended scanGrid(std::size_t m, std::size_t n, const std::vector<GridPoint>& targets, std::size_t first,
                   const Preset& preset);
    // Back to where a relative scan began, whatever ended it; false (reported) when the
    // move is refused or the motor stands elsewhere afterwards.
    bool returnTo(std::size_t motor, long long origin);
    int runRequestChecked(std::size_t motor, const ScanRequest& request, ResumeRecord& record, bool resuming,
                          const std::string& line);
    bool saveRecord(ResumeRecord& record);
    static std::string durationText(double seconds);

    void readDefaultHead();
    bool menu();
    void scan(std::size_t motor);
    // True when the motor stands at the target (within its tolerance) afterwards.
    bool moveAndSettle(std::size_t motor, long long target);
    // Asks the watcher to stop the moving motor and waits, bounded, for the slot.
    void stopMove(std::size_t motor);
    bool pauseUnlessInterrupted();
    bool count(const Preset& preset);
    void record();
    bool stopRequested();
    void updateDefault(std::size_t motor);
    void switchAir();
    int safeStop();
    std::uint32_t position(std::size_t motor);
    bool interrupted() const { return stopSignal.load() != 0; }
    double estimateSeconds(std::size_t motor, long long initial, long long start, long long step, long long points,
                           int time);
    // One more point: the move of one step and the count.
    double pointSeconds(std::size_t motor, long long step, const Preset& preset) const;
    // "point k of n: MTilt 2500, Monitor 123 counts, 1 min 4 s left", after every row.
    void reportProgress(std::size_t done, std::size_t total, const std::vector<std::size_t>& shown, bool counted,
                        double perPoint);
    // Counts, records and reports point done of total, the next one a step of motor paced
    // away; false when a stop signal came during the count, before the record.
    bool measurePoint(std::size_t done, std::size_t total, const std::vector<std::size_t>& shown, std::size_t paced,
                      long long step, const Preset& preset, bool& counted);
    Read readInteger(int& value, std::string& refused);
    std::string outsideLimits(std::size_t motor, long long initial, long long start, long long end,
                              long long step) const;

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
    // Called after every row written, with the number of points of the scan done.
    std::function<void(std::size_t)> pointRecorded;
    // The length of the last count, as the tool's clock saw it.
    double countSeconds = 0;
    // A signal came during a return: the other motor is not moved back.
    bool returnCut = false;
};
