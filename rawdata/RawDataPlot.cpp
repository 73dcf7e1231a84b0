/*
 * Builds gnuplot scripts that carry their data inline as named data blocks and renders them to PNG
 * through one runner. Each plot function points gnuplot at the target name with ".partial"
 * appended. run spawns gnuplot on a scratch script file, waits for it, and renames the partial
 * image onto the target only when gnuplot exited with status 0 and left a non-empty file.
 * gnuplot's standard error goes to a scratch file, and its last meaningful line becomes part of
 * the failure cause.
 */
#include "rawdata/RawDataPlot.h"

#include "rawdata/RawDataFile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Seventeen significant digits let gnuplot read each double back unchanged.
std::string real(double value)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// A file under the temporary directory, removed at the end of the scope.
class ScratchFile {
public:
    // mkstemp fills in the X's in place and creates the file; on failure path stays empty, which
    // callers test.
    explicit ScratchFile(const char* stem)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / stem).string() + "_XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd >= 0) {
            ::close(fd);
            path = pattern;
        }
    }
    ~ScratchFile()
    {
        if (!path.empty())
            ::unlink(path.c_str());
    }
    std::string path;
};

} // namespace

// Control characters other than newline are dropped, and a newline becomes the escape \n inside
// the double-quoted gnuplot string.
std::string RawDataPlot::quoted(const std::string& text)
{
    std::string literal = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            literal += '\\';
        if (c == '\n')
            literal += "\\n";
        else if (static_cast<unsigned char>(c) >= ' ')
            literal += c;
    }
    return literal + '"';
}

std::string RawDataPlot::preamble(const std::string& out) const
{
    // noenhanced keeps underscores and carets in motor and counter names literal instead of
    // formatting them.
    return "set terminal pngcairo noenhanced size " + std::to_string(width) + "," + std::to_string(height) +
           "\nset output " + quoted(out) + "\nset title " + quoted(title) + "\nset grid\nset key top right\n";
}

bool RawDataPlot::scan(const ScanSeries& series, const ScanPeak* peak, const std::string& note, const std::string& out,
                       std::string& cause) const
{
    std::string script = preamble(partial(out));
    script += "set xlabel " + quoted(series.motor + " position (pulses)") + "\n";
    script += "set ylabel " + quoted(series.counter + " " + series.caption) + "\n";
    script += "$points << EOD\n";
    std::vector<std::size_t> order(series.positions.size());
    std::iota(order.begin(), order.end(), 0);
    // Points go out in rising position; the third column is the error bar, the square root of the
    // count with counts below 1 raised to 1, so a zero count still gets a bar of 1.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return series.positions[a] < series.positions[b]; });
    for (std::size_t i : order)
        script += real(series.positions[i]) + " " + real(series.counts[i]) + " " +
                  real(std::sqrt(std::max(series.counts[i], 1.0))) + "\n";
    script += "EOD\n";
    std::string plot = "plot $points using 1:2:3 with yerrorbars pointtype 7 title " + quoted(series.counter);
    if (peak != nullptr) {
        // The curve is a Gaussian whose full width at half maximum is w, hence the factor 4 ln 2:
        // at x = c ± w/2 the exponent is -ln 2, so the curve is at half its height.
        const double c = peak->centre.value, w = peak->width.value;
        // Background plus half the height: the level at which the width arrow is drawn.
        const double half = peak->background.value + peak->height.value / 2;
        script += "set samples 500\n";
        script += "c = " + real(c) + "\nw = " + real(w) + "\nb = " + real(peak->background.value) +
                  "\nh = " + real(peak->height.value) + "\n";
        script += "f(x) = b + h * exp(-4 * log(2) * ((x - c) / w)**2)\n";
        // The centre as a line from the axis to the top, the width as an arrow at half height.
        script += "set arrow 1 from c, graph 0 to c, b + h nohead dashtype 2 linecolor rgb \"dark-red\"\n";
        script += "set arrow 2 from c - w / 2, " + real(half) + " to c + w / 2, " + real(half) +
                  " heads linecolor rgb \"dark-red\"\n";
        script += "set label 1 " +
                  quoted("centre " + ScanPeak::format(peak->centre) + "\nFWHM " + ScanPeak::format(peak->width)) +
                  " at graph 0.02, graph 0.94 left front\n";
        plot += ", f(x) with lines linewidth 2 title \"Gaussian fit\"";
    } else if (!note.empty()) {
        script += "set label 1 " + quoted(note) + " at graph 0.02, graph 0.94 left front\n";
    }
    script += plot + "\n";
    return run(script, out, cause);
}

bool RawDataPlot::grid(const GridSeries& series, const std::string& out, std::string& cause) const
{
    std::string script = preamble(partial(out));
    script += "set xlabel " + quoted(series.xMotor + " position (pulses)") + "\n";
    script += "set ylabel " + quoted(series.yMotor + " position (pulses)") + "\n";
    script += "set cblabel " + quoted(series.counter + " " + series.caption) + "\n";
    // Room on the right for the colour box, its numbers and its label.
    script += "set palette rgbformulae 33,13,10\nunset grid\nunset key\nset tics out\nset rmargin 16\n";
    // Scan lines of constant y in rising x, as an image is read.
    std::vector<std::size_t> order(series.x.size());
    std::iota(order.begin(), order.end(), 0);
    // Sorting by y and then x, together with the blank line written at each change of y, gives
    // gnuplot the scan lines that "with image" needs.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return series.y[a] != series.y[b] ? series.y[a] < series.y[b] : series.x[a] < series.x[b];
    });
    script += "$grid << EOD\n";
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::size_t i = order[k];
        if (k > 0 && series.y[i] != series.y[order[k - 1]])
            script += "\n";
        script += real(series.x[i]) + " " + real(series.y[i]) + " " + real(series.values[i]) + "\n";
    }
    script += "EOD\n";
    script += "plot $grid using 1:2:3 with image\n";
    return run(script, out, cause);
}

