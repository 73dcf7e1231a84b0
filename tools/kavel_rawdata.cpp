// Raw data files for analysis: what a file holds, the peak of a scan, a plot, and the
// export to NeXus for analysis software.
#include "rawdata/NexusExport.h"
#include "rawdata/RawDataFile.h"
#include "rawdata/RawDataPlot.h"
#include "rawdata/RawDataSummary.h"
#include "rawdata/ScanPeak.h"
#include "rawdata/ScanSeries.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

enum Status { OK = 0, FILE_FAILED = 1, USAGE = 2 };

const std::map<std::string, std::string> HELP = {
    {"", "usage: kavel_rawdata COMMAND FILE [options]\n"
         "Reads KAVEL raw data files, SINGLE (a scan) or BULK (a snapshot).\n"
         "commands:\n"
         "  summary FILE                 what the file holds\n"
         "  peak FILE                    maximum, centre of mass, FWHM and a Gaussian fit of a scan\n"
         "  plot FILE -o OUT.png         counts against the motor, or against channel for a snapshot\n"
         "  nexus FILE... -o OUT.nxs     the files as a NeXus (HDF5) file, one entry each\n"
         "'kavel_rawdata COMMAND --help' describes a command. Exit status: 0 done, 1 a file could not\n"
         "be read, holds no data or no peak, or the output could not be written, 2 wrong usage.\n"},
    {"summary", "usage: kavel_rawdata summary FILE\n"
                "Prints the sample, the set-up comments, run and item numbers, the counters with their\n"
                "captions, the scanning and standing motors, the number of rows and the first and last time.\n"},
    {"peak", "usage: kavel_rawdata peak FILE [--x MOTOR] [--counter NAME]\n"
             "Prints one line for a scan: the maximum, the centre of mass, the full width at half maximum\n"
             "(half way between the lowest count and the maximum, interpolated), and a least-squares fit\n"
             "of a Gaussian on a constant background with the errors of centre, FWHM, height and background.\n"
             "  --x MOTOR       the scanned motor (default: the one motor whose position changes)\n"
             "  --counter NAME  the counter whose first channel is the signal (default: the first counter\n"
             "                  that is not the monitor, else the monitor)\n"},
    {"plot", "usage: kavel_rawdata plot FILE -o OUT.png [--x MOTOR] [--counter NAME] [--size WIDTHxHEIGHT]\n"
             "Draws a PNG with gnuplot: for a scan the counts against the motor with the fitted Gaussian,\n"
             "its centre and width; for a BULK snapshot the spectra against channel.\n"
             "  --size   image size in pixels (default 800x500)\n"
             "  --x, --counter as for peak\n"},
    {"nexus", "usage: kavel_rawdata nexus FILE... -o OUT.nxs\n"
              "Writes the files as one NeXus (HDF5) file, one NXentry per file named after it: start and\n"
              "end time, NXsample with the set-up comments, motors as NXpositioner, the monitor as\n"
              "NXmonitor, the counts against the scanned motor (or against channel) as NXdata.\n"},
};

struct Options {
    std::vector<std::string> files;
    std::string out, motor, counter;
    int width = 800, height = 500;
    bool help = false;
};

class Program {
public:
    explicit Program(std::string command) : command(std::move(command)) {}

    int usage(const std::string& problem) const
    {
        std::cerr << "ERROR (kavel_rawdata " << command << "): " << problem << "\n"
                  << "Try 'kavel_rawdata " << command << (command.empty() ? "" : " ") << "--help'." << std::endl;
        return USAGE;
    }

    int failed(const std::string& file, const std::string& cause) const
    {
        std::cerr << "ERROR (kavel_rawdata " << command << "): " << file << ": " << cause << std::endl;
        return FILE_FAILED;
    }

    bool parse(int argc, char** argv, int from, Options& options, std::string& problem) const
    {
        for (int i = from; i < argc; ++i) {
            const std::string arg = argv[i];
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
            } else if (arg == "--size" && command == "plot") {
                std::string size;
                if (!value(size))
                    return false;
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

    int run(const Options& options) const
    {
        if (command == "nexus")
            return nexus(options);
        RawDataFile file;
        std::string cause;
        if (!file.load(options.files.front(), cause))
            return failed(file.path, cause);
        if (command == "summary") {
            std::cout << RawDataSummary::text(file) << std::flush;
            return OK;
        }
        if (command == "plot" && file.bulk) {
            RawDataPlot plot;
            plot.width = options.width;
            plot.height = options.height;
            plot.title = title(file);
            return plot.spectra(file.model, options.out, cause) ? OK : failed(file.path, cause);
        }
        if (file.bulk)
            return failed(file.path, "is a BULK snapshot: a spectrum, not a scan");
        ScanSeries series;
        if (!series.select(file.model, options.motor, options.counter, cause))
            return failed(file.path, cause);
        ScanPeak peak;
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
    int nexus(const Options& options) const
    {
        std::vector<RawDataFile> files(options.files.size());
        std::vector<const RawDataFile*> loaded;
        for (std::size_t i = 0; i < files.size(); ++i) {
            std::string cause;
            if (!files[i].load(options.files[i], cause))
                return failed(options.files[i], cause);
            loaded.push_back(&files[i]);
        }
        std::string cause;
        if (!NexusExport::write(loaded, options.out, cause)) {
            std::cerr << "ERROR (kavel_rawdata nexus): " << cause << std::endl;
            return FILE_FAILED;
        }
        return OK;
    }

    static std::string title(const RawDataFile& file)
    {
        const auto slash = file.path.rfind('/');
        return (slash == std::string::npos ? file.path : file.path.substr(slash + 1)) + ": " +
               file.model.comments[KAVELRawData::SAMPLE];
    }

    static std::string fixed(double value, int decimals)
    {
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
        return text;
    }

    static std::string peakLine(const ScanSeries& series, const ScanPeak& peak)
    {
        return "peak " + series.motor + " " + series.counter + ": maximum " + fixed(peak.maximum, 0) + " at " +
               fixed(peak.maximumAt, 0) + ", centre of mass " + fixed(peak.centreOfMass, 1) + ", FWHM " +
               fixed(peak.fwhm, 1) + "; fit: centre " + ScanPeak::format(peak.centre) + ", FWHM " +
               ScanPeak::format(peak.width) + ", height " + ScanPeak::format(peak.height) + ", background " +
               ScanPeak::format(peak.background) + ", chi2/dof " + fixed(peak.chi2PerDof, 2);
    }

    std::string command;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Program("").usage("no command");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        std::cout << HELP.at("");
        return OK;
    }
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
