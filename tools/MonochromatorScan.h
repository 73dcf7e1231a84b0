#pragma once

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
    static constexpr int DIMENSION_ERROR = -1;

    MonochromatorScan(Camac& crate, std::string outputName, std::istream& in, std::ostream& out);
    ~MonochromatorScan();
    MonochromatorScan(const MonochromatorScan&) = delete;
    MonochromatorScan& operator=(const MonochromatorScan&) = delete;

    // Reads "default", then runs the menu until the operator finishes or the input
    // ends; returns the program's exit status.
    int run();

private:
    enum class Read { Ok, Bad, End };

    void readDefaultHead();
    bool menu();
    void scan(std::size_t motor);
    void moveAndSettle(std::size_t motor, long long target);
    void count(int time);
    void record();
    bool stopRequested();
    void updateDefault(std::size_t motor);
    void switchAir();
    std::uint32_t position(std::size_t motor);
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
};
