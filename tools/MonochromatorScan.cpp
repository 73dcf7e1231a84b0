#include "tools/MonochromatorScan.h"

#include "camac/Camac.h"
#include "io/InterruptRegister.h"
#include "io/OutputRegister.h"
#include "platform/Pause.h"
#include "positioner/AngleParallelMotor.h"
#include "positioner/CushionAPMotor.h"
#include "positioner/Motor.h"
#include "positioner/ParallelMotor.h"
#include "positioner/StepMotorController.h"
#include "rawdata/KAVELRawData.h"
#include "scaler/MonitorCounter.h"
#include "tools/DefaultFile.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <limits>

using Positioner::Motor;

namespace {

const unsigned char OUTPUT_STATION = 14;
const unsigned char INTERRUPT_STATION = 13;
const unsigned char MONITOR_STATION = 8;
const unsigned char CONTROLLER_STATION = 4;
const unsigned char READOUT_STATION = 2;
const unsigned int AIR_VALVES = 0x30000000;
// The monitor's end-of-run report may be lost on a failing line; past the counting
// time plus this margin the point is stopped and recorded as it stands.
const std::chrono::seconds COUNT_MARGIN(10);

const char* const MENU_NAMES[] = {"MTilt", "MShift", "MRotate", "DArmRotate"};

bool slotHeld()
{
    return Motor::MOVING_motor.load() != nullptr;
}

} // namespace

MonochromatorScan::MonochromatorScan(Camac& crate, std::string outputName, std::istream& in, std::ostream& out)
    : outputName(std::move(outputName)), in(in), out(out)
{
    outputRegister = std::make_unique<IOOperation::OutputRegister>(crate, OUTPUT_STATION, true);
    interruptRegister = std::make_unique<IOOperation::InterruptRegister>(crate, INTERRUPT_STATION);
    monitor =
        std::make_unique<Scaler::MonitorCounter>("Monitor", crate, MONITOR_STATION, false, 1, true, 5, 7, true, true);
    controller = std::make_unique<Positioner::StepMotorController>(crate, CONTROLLER_STATION);
    auto& o = *outputRegister;
    auto& i = *interruptRegister;
    auto& c = *controller;
    motors.push_back(new Positioner::ParallelMotor(crate, "MTilt", 1, 1, 1000, 4150, o, i, c, 1.0, 144, 2445,
                                                   READOUT_STATION, 0, 13));
    motors.push_back(new Positioner::ParallelMotor(crate, "MShift", 2, 3, 200, 7000, o, i, c, 1.0, 144, 2445,
                                                   READOUT_STATION, 0, 13));
    motors.push_back(new Positioner::AngleParallelMotor(crate, "MRotate", 3, 5, 23568, 39051, o, i, c, 2.0, 228, 1590,
                                                        36445.0, -1.0 / 180, READOUT_STATION, 0, 16));
    motors.push_back(new Positioner::CushionAPMotor(crate, "DArmRotate", 4, 6, 0, 4289, o, i, c, 2.0, 228, 1590, 7074.0,
                                                    -0.01, READOUT_STATION, 0, 16));
    rawData = std::make_unique<KAVELRawData>();
    rawData->comments[0] = "Monochromator setup";
    positions.assign(motors.size(), 0);
}

MonochromatorScan::~MonochromatorScan()
{
    rawData.reset();
    // The motors go with their list, while the registers they use still exist: a motor
    // left behind would still be the class-wide display owner of a crate that is gone.
    for (Motor* m : motors)
        delete m;
    motors.clear();
    monitor.reset();
    interruptRegister.reset();
    outputRegister.reset();
    controller.reset();
}

int MonochromatorScan::run()
{
    readDefaultHead();
    if (monitor->getDimensions().size() != 1) {
        out << "ERROR: (commod at monochromator_scan): The monitor counter dimension is supposed to be 1 instead of "
            << monitor->getDimensions().size() << "!" << std::endl;
        return DIMENSION_ERROR;
    }
    std::vector<std::string> captions = {"Counts", "Time-sec"};
    rawData->addCounterHead(monitor->getNames()[0], monitor->getCounterNo(), 0, captions);
    for (std::size_t m = 0; m < motors.size(); ++m) {
        positions[m] = static_cast<int>(position(m));
        rawData->addMotor(motors[m]->getName(), positions[m], false, nullptr);
        updateDefault(m);
    }
    while (menu()) {
    }
    out << "Program finished" << std::endl;
    return 0;
}

void MonochromatorScan::readDefaultHead()
{
    static const char* const labels[] = {
        "Monochromator-sample collimator: ", "Monochromator-sample slits: ", "Sample holder: ", "Sample environment: ",
        "Sample-detector slits: ",           "Detector position: "};
    std::ifstream file("default");
    std::string line;
    for (int k = 0; k < 6; ++k) {
        line.clear();
        if (file)
            std::getline(file, line);
        rawData->comments[k + 1] = line;
        out << labels[k] << line << std::endl;
    }
    long period = 0;
    if (!(file >> period))
        period = 0;
    out << "Snapshot will be taken each " << period << "th seconds during the measurement" << std::endl;
}

template <typename T> MonochromatorScan::Read MonochromatorScan::readValue(T& value)
{
    if (in >> value)
        return Read::Ok;
    if (in.eof())
        return Read::End;
    // Not a number: drop the rest of the line and let the menu come back.
    in.clear();
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    return in.eof() ? Read::End : Read::Bad;
}

