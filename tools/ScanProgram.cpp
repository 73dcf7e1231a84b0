/*
 * Entry logic of the monochromator scan tool: it takes the serial line from --port, then chooses
 * between the dialogue (a single output name) and a scan described by options. The order of steps
 * protects the data: the line lock first, then, in dialogue mode, a check that the data file can
 * be written, and only then the crate is opened, its Inhibit released and control handed to
 * MonochromatorScan. Each refusal writes one error line and returns WRONG_USAGE, NO_CRATE or
 * NO_DATA_FILE before anything moves.
 */
#include "tools/ScanProgram.h"

#include "camac/SerialPortName.h"
#include "camac/SerialCamac.h"
#include "tools/MonochromatorScan.h"
#include "tools/ProgramOptions.h"
#include "tools/ScanRequest.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace {

// Why the data file could not be written, empty when it can. An existing file is opened
// for appending as the writer will, unchanged; a missing one is created and removed
// again, so that a run that records nothing leaves no empty file.
std::string dataFileRefusal(const std::string& name)
{
    // Non-blocking, so that a FIFO of that name refuses instead of waiting for a reader.
    int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    // Only a missing file is created, and O_EXCL means an existing file is never truncated or
    // taken over if another one appears at that moment.
    if (fd < 0 && errno == ENOENT) {
        fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            unlink(name.c_str());
    }
    // The reason given is that of the last open that failed, which for a missing file is the
    // creation's.
    if (fd < 0)
        return std::strerror(errno);
    // Nothing is written, so an existing file keeps its content.
    close(fd);
    return "";
}

// Printed after a wrong set of scan options: the lines of help() for scans without the dialogue.
const char* const SCRIPT_USAGE =
    "usage: kavel_monochromator_scan --motor M --from A --to B --step S (--time T | --monitor N)\n"
    "                                [--inner M2 --inner-from A2 --inner-to B2 --inner-step S2]\n"
    "                                [--relative] [--name BASE] [--yes] [--dry-run] [--port PATH]\n"
    "       kavel_monochromator_scan --resume --name BASE [--yes] [--port PATH]\n";

} // namespace

// Printed in full for --help; shortUsage takes only its first line after a --port without a path.
const char* ScanProgram::help()
{
    return "usage: kavel_monochromator_scan OUTPUT_NAME\n"
           "       kavel_monochromator_scan --port PATH OUTPUT_NAME\n"
           "       kavel_monochromator_scan --motor M --from A --to B --step S (--time T | --monitor N)\n"
           "                                [--inner M2 --inner-from A2 --inner-to B2 --inner-step S2]\n"
           "                                [--relative] [--name BASE] [--yes] [--dry-run] [--port PATH]\n"
           "       kavel_monochromator_scan --resume --name BASE [--yes] [--port PATH]\n"
           "       kavel_monochromator_scan --help\n"
           "\n"
           "Helps to set up the monochromator crystal: shows the positions of MTilt, MShift,\n"
           "MRotate and DArmRotate, scans the chosen motor in equal steps and counts the beam\n"
           "monitor for a preset time at every point. The crate is reached over the serial\n"
           "line /dev/camac_serial (the virtual instrument kavel_sim provides one); --port PATH\n"
           "names another, such as the link kavel_sim --camac-link made in a directory of\n"
           "one's own, which needs no root.\n"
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
           "The line is held for the whole run (lock files /run/lock/LCK..camac_serial and\n"
           "LCK..<the device it leads to>, and a lock on the device; with --port, those of the\n"
           "device PATH leads to); a second copy, or any other\n"
           "program that holds the line, makes the tool refuse to start, naming the holder.\n"
           "\n"
           "Safe stop: Ctrl-C (SIGINT), SIGTERM or SIGHUP stops the moving motor and the monitor,\n"
           "switches the drivers and the air off, brings \"default\" up to date and keeps every\n"
           "row recorded so far.\n"
           "\n"
           "Exit status:\n"
           "  0    every point measured and recorded (also after this help or the usage line)\n"
           "  1    no crate, the line in use, the data file not writable (checked before\n"
           "       anything moves), a point not measured or a row not written, a check of a\n"
           "       scan without the dialogue failed, or a motor did not return to its start\n"
           "  2    wrong scan options, or --port without a path\n"
           "  255  the monitor counter has an unexpected shape\n"
           "  130  stopped by SIGINT, 143 stopped by SIGTERM, 129 stopped by SIGHUP\n";
}

