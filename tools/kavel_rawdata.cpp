// Raw data files for analysis: what a file holds, the peak of a scan, a plot, and the
// export to NeXus for analysis software.
#include "rawdata/GridSeries.h"
#include "rawdata/DetectorData.h"
#include "rawdata/NexusExport.h"
#include "rawdata/PeakFigures.h"
#include "rawdata/RawDataFile.h"
#include "rawdata/RawDataPlot.h"
#include "rawdata/RawDataSummary.h"
#include "rawdata/ScanPeak.h"
#include "rawdata/ScanSeries.h"
#include "tools/ProgramOptions.h"

#include <climits>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

// Exit statuses, returned straight from main: OK when the command is done, FILE_FAILED when a
// file, its lines, its data or the output fails, and USAGE for wrong arguments.
enum Status { OK = 0, FILE_FAILED = 1, USAGE = 2 };

// Help texts keyed by command name, with the general text under the empty key. main also uses
// these keys to tell a known command from an unknown one, so a command is accepted only when it
// has an entry here.
const std::map<std::string, std::string> HELP = {
    {"", "usage: kavel_rawdata COMMAND FILE [options]\n"
         "Reads KAVEL raw data files, SINGLE (a scan) or BULK (a snapshot); summary also reads the\n"
         "detector's event files (kavel_detector --events) and matrix raw files.\n"
         "commands:\n"
         "  summary FILE                 what the file holds\n"
         "  peak FILE                    maximum, centre of mass, FWHM and a Gaussian fit of a scan\n"
         "  plot FILE -o OUT.png         counts against the motor, or against channel for a snapshot;\n"
         "                               a detector event file as a tube x position image\n"
         "  nexus FILE... -o OUT.nxs     the files as a NeXus (HDF5) file, one entry each\n"
         "A file holds one run per head: a sample started again under the same name appends one.\n"
         "Lines that cannot be read whole are named with their line number and end the command with\n"
         "status 1; --skip-bad leaves them out and goes on.\n"
         "'kavel_rawdata COMMAND --help' describes a command. Exit status: 0 done, 1 a file could not\n"
         "be read, holds lines that cannot be read, no data or no peak, or the output could not be\n"
         "written, 2 wrong usage.\n"},
    {"summary", "usage: kavel_rawdata summary FILE [--skip-bad]\n"
                "Prints the sample, the set-up comments, run and item numbers, the counters with their\n"
                "captions, the scanning and standing motors, the number of rows and the first and last time,\n"
                "for each run of the file. For a detector event file: its run times, events and buffers with\n"
                "their time span, and the events and positions of each tube; for a detector matrix raw file\n"
                "(one tube) its events and positions.\n"
                "  --skip-bad  leave out the lines that cannot be read, and say how many\n"},
    {"peak", "usage: kavel_rawdata peak FILE [--x MOTOR] [--counter NAME] [--per-monitor] [--run N] [--skip-bad]\n"
             "Prints one line for a scan: the maximum, the centre of mass of the counts above the lowest\n"
             "count, the full width at half maximum (half way between the lowest count and the maximum,\n"
             "interpolated), both as the scan tool gives them, and a least-squares fit\n"
             "of a Gaussian on a constant background with the errors of centre, FWHM, height and background.\n"
             "  --x MOTOR       the scanned motor (default: the one motor whose position changes)\n"
             "  --counter NAME  the counter whose first channel is the signal (default: the first counter\n"
             "                  that is not the monitor, else the monitor)\n"
             "  --per-monitor   the signal divided by the monitor's counts of its row, times their mean\n"
             "  --run N         the file's run N, counted from 1 in file order (default: the last)\n"
             "  --skip-bad      leave out the lines that cannot be read, and say how many\n"},
    {"plot", "usage: kavel_rawdata plot FILE -o OUT.png [--x MOTOR] [--counter NAME] [--size WIDTHxHEIGHT]\n"
             "                          [--per-monitor] [--run N] [--skip-bad]\n"
             "Draws a PNG with gnuplot: for a scan the counts against the motor with the fitted Gaussian,\n"
             "its centre and width; for a BULK snapshot the spectra against channel.\n"
             "For a detector event file (kavel_detector --events) an image of the counts of each tube\n"
             "that holds events over its positions.\n"
             "  --size   image size in pixels (default 800x500)\n"
             "  --log    event file: a logarithmic colour scale (default linear)\n"
             "  --x, --counter, --per-monitor, --run, --skip-bad as for peak\n"
             "A grid (two motors that move, every pair of positions once) is drawn as a heat map\n"
             "unless --x names one motor.\n"},
    {"nexus", "usage: kavel_rawdata nexus FILE... -o OUT.nxs [--run N] [--skip-bad]\n"
              "Writes the files as one NeXus (HDF5) file, one NXentry per run named after its file (and\n"
              "\"_runN\" when the file holds several runs): start and end time, NXsample with the set-up\n"
              "comments, motors as NXpositioner, the monitor as NXmonitor, the counts against the scanned\n"
              "motor (or against channel) as NXdata.\n"
              "Detector matrix raw files (kavel_detector) become one NXentry each, named after the file,\n"
              "with their counts [position][amplitude] as NXdata.\n"
              "  --run N     only run N of each file (default: every run)\n"
              "  --skip-bad  leave out the lines that cannot be read, and say how many\n"},
};

