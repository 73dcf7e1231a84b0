/*
 * Turns the scan tool's command-line options into a ScanRequest and expands its ranges into motor
 * targets. parse reads the arguments once, noting which options came, then checks the combination:
 * a resume names only a record, while a plain scan needs a motor, a range, a nonzero step that
 * leads toward its end and exactly one way of counting. A grid also needs all four inner options
 * and a second motor. points and innerPoints share one helper.
 */
#include "tools/ScanRequest.h"

#include "tools/ProgramOptions.h"

#include <climits>

// Any option longer than two characters except --help counts, so a bare "--" or plain words alone
// leave the dialogue in charge.
bool ScanRequest::wanted(const std::vector<std::string>& args)
{
    for (const std::string& arg : args)
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0 && arg != "--help")
            return true;
    return false;
}

int ScanRequest::parse(const std::vector<std::string>& args, ScanRequest& r, std::string& error)
{
    bool haveMotor = false, haveFrom = false, haveTo = false, haveStep = false, haveTime = false;
    int innerParts = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        const std::string value = hasValue ? args[i + 1] : "";
        // Reads the next argument as a whole number between low and high into into and consumes
        // it; on a missing or bad value it writes the reason and returns false, and every caller
        // then returns 2 at once.
        auto number = [&](long long& into, long low, long high) {
            long parsed = 0;
            if (!hasValue || !parseInteger(value, low, high, parsed)) {
                error = "the option " + arg + " needs a whole number" +
                        (hasValue ? ", not \"" + value + "\"" : std::string());
                return false;
            }
            into = parsed;
            ++i;
            return true;
        };
        long long scratch = 0;
        // A word option without a value, or --name with an empty one, falls through to the last
        // branch and is reported as a wrong argument.
        if (arg == "--motor" && hasValue) {
            r.motor = value;
            haveMotor = true;
            ++i;
        } else if (arg == "--inner" && hasValue) {
            r.inner = value;
            ++innerParts;
            ++i;
        } else if (arg == "--inner-from" || arg == "--inner-to" || arg == "--inner-step") {
            long long& into = arg == "--inner-from" ? r.innerFrom : arg == "--inner-to" ? r.innerTo : r.innerStep;
            if (!number(into, INT_MIN, INT_MAX))
                return 2;
            ++innerParts;
        } else if (arg == "--name" && hasValue && !value.empty()) {
            r.name = value;
            ++i;
        } else if (arg == "--from") {
            if (!number(r.from, INT_MIN, INT_MAX))
                return 2;
            haveFrom = true;
        } else if (arg == "--to") {
            if (!number(r.to, INT_MIN, INT_MAX))
                return 2;
            haveTo = true;
        } else if (arg == "--step") {
            if (!number(r.step, INT_MIN, INT_MAX))
                return 2;
            haveStep = true;
        } else if (arg == "--time") {
            if (!number(scratch, 1, 0xFFFFFF))
                return 2;
            r.time = static_cast<long>(scratch);
            haveTime = true;
        } else if (arg == "--monitor") {
            if (!number(scratch, 1, LONG_MAX))
                return 2;
            r.monitor = static_cast<unsigned long>(scratch);
            r.byMonitor = true;
        } else if (arg == "--relative") {
            r.relative = true;
        } else if (arg == "--yes") {
            r.yes = true;
        } else if (arg == "--dry-run") {
            r.dryRun = true;
        } else if (arg == "--resume") {
            r.resume = true;
        } else {
            error = "wrong argument \"" + arg + "\"";
            return 2;
        }
    }
    // A resume accepts --name with --yes and --dry-run only; the rest comes from the scan's
    // record, so no range is checked here.
    if (r.resume) {
        if (haveMotor || haveFrom || haveTo || haveStep || haveTime || r.byMonitor || r.relative || innerParts ||
            r.name.empty()) {
            error = "--resume takes the scan from its record: give --name (and --yes) only";
            return 2;
        }
        return 0;
    }
    // haveTime == byMonitor is true both when neither way of counting was given and when both
    // were.
    if (!haveMotor || !haveFrom || !haveTo || !haveStep || haveTime == r.byMonitor) {
        error = "a scan needs --motor, --from, --to, --step and one of --time and --monitor";
        return 2;
    }
    if (r.step == 0) {
        error = "a scan needs a step other than 0";
        return 2;
    }
    // Integer division truncates: from 0 to 10 with step 3 gives 3 and is accepted, while step -3
    // gives -3 and is refused.
    if ((r.to - r.from) / r.step < 0) {
        error = "the step " + std::to_string(r.step) + " does not lead from " + std::to_string(r.from) + " to " +
                std::to_string(r.to);
        return 2;
    }
    if (innerParts != 0 && innerParts != 4) {
        error = "a grid needs --inner, --inner-from, --inner-to and --inner-step";
        return 2;
    }
    if (r.grid()) {
        if (r.inner == r.motor) {
            error = "a grid needs two motors, not " + r.motor + " twice";
            return 2;
        }
        if (r.innerStep == 0 || (r.innerTo - r.innerFrom) / r.innerStep < 0) {
            error = "the inner step " + std::to_string(r.innerStep) + " does not lead from " +
                    std::to_string(r.innerFrom) + " to " + std::to_string(r.innerTo);
            return 2;
        }
    }
    if (r.name.empty())
        r.name = r.motor;
    return 0;
}

namespace {

std::vector<long long> line(long long from, long long to, long long step, long long base)
{
    std::vector<long long> targets;
    if (step == 0)
        return targets;
    // Worked example: from 0, to 10, step 3 gives 3 steps and the targets 0, 3, 6 and 9 plus base,
    // so the end is reached only when the step divides the distance; a negative quotient leaves
    // the loop unrun and the vector empty.
    const long long steps = (to - from) / step;
    for (long long k = 0; k <= steps; ++k)
        targets.push_back(base + from + k * step);
    return targets;
}

} // namespace

std::vector<long long> ScanRequest::points(long long origin) const
{
    // Only a relative scan adds the motor's current position; an absolute one uses base 0.
    return line(from, to, step, relative ? origin : 0);
}

std::vector<long long> ScanRequest::innerPoints(long long origin) const
{
    return line(innerFrom, innerTo, innerStep, relative ? origin : 0);
}