bool RawDataPlot::spectra(const KAVELRawData& model, const std::string& out, std::string& cause) const
{
    std::string script = preamble(partial(out));
    script += "set xlabel \"channel\"\nset ylabel \"counts\"\n";
    std::string plot;
    int block = 0;
    for (const auto& counter : model.counters) {
        // Only counters with more channels than the small-counter limit and at least one complete
        // row are drawn as spectra.
        if (counter.number_of_channels <= KAVELRawData::SMALL_COUNTER_CHANNELS || RawDataFile::rows(counter) == 0)
            continue;
        const std::string name = "$spectrum" + std::to_string(block++);
        script += name + " << EOD\n";
        // The last number_of_channels values are drawn, numbered from channel 0.
        const auto first = counter.channel_counts.end() - counter.number_of_channels;
        for (auto at = first; at != counter.channel_counts.end(); ++at)
            script += std::to_string(at - first) + " " + std::to_string(*at) + "\n";
        script += "EOD\n";
        plot += (plot.empty() ? "plot " : ", ") + name + " using 1:2 with steps title " + quoted(counter.name);
    }
    if (plot.empty()) {
        cause = "holds no complete spectrum";
        return false;
    }
    return run(script + plot + "\n", out, cause);
}

bool RawDataPlot::image(const std::vector<std::pair<std::string, std::array<std::uint64_t, 1024>>>& rows, bool log,
                        const std::string& out, std::string& cause) const
{
    if (rows.empty()) {
        cause = "holds no events";
        return false;
    }
    std::string script = preamble(partial(out));
    script += "unset grid\nset xlabel \"position\"\nset ylabel \"tube\"\nset cblabel \"counts\"\n";
    // The ranges put each position and tube at the centre of its pixel, 1024 positions spanning
    // -0.5 to 1023.5.
    script += "set xrange [-0.5:1023.5]\nset yrange [-0.5:" + std::to_string(rows.size() - 1) + ".5]\n";
    script += log ? "set logscale cb\n" : "set cbrange [0:*]\n";
    // At most some twenty labels, so that they stay readable.
    const std::size_t every = std::max<std::size_t>(1, rows.size() / 20);
    std::string tics;
    for (std::size_t r = 0; r < rows.size(); r += every)
        tics += (tics.empty() ? "" : ", ") + quoted(rows[r].first) + " " + std::to_string(r);
    script += "set ytics (" + tics + ")\n$image << EOD\n";
    for (const auto& [label, counts] : rows) {
        for (std::size_t p = 0; p < counts.size(); ++p)
            script += (p ? " " : "") + (log && counts[p] == 0 ? std::string("NaN") : std::to_string(counts[p]));
        script += "\n";
    }
    script += "EOD\nplot $image matrix with image notitle\n";
    return run(script, out, cause);
}

bool RawDataPlot::run(const std::string& script, const std::string& out, std::string& cause)
{
    // The image is drawn beside its target and renamed into place: a failed plot leaves none.
    bool written = false;
    // Removes the partial image on every return before written is set, including failures after
    // gnuplot has run.
    struct Cleanup {
        const std::string& out;
        const bool& written;
        ~Cleanup()
        {
            if (!written)
                ::unlink(partial(out).c_str());
        }
    } cleanup{out, written};
    // Both scratch files are removed when run returns, whatever the outcome.
    ScratchFile scriptFile("kavel_plot"), errors("kavel_plot_errors");
    if (scriptFile.path.empty() || errors.path.empty()) {
        cause = std::string("no scratch file for gnuplot: ") + std::strerror(errno);
        return false;
    }
    {
        std::ofstream file(scriptFile.path);
        file << script;
        if (!file.flush()) {
            cause = "cannot write the gnuplot script " + scriptFile.path;
            return false;
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The errors file already exists from mkstemp, so it is only truncated and not created.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.path.c_str(), O_WRONLY | O_TRUNC, 0);
    std::string program = "gnuplot";
    char* argv[] = {program.data(), scriptFile.path.data(), nullptr};
    pid_t pid = -1;
    // posix_spawnp searches PATH for gnuplot and returns its error number instead of setting
    // errno.
    const int spawned = posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        cause = std::string("gnuplot cannot be started: ") + std::strerror(spawned);
        return false;
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it, so the status is that of the finished
    // gnuplot.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::ifstream messages(errors.path);
    std::string said, line;
    while (std::getline(messages, line))
        if (!line.empty() && line.find_first_not_of(" ^") != std::string::npos)
            said = line;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        cause = "gnuplot failed to plot " + out + (said.empty() ? std::string() : ": " + said);
        return false;
    }
    std::error_code error;
    // file_size sets error for a missing file, so testing both size and error covers no image and
    // an empty one.
    if (std::filesystem::file_size(partial(out), error) == 0 || error) {
        cause = "gnuplot wrote no image to " + out;
        return false;
    }
    // The partial file lies beside the target, so the rename puts the finished image in place in
    // one step.
    std::filesystem::rename(partial(out), out, error);
    if (error) {
        cause = out + ": " + error.message();
        return false;
    }
    written = true;
    return true;
}

std::string RawDataPlot::partial(const std::string& out)
{
    return out + ".partial";
}