int ScanProgram::run(const std::vector<std::string>& given, std::istream& in, std::ostream& out)
{
    // The line is chosen in both modes; what remains decides the mode.
    std::vector<std::string> args;
    // Removes every "--port PATH" pair before the mode is decided, so --port may appear anywhere
    // and in either mode.
    for (std::size_t i = 0; i < given.size(); ++i) {
        if (given[i] != "--port") {
            args.push_back(given[i]);
            continue;
        }
        // "--port" as the last argument, or followed by an empty text, is wrong usage in both
        // modes.
        if (i + 1 >= given.size() || given[i + 1].empty()) {
            std::cerr << missingValue("kavel_monochromator_scan", "--port", "the crate's serial line, e.g. /dev/ttyS0")
                      << shortUsage("kavel_monochromator_scan", help());
            return WRONG_USAGE;
        }
        // ++i consumes the path so it is not taken as an argument; when --port is given twice, the
        // later one wins.
        setup.port = SerialPortName::of(given[++i], SerialPortName::Form::Path);
    }
    // --help counts only as the sole remaining argument; "--help --yes" goes on to ScanRequest.
    if (args.size() == 1 && args[0] == "--help") {
        out << help() << std::flush;
        return 0;
    }
    // The greeting is printed in both modes, before any argument check.
    out << "This program helps to set up monochromator crystal correct" << std::endl;
    ScanRequest request;
    const bool scripted = ScanRequest::wanted(args);
    if (scripted) {
        std::string error;
        // The motor name is checked only after a successful parse of a new scan; a resumed scan is
        // not checked here.
        if (ScanRequest::parse(args, request, error) == 0 && !request.resume &&
            MonochromatorScan::motorIndex(request.motor) == SIZE_MAX)
            error = "no motor \"" + request.motor + "\"; the motors are " + MonochromatorScan::motorNames();
        if (!error.empty()) {
            std::cerr << "ERROR (kavel_monochromator_scan): " << error << "\n" << SCRIPT_USAGE;
            return WRONG_USAGE;
        }
    } else if (args.size() != 1) {
        // The dialogue needs exactly one output name; anything else prints the short form and ends
        // with status 0, as the help text states.
        std::cerr << "kavel_monochromator_scan output_file" << std::endl;
        return 0;
    }
    // The lock object stays in scope until run returns, after the scan has finished.
    LineLock lock(setup.port, setup.lockDir);
    // Every refusal to lock returns NO_CRATE, and nothing has been opened or moved yet.
    switch (lock.acquire()) {
    case LineLock::Result::Locked:
        break;
    case LineLock::Result::Busy:
        std::cerr << "ERROR (kavel_monochromator_scan): the line " << lock.devicePath() << " is in use by "
                  << lock.holderText() << std::endl;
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
    // Held lock first: no other copy's scan writes this file while it is tried. Then the
    // file, before the crate is opened, a motor moves or "default" is written. A scan
    // without the dialogue checks its file among its other checks.
    if (!scripted) {
        // The dialogue's output name gains "_1.dat": "mono" gives "mono_1.dat".
        const std::string dataFile = args[0] + "_1.dat";
        if (const std::string why = dataFileRefusal(dataFile); !why.empty()) {
            std::cerr << "ERROR (kavel_monochromator_scan): cannot write the data file " << dataFile << ": " << why
                      << std::endl;
            return NO_DATA_FILE;
        }
    }
    // Opened only after the lock and the file check have succeeded.
    SerialCamac crate(setup.port, 1, "", 0.5, 9600, 7, 'O', 2);
    // A crate that does not answer is also NO_CRATE; the message names the device the lock
    // resolved.
    if (!crate.isReady()) {
        std::cerr << "ERROR (kavel_monochromator_scan): no crate controller answers on " << lock.devicePath()
                  << " (its reset failed); the virtual instrument kavel_sim provides one" << std::endl;
        return NO_CRATE;
    }
    crate.setData(0, 23, 30, 4, 3); // release the crate Inhibit
    // The scan's name is the --name value in scripted mode and the dialogue's single argument
    // otherwise.
    MonochromatorScan scan(crate, scripted ? request.name : args[0], in, out);
    // The scripted run also gets the locked device path, for its own checks and messages.
    return scripted ? scan.runRequest(request, lock.devicePath()) : scan.run();
}