// Everything parse gathers from the command line; run and nexus only read it.
struct Options {
    // Every argument that is not an option, in the order given, including a lone "-"; only nexus
    // accepts more than one.
    std::vector<std::string> files;
    // out comes from -o, motor from --x and counter from --counter. Empty means not given, and
    // motor and counter are then passed on empty for ScanSeries or GridSeries to choose.
    std::string out, motor, counter;
    // Image size from --size; parse keeps each value within 16 to 10000.
    int width = 800, height = 500;
    int run = 0; // 0: the last (peak, plot) or every run (nexus)
    bool help = false;
    bool skipBad = false;
    bool perMonitor = false;
    bool log = false;
};

// Carries the command name into every message, so errors read "ERROR (kavel_rawdata peak): ...".
// main calls parse first and run only when parse succeeds and no help was asked for.
class Program {
public:
    // main builds it with an empty command for errors found before a command is known, and usage
    // then leaves out the space before --help.
    explicit Program(std::string command) : command(std::move(command)) {}

    // Prints the problem and a pointer to the command's help on the error stream and gives USAGE,
    // so callers can return the result directly.
    int usage(const std::string& problem) const
    {
        std::cerr << "ERROR (kavel_rawdata " << command << "): " << problem << "\n"
                  << "Try 'kavel_rawdata " << command << (command.empty() ? "" : " ") << "--help'." << std::endl;
        return USAGE;
    }

    // Prints the file (or output) and the cause, and gives FILE_FAILED for a direct return.
    int failed(const std::string& file, const std::string& cause) const
    {
        std::cerr << "ERROR (kavel_rawdata " << command << "): " << file << ": " << cause << std::endl;
        return FILE_FAILED;
    }

    // Reads argv from index from on. An option is taken only by the commands named in its
    // condition, so --x given to summary reaches the unknown-option branch. Stops at the first
    // error with problem set. --help skips the checks for files and -o.
    bool parse(int argc, char** argv, int from, Options& options, std::string& problem) const
    {
        for (int i = from; i < argc; ++i) {
            const std::string arg = argv[i];
            // Takes the next argument as the option's value and moves i past it, so the value is
            // never read again as a file or an option.
            const auto value = [&](std::string& target) {
                if (i + 1 >= argc) {
                    problem = arg + " needs a value";
                    return false;
                }
                target = argv[++i];
                return true;
            };
            if (arg == "--help" || arg == "-h") {
                options.help = true;
            } else if (arg == "-o" && (command == "plot" || command == "nexus")) {
                if (!value(options.out))
                    return false;
            } else if (arg == "--x" && (command == "peak" || command == "plot")) {
                if (!value(options.motor))
                    return false;
            } else if (arg == "--counter" && (command == "peak" || command == "plot")) {
                if (!value(options.counter))
                    return false;
            } else if (arg == "--run" && command != "summary") {
                std::string text;
                long run = 0;
                if (!value(text))
                    return false;
                // Runs count from 1, which leaves 0 in Options::run free to mean that no run was
                // named.
                if (!parseInteger(text, 1, INT_MAX, run)) {
                    problem = "--run wants a run number from 1, not " + text;
                    return false;
                }
                options.run = static_cast<int>(run);
            } else if (arg == "--per-monitor" && (command == "peak" || command == "plot")) {
                options.perMonitor = true;
            } else if (arg == "--skip-bad") {
                options.skipBad = true;
            } else if (arg == "--log" && command == "plot") {
                options.log = true;
            } else if (arg == "--size" && command == "plot") {
                std::string size;
                if (!value(size))
                    return false;
                // The trailing %c catches anything after HEIGHT. "800x500" converts two fields and
                // passes, "800x500px" converts three and is refused, and "800" converts one and is
                // refused.
                char rest = 0;
                if (std::sscanf(size.c_str(), "%dx%d%c", &options.width, &options.height, &rest) != 2 ||
                    options.width < 16 || options.height < 16 || options.width > 10000 || options.height > 10000) {
                    problem = "--size wants WIDTHxHEIGHT in pixels, 16 to 10000 each, not " + size;
                    return false;
                }
            } else if (arg.size() > 1 && arg[0] == '-') {
                problem = "unknown option " + arg;
                return false;
            } else {
                options.files.push_back(arg);
            }
        }
        // Help is answered without any file, so "peak --help" works on its own.
        if (options.help)
            return true;
        if (options.files.empty()) {
            problem = "no file named";
            return false;
        }
        if (options.files.size() > 1 && command != "nexus") {
            problem = "one file at a time";
            return false;
        }
        if ((command == "plot" || command == "nexus") && options.out.empty()) {
            problem = "no output file: name it with -o";
            return false;
        }
        return true;
    }

