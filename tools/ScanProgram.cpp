#include "tools/ScanProgram.h"

#include "camac/SerialCamac.h"
#include "tools/MonochromatorScan.h"
#include "tools/ScanRequest.h"

#include <iostream>

namespace {

const char* const SCRIPT_USAGE =
    "usage: kavel_monochromator_scan --motor M --from A --to B --step S (--time T | --monitor N)\n"
    "                                [--inner M2 --inner-from A2 --inner-to B2 --inner-step S2]\n"
    "                                [--relative] [--name BASE] [--yes] [--dry-run]\n"
    "       kavel_monochromator_scan --resume --name BASE [--yes]\n";

} // namespace

const char* ScanProgram::help()
{
    return "usage: kavel_monochromator_scan OUTPUT_NAME\n"
           "       kavel_monochromator_scan --motor M --from A --to B --step S (--time T | --monitor N)\n"
           "                                [--inner M2 --inner-from A2 --inner-to B2 --inner-step S2]\n"
           "                                [--relative] [--name BASE] [--yes] [--dry-run]\n"
           "       kavel_monochromator_scan --resume --name BASE [--yes]\n"
           "       kavel_monochromator_scan --help\n"
           "\n"
           "Helps to set up the monochromator crystal: shows the positions of MTilt, MShift,\n"
           "MRotate and DArmRotate, scans the chosen motor in equal steps and counts the beam\n"
           "monitor for a preset time at every point. The crate is reached over the serial\n"
           "line /dev/camac_serial (the virtual instrument kavel_sim provides one).\n"
           "\n"
           "With scan options the tool runs one scan without the dialogue: motor M from A to B\n"
           "in steps of S, each point counted for T seconds or until the monitor counted N.\n"
           "--relative takes A and B from where M stands and brings M back there at the end and\n"
           "on every stop. --name BASE names the data file (default: the motor's name). Without\n"
           "--yes the tool asks before it moves. --dry-run prints the points, the estimated\n"
           "duration and the checks (limits, files, line) and moves nothing. After every point\n"
           "BASE_1.dat.resume records the scan; --resume measures the points still missing into\n"
           "the same data file. --inner makes a grid: at every point of M the inner motor M2 runs\n"
           "its own points. Wrong options end with status 2.\n"
           "\n"
           "Files, in the working directory:\n"
           "  default               set-up texts copied into the data file, the snapshot period and\n"
           "                        one line per motor, kept up to date after every move\n"
           "  stop                  created during a scan, ends it after the current point\n"
           "  OUTPUT_NAME_1.dat     the data file: one row per point (counts, counting time and\n"
           "                        the four motor positions)\n"
           "\n"
           "The line is held for the whole run (lock file /run/lock/LCK..camac_serial and a lock\n"
           "on the device); a second copy is refused.\n"
           "\n"
           "Safe stop: Ctrl-C (SIGINT) or SIGTERM stops the moving motor and the monitor,\n"
           "switches the drivers and the air off, brings \"default\" up to date and keeps every\n"
           "row recorded so far.\n"
           "\n"
           "Exit status:\n"
           "  0    every point measured and recorded (also after this help or the usage line)\n"
           "  1    no crate, the line in use, a point not measured or a row not written, a check\n"
           "       of a scan without the dialogue failed, or a motor did not return to its start\n"
           "  2    wrong scan options\n"
           "  255  the monitor counter has an unexpected shape\n"
           "  130  stopped by SIGINT, 143 stopped by SIGTERM\n";
}

int ScanProgram::run(const std::vector<std::string>& args, std::istream& in, std::ostream& out)
{
    if (args.size() == 1 && args[0] == "--help") {
        out << help() << std::flush;
        return 0;
    }
    out << "This program helps to set up monochromator crystal correct" << std::endl;
    ScanRequest request;
    const bool scripted = ScanRequest::wanted(args);
    if (scripted) {
        std::string error;
        if (ScanRequest::parse(args, request, error) == 0 && !request.resume &&
            MonochromatorScan::motorIndex(request.motor) == SIZE_MAX)
            error = "no motor \"" + request.motor + "\"; the motors are " + MonochromatorScan::motorNames();
        if (!error.empty()) {
            std::cerr << "ERROR (kavel_monochromator_scan): " << error << "\n" << SCRIPT_USAGE;
            return WRONG_USAGE;
        }
    } else if (args.size() != 1) {
        std::cerr << "kavel_monochromator_scan output_file" << std::endl;
        return 0;
    }
    LineLock lock(setup.port, setup.lockDir);
    switch (lock.acquire()) {
    case LineLock::Result::Locked:
        break;
    case LineLock::Result::Busy:
        std::cerr << "ERROR (kavel_monochromator_scan): the line " << lock.devicePath() << " is in use by ";
        if (lock.holder() > 0)
            std::cerr << "process " << lock.holder() << " (lock file " << lock.lockFile() << ")" << std::endl;
        else
            std::cerr << "another program that holds a lock on the device" << std::endl;
        return NO_CRATE;
    case LineLock::Result::NoDevice:
        std::cerr << "ERROR (kavel_monochromator_scan): no crate controller: cannot open " << lock.reason()
                  << "; the virtual instrument kavel_sim provides one" << std::endl;
        return NO_CRATE;
    case LineLock::Result::Failed:
        std::cerr << "ERROR (kavel_monochromator_scan): cannot lock the line " << lock.devicePath() << ": "
                  << lock.reason() << std::endl;
        return NO_CRATE;
    }
    SerialCamac crate(setup.port, 1, "", 0.5, 9600, 7, 'O', 2);
    if (!crate.isReady()) {
        std::cerr << "ERROR (kavel_monochromator_scan): no crate controller answers on " << lock.devicePath()
                  << " (its reset failed); the virtual instrument kavel_sim provides one" << std::endl;
        return NO_CRATE;
    }
    crate.setData(0, 23, 30, 4, 3); // release the crate Inhibit
    MonochromatorScan scan(crate, scripted ? request.name : args[0], in, out);
    return scripted ? scan.runRequest(request, lock.devicePath()) : scan.run();
}