bool MonochromatorScan::menu()
{
    for (std::size_t m = 0; m < motors.size(); ++m)
        out << "Motor " << MENU_NAMES[m] << "(" << m + 1 << ") position: " << positions[m] << std::endl;
    out << "Switch on compressed air(5)" << std::endl;
    out << "Finish (6)" << std::endl;
    out << "Which one would you like to move/leave the program?" << std::flush;
    int choice = 0;
    switch (readValue(choice)) {
    case Read::End:
        out << std::endl;
        return false;
    case Read::Bad:
        out << std::endl;
        return true;
    case Read::Ok:
        break;
    }
    if (choice >= 1 && choice <= 4)
        scan(static_cast<std::size_t>(choice - 1));
    else if (choice == 5)
        switchAir();
    else if (choice > 5)
        return false;
    return true;
}

void MonochromatorScan::switchAir()
{
    outputRegister->Set(AIR_VALVES, false);
    out << "Write any character and type ENTER to switch compressed air off: " << std::flush;
    char any = 0;
    in >> any;
    outputRegister->Reset(AIR_VALVES);
}

void MonochromatorScan::scan(std::size_t m)
{
    out << "Please specify the initial_position starting position end_position step time_s:" << std::endl;
    int values[5] = {0, 0, 0, 0, 0};
    for (int& v : values) {
        if (readValue(v) != Read::Ok)
            return;
    }
    const long long initial = values[0], start = values[1], end = values[2], step = values[3];
    const int time = values[4];
    if (step == 0) {
        out << "A scan needs a step other than 0" << std::endl;
        return;
    }
    out << "Scanning will be performed from " << start << " to " << end << " with " << step << " steps measuring "
        << time << " s at each positions " << std::endl;
    out << "Before scan, motor will be moved to " << initial << " position" << std::endl;
    const long long steps = (end - start) / step;
    moveAndSettle(m, initial);
    for (long long k = 0; k <= steps; ++k) {
        moveAndSettle(m, start + k * step);
        count(time);
        record();
        if (stopRequested())
            return;
    }
}

void MonochromatorScan::moveAndSettle(std::size_t m, long long target)
{
    Motor& motor = *motors[m];
    if (target != static_cast<long long>(static_cast<int>(position(m)))) {
        if (motor.moveTo(static_cast<std::uint32_t>(target)))
            out << "The move of the motor started to " << target << " position" << std::endl;
        else
            std::cerr << "ERROR: at motor move" << std::endl;
    }
    while (slotHeld()) {
        out << "\tActual position: " << motor.getLastPosition() << " pulses" << std::endl;
        platform::Pause::seconds(1);
    }
    platform::Pause::seconds(1);
    positions[m] = static_cast<int>(position(m));
    out << "\tFinal position: " << positions[m] << " pulses" << std::endl;
    updateDefault(m);
}

void MonochromatorScan::count(int time)
{
    out << "Start programming the detectors up..." << std::endl;
    if (!monitor->SetPreset(static_cast<unsigned long>(static_cast<long>(time))))
        out << "Error at setpreset of the monitor counter" << std::endl;
    if (!monitor->Setup())
        out << "Error at monitor configuration" << std::endl;
    out << "Start detector" << std::endl;
    long t0 = static_cast<long>(std::time(nullptr));
    if (!monitor->Start())
        out << "Error at monitor start" << std::endl;
    out << "Start time: " << Write_Time(t0) << std::endl;

    const auto deadline = platform::Pause::now() + std::chrono::seconds(time < 0 ? 0 : time) + COUNT_MARGIN;
    bool finished = false;
    double remaining = 0;
    while (!finished) {
        if (!monitor->GetCounts(counts, &remaining, finished))
            out << "Something wrong.." << std::endl;
        if (!finished && platform::Pause::now() > deadline) {
            std::cerr << "ERROR: the monitor did not report the end of counting; it is stopped" << std::endl;
            break;
        }
    }
    long t1 = static_cast<long>(std::time(nullptr));
    if (monitor->getState() == Scaler::COUNTING)
        monitor->Stop(counts);
    rawData->start_times.push_back(t0);
    rawData->end_times.push_back(t1);
    out << "Final counts: " << counts[0] << " " << counts[1] << std::endl;
}

void MonochromatorScan::record()
{
    std::vector<long> row = {static_cast<long>(counts[0]), static_cast<long>(counts[1])};
    rawData->addCounts(monitor->getNames()[0], row, nullptr);
    for (std::size_t m = 0; m < motors.size(); ++m)
        rawData->addMotor(motors[m]->getName(), positions[m], false, nullptr);
    if (firstRow)
        rawData->WriteNewSample(outputName, true, 1);
    else
        rawData->WriteNewItem(true);
    firstRow = false;
}

bool MonochromatorScan::stopRequested()
{
    std::FILE* stop = std::fopen("stop", "r");
    if (!stop)
        return false;
    std::fclose(stop);
    std::remove("stop");
    out << "Scan stopped by user request" << std::endl;
    return true;
}

void MonochromatorScan::updateDefault(std::size_t m)
{
    Motor& motor = *motors[m];
    auto* angleMotor = dynamic_cast<Positioner::AngleParallelMotor*>(&motor);
    const double angle = angleMotor ? angleMotor->getAPosition() : 0.0;
    update_default_file(motor.getName(), positions[m], angleMotor != nullptr, angle, motor.getLowLimit(),
                        motor.getHighLimit());
}

// While a motor moves, its watcher owns the read-out: use the last position it saw.
std::uint32_t MonochromatorScan::position(std::size_t m)
{
    Motor& motor = *motors[m];
    if (slotHeld())
        return motor.getLastPosition();
    return motor.getposition();
}
