#pragma once

#include "control/SerialLineSettings.h"

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

class Camac;
class CountRunner;
namespace IOOperation {
class InterruptRegister;
class OutputRegister;
} // namespace IOOperation
namespace Positioner {
class StepMotorController;
class Motor;
} // namespace Positioner
namespace Scaler {
class PSDCounter;
class MonitorCounter;
class HarwellCounter;
class RTCCounter;
} // namespace Scaler

// Every hardware object the command protocol drives, learnt from the controller
// configuration file. The controller owns them all; lists only grow.
class KAVELControl {
public:
    KAVELControl();
    KAVELControl(const KAVELControl&) = delete;
    KAVELControl& operator=(const KAVELControl&) = delete;
    ~KAVELControl();

    // Off unless the owner asks: a crate whose serial line cannot be opened, is not a
    // terminal or does not answer, or whose card ports cannot be had, is reported in one
    // line and taken out of service, and its objects are built without a word; requests
    // that would talk to them fail at once. The error stream is kept aside while those
    // objects are built, so a reading with this on must not overlap a move.
    bool fenceDeadCrates = false;

    // Configuration file (control/KAVELControlConfig.cpp).
    std::string getNextRelevantLine(std::ifstream& in);
    bool readCfgFile(std::ifstream& in);
    bool writeCfgFile(std::ofstream& out);

    // Command interpreter (control/KAVELControlCommand.cpp).
    std::string CommandIP(std::string request);
    std::string do_camac_operation(std::string command, std::istringstream& args);
    std::string do_motor_operation(std::string command, std::istringstream& args);
    std::string do_counter_operation(std::string command, std::istringstream& args);
    // The requests added to the original set (control/KAVELControlRequests.cpp): counts,
    // a motor's move state, help and version. Nothing for another word.
    std::optional<std::string> do_added_operation(const std::string& command, std::istringstream& args);
    // Stops every count that runs, so that no counter counts on unwatched.
    void endCounts();

    std::vector<Camac*> camacs;
    std::vector<IOOperation::InterruptRegister*> interruptRegisters;
    std::vector<IOOperation::OutputRegister*> outputRegisters;
    std::vector<Positioner::StepMotorController*> stepMotorControllers;
    std::vector<Positioner::Motor*> motors;
    std::vector<Scaler::PSDCounter*> psdCounters;
    std::vector<Scaler::MonitorCounter*> monitorCounters;
    std::vector<Scaler::HarwellCounter*> harwellCounters;
    std::vector<Scaler::RTCCounter*> rtcCounters;

private:
    // The settings each SCAM line asked for, by crate controller.
    std::map<const Camac*, SerialLineSettings> serialLines;
    // Counts started by request; its threads use the counters, so it goes first.
    std::unique_ptr<CountRunner> countRunner;
};