    // Dispatches the parsed command and returns its exit status. DetectorData::kindOf is checked
    // first. Other files are loaded as runs and one run is picked. Then a BULK snapshot is plotted
    // as spectra, a scan with two moving motors as a grid, and any other scan goes through
    // ScanSeries and ScanPeak to the peak line or the plot.
    int run(const Options& options) const
    {
        if (command == "nexus")
            return nexus(options);
        std::vector<RawDataFile> runs;
        std::string cause;
        // summary takes detector files of either kind, plot only event files. A detector matrix
        // raw file given to peak or plot goes on to RawDataFile::loadRuns below.
        if (const auto kind = DetectorData::kindOf(options.files.front());
            (command == "summary" && kind != DetectorData::Kind::None) ||
            (command == "plot" && kind == DetectorData::Kind::EventFile)) {
            DetectorData data;
            const bool loaded = kind == DetectorData::Kind::EventFile ? data.loadEventFile(options.files.front(), cause)
                                                                      : data.loadRawFile(options.files.front(), cause);
            if (!loaded)
                return failed(options.files.front(), cause);
            if (command == "summary") {
                std::cout << data.summary() << std::flush;
                return OK;
            }
            RawDataPlot plot;
            plot.width = options.width;
            plot.height = options.height;
            plot.title = options.files.front() + ": neutron events per tube and position";
            // Each tube row is labelled "first:second" from its key in data.positions and carries
            // its 1024 counts; rows follow the map's key order.
            std::vector<std::pair<std::string, std::array<std::uint64_t, 1024>>> rows;
            for (const auto& [key, counts] : data.positions)
                rows.emplace_back(std::to_string(key.first) + ":" + std::to_string(key.second), counts);
            return plot.image(rows, options.log, options.out, cause) ? OK : failed(data.path, cause);
        }
        if (!RawDataFile::loadRuns(options.files.front(), runs, cause))
            return failed(options.files.front(), cause);
        if (command == "summary") {
            // summary checks the skipped lines of every run, so one unreadable line anywhere in
            // the file fails it without --skip-bad.
            if (!accountFor(runs, options))
                return FILE_FAILED;
            // The summary fails only when no run at all holds data. Runs without data are still
            // listed when another run has some.
            const bool any = std::any_of(runs.begin(), runs.end(), [](const auto& r) { return r.holdsData(); });
            if (!any)
                return failed(runs.front().path, "holds no data");
            std::cout << RawDataSummary::text(runs) << std::flush;
            return OK;
        }
        std::size_t index = 0;
        // options.run 0 asks pick for the default run, which the help text gives as the last; N
        // picks run N counted from 1.
        if (!RawDataFile::pick(runs, options.run, index, cause))
            return failed(options.files.front(), cause);
        const RawDataFile& file = runs[index];
        // Only the chosen run's skipped lines are named and counted, so bad lines in other runs of
        // the same file do not stop peak or plot.
        if (!accountFor({file}, options))
            return FILE_FAILED;
        if (!file.holdsData())
            return failed(file.path, file.noDataCause());
        if (command == "plot" && file.bulk) {
            RawDataPlot plot;
            plot.width = options.width;
            plot.height = options.height;
            plot.title = title(file);
            return plot.spectra(file.model, options.out, cause) ? OK : failed(file.path, cause);
        }
        // peak, and plot past the branch above, need a scanned motor, which a snapshot lacks.
        if (file.bulk)
            return failed(file.path, "is a BULK snapshot: a spectrum, not a scan");
        // The heat map is drawn only when exactly two motors move and --x is absent. With --x the
        // same file goes on to be plotted as a one-motor scan.
        if (command == "plot" && options.motor.empty() && ScanSeries::movingMotors(file.model).size() == 2) {
            GridSeries grid;
            if (!grid.select(file.model, options.counter, cause))
                return failed(file.path, cause);
            // Normalisation rewrites the grid's values and caption in place before they are
            // plotted.
            if (options.perMonitor &&
                !ScanSeries::perMonitor(file.model, grid.counter, grid.values, grid.caption, cause))
                return failed(file.path, cause);
            RawDataPlot plot;
            plot.width = options.width;
            plot.height = options.height;
            plot.title = title(file);
            return plot.grid(grid, options.out, cause) ? OK : failed(options.out, cause);
        }
        ScanSeries series;
        if (!series.select(file.model, options.motor, options.counter, cause))
            return failed(file.path, cause);
        if (options.perMonitor &&
            !ScanSeries::perMonitor(file.model, series.counter, series.counts, series.caption, cause))
            return failed(file.path, cause);
        ScanPeak peak;
        // The analysis also runs for plot. A failed fit makes peak fail, but plot still draws the
        // counts with the cause as a note, warns, and exits OK.
        const bool found = peak.analyse(series.positions, series.counts, cause);
        if (command == "peak")
            return found ? (std::cout << peakLine(series, peak) << std::endl, OK) : failed(file.path, cause);
        RawDataPlot plot;
        plot.width = options.width;
        plot.height = options.height;
        plot.title = title(file);
        const std::string note = found ? std::string() : "no peak: " + cause;
        if (!plot.scan(series, found ? &peak : nullptr, note, options.out, cause))
            return failed(options.out, cause);
        if (!found)
            std::cerr << "WARNING (kavel_rawdata plot): " << file.path << ": plotted without a fit: " << note
                      << std::endl;
        return OK;
    }

private:
    // Names every line left out of the runs used. Without --skip-bad they end the command.
    bool accountFor(const std::vector<RawDataFile>& runs, const Options& options) const
    {
        // Counted over all runs given, so a single closing line reports the total for the file.
        std::size_t count = 0;
        for (const RawDataFile& run : runs) {
            // Each skipped line is named with its path and line number; the prefix shows whether
            // it ends the command.
            for (const auto& line : run.skipped)
                std::cerr << (options.skipBad ? "WARNING" : "ERROR") << " (kavel_rawdata " << command
                          << "): " << run.path << ":" << line.line << ": " << (options.skipBad ? "left out: " : "")
                          << line.reason << "\n";
            count += run.skipped.size();
        }
        if (count == 0)
            return true;
        const std::string lines = std::to_string(count) + (count == 1 ? " line" : " lines");
        if (options.skipBad)
            std::cerr << "WARNING (kavel_rawdata " << command << "): " << runs.front().path << ": " << lines
                      << " left out" << std::endl;
        else
            std::cerr << "ERROR (kavel_rawdata " << command << "): " << runs.front().path << ": " << lines
                      << " cannot be read; --skip-bad leaves such lines out and goes on" << std::endl;
        // Lets the caller go on only under --skip-bad; otherwise any skipped line makes the
        // command return FILE_FAILED.
        return options.skipBad;
    }

    // Writes one NeXus file. When detector matrix raw files are named, they go as a whole to
    // DetectorData::exportRawFiles. Otherwise every file is loaded, narrowed to run N when --run
    // is given, and checked for bad lines and data. All entries are gathered before
    // NexusExport::write is called, so a failing input file stops the command before that call.
    int nexus(const Options& options) const
    {
        const auto detector = [](const std::string& name) {
            return DetectorData::kindOf(name) == DetectorData::Kind::RawFile;
        };
        const auto matrices = std::count_if(options.files.begin(), options.files.end(), detector);
        if (matrices > 0) {
            std::string cause;
            // Mixed input is refused, so the two kinds never share one output file.
            if (matrices != static_cast<long>(options.files.size())) {
                std::cerr << "ERROR (kavel_rawdata nexus): detector raw files and other files go to separate NeXus "
                             "files"
                          << std::endl;
                return FILE_FAILED;
            }
            if (!DetectorData::exportRawFiles(options.files, options.out, cause)) {
                std::cerr << "ERROR (kavel_rawdata nexus): " << cause << std::endl;
                return FILE_FAILED;
            }
            std::cout << "wrote " << options.out << ": " << matrices << " detector raw files" << std::endl;
            return OK;
        }
        std::vector<RawDataFile> entries;
        for (const std::string& name : options.files) {
            std::vector<RawDataFile> runs;
            std::string cause;
            std::size_t index = 0;
            if (!RawDataFile::loadRuns(name, runs, cause))
                return failed(name, cause);
            // Without --run every run of every file becomes its own entry.
            if (options.run != 0) {
                if (!RawDataFile::pick(runs, options.run, index, cause))
                    return failed(name, cause);
                // Replaces the file's runs with the one run that pick chose, so the loop below
                // sees only that run.
                runs = {std::move(runs[index])};
            }
            if (!accountFor(runs, options))
                return FILE_FAILED;
            for (RawDataFile& run : runs) {
                // One run without data ends the whole export, naming its file.
                if (!run.holdsData())
                    return failed(name, run.noDataCause());
                entries.push_back(std::move(run));
            }
        }
        // Pointers into entries, which does not change after this, so they stay valid through the
        // write.
        std::vector<const RawDataFile*> loaded;
        for (const RawDataFile& entry : entries)
            loaded.push_back(&entry);
        std::string cause;
        if (!NexusExport::write(loaded, options.out, cause)) {
            std::cerr << "ERROR (kavel_rawdata nexus): " << cause << std::endl;
            return FILE_FAILED;
        }
        return OK;
    }

    // Builds the plot title from the path's last component, " run N of M" only for files with
    // several runs, and the sample comment. For example, "data/scan1.dat" as run 2 of 3 gives
    // "scan1.dat run 2 of 3: " followed by the sample.
    static std::string title(const RawDataFile& file)
    {
        const auto slash = file.path.rfind('/');
        const std::string run =
            file.runsInFile > 1 ? " run " + std::to_string(file.runInFile) + " of " + std::to_string(file.runsInFile)
                                : "";
        return (slash == std::string::npos ? file.path : file.path.substr(slash + 1)) + run + ": " +
               file.model.comments[KAVELRawData::SAMPLE];
    }

    // Formats value with a fixed number of decimals; for example, fixed(12.345, 1) gives "12.3"
    // and fixed(12.6, 0) gives "13".
    static std::string fixed(double value, int decimals)
    {
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
        return text;
    }

    // The maximum and its position are shown with no decimals, the centre of mass and the FWHM
    // with one, and chi2/dof with two. The fitted values are formatted by ScanPeak::format.
    static std::string peakLine(const ScanSeries& series, const ScanPeak& peak)
    {
        return "peak " + series.motor + " " + series.counter + ": maximum " + fixed(peak.maximum, 0) + " at " +
               fixed(peak.maximumAt, 0) + ", " + PeakFigures::CENTRE_LABEL + " " + fixed(peak.centreOfMass, 1) + ", " +
               PeakFigures::WIDTH_LABEL + " " + fixed(peak.fwhm, 1) + "; Gaussian fit: centre " +
               ScanPeak::format(peak.centre) + ", FWHM " + ScanPeak::format(peak.width) + ", height " +
               ScanPeak::format(peak.height) + ", background " + ScanPeak::format(peak.background) + ", chi2/dof " +
               fixed(peak.chi2PerDof, 2);
    }

    // The name passed to the constructor; main passes a name only after checking it against HELP,
    // or the empty name before that.
    std::string command;
};

} // namespace

// Handles "--help" as the first argument and checks the command against HELP before parsing, so
// parse only ever sees known commands.
int main(int argc, char** argv)
{
    if (argc < 2)
        return Program("").usage("no command");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        std::cout << HELP.at("");
        return OK;
    }
    // The empty string is refused too, because "" is the key of the general help and not a
    // command.
    if (command.empty() || HELP.count(command) == 0)
        return Program("").usage("unknown command " + command);
    Program program(command);
    Options options;
    std::string problem;
    if (!program.parse(argc, argv, 2, options, problem))
        return program.usage(problem);
    if (options.help) {
        std::cout << HELP.at(command);
        return OK;
    }
    return program.run(options);
}
