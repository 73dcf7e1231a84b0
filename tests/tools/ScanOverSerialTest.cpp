// The scan program in-process over its real line: SerialCamac on a pty, the virtual
// instrument's serial crate controller on the master side, spoiling replies, on virtual
// time. Every row must hold either this point's own counts or the failure marker, and
// either the motor's target or the unknown-position marker.
#include "tools/MonochromatorScan.h"

#include "camac/SerialCamac.h"

#include "platform/Pause.h"
#include "sim/SerialCrateServer.h"
#include "sim/VirtualCrate.h"
#include "tests/support/ScanRows.h"
#include "tests/support/TempDir.h"
#include "tests/tools/ScanToolRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using Faults = sim::SerialCrateServer;

class ScanOverSerial : public ScanToolRig {
protected:
    ScanOverSerial() { MonochromatorScan::stopSignal = 0; }
    void TearDown() override
    {
        if (server)
            server->stop();
    }

    void startServer(double rate = 0, unsigned kinds = 0)
    {
        sim::SerialCrateServer::Options options;
        options.seed = 7;
        options.faultRate = rate;
        options.faults = kinds;
        options.commandTime = 20ms;
        server = std::make_unique<sim::SerialCrateServer>(instrument.crate(), options);
        ASSERT_TRUE(server->open());
        ASSERT_TRUE(server->start());
    }

    // The tool's own crate controller waits 0.5 s for a reply; a test that loses many
    // replies may shorten that, as each lost one costs real time.
    int run(const std::string& input, double timeout = 0.5)
    {
        std::istringstream in(input);
        std::ostringstream out;
        testing::internal::CaptureStderr();
        int status = -1;
        {
            SerialCamac crate(server->slaveName(), 1, "", timeout, 9600, 7, 'O', 2);
            crate.setData(0, 23, 30, 4, 3);
            MonochromatorScan scan(crate, "scan", in, out);
            status = scan.run();
        }
        errors = testing::internal::GetCapturedStderr();
        output = out.str();
        return status;
    }

    // Counts of one second at this MTilt (MRotate stays at 38000), within six standard
    // deviations of the beam's Poisson noise.
    static bool beamOf(long counts, long tilt)
    {
        const double expected = sim::VirtualCrate::beamRateAt(38000, static_cast<std::uint32_t>(tilt));
        return std::abs(static_cast<double>(counts) - expected) <= 6 * std::sqrt(expected);
    }

    std::unique_ptr<sim::SerialCrateServer> server;
};

struct FaultCase {
    const char* name;
    unsigned kinds;
    double rate;
    bool recoverable; // the driver's retries and reply search hide every such fault
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class LineFaults : public ScanOverSerial, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(LineFaults, EveryRowHoldsItsOwnCountsAndPositionsOrTheMarkers)
{
    // Where MTilt stood for each row: a failed move leaves it elsewhere than the target.
    // Seen before the first command after the row was written, before any further move.
    std::mutex seen;
    std::vector<long> standing;
    watch = [&] {
        std::lock_guard<std::mutex> lock(seen);
        const auto written = scanRows("scan_1.dat").size();
        while (standing.size() < written)
            standing.push_back(instrument.position("MTilt"));
    };
    // The set-up file is there: the error stream holds only what the line's faults cause.
    writeFile("default", "collimator\nslits\nholder\nenvironment\nsd slits\ndetector\n600\n4\n"
                         "MTilt 2500 1000 4150\nMShift 3000 200 7000\nMRotate 38000 23568 39051 -8.638889\n"
                         "DArmRotate 3000 0 4289 40.740000\n0 1\n");
    startServer(GetParam().rate, GetParam().kinds);
    const int status = run("1\n2500 2500 2520 10 1\n6\n", GetParam().recoverable ? 0.5 : 0.1);
    std::vector<long> stood;
    {
        std::lock_guard<std::mutex> lock(seen);
        stood = standing;
    }
    EXPECT_GT(server->faultsInjected(), 10u);
    const auto rows = scanRows("scan_1.dat");
    ASSERT_EQ(rows.size(), 3u) << output << errors;
    ASSERT_EQ(stood.size(), 3u);
    bool everyPointMeasured = true;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const auto& row = rows[k];
        const bool counted = row[1] == 1 && beamOf(row[0], stood[k]);
        const bool countingFailed = row[0] == -2 && row[1] == -2;
        EXPECT_TRUE(counted || countingFailed) << "row " << k << ": " << row[0] << " counts in " << row[1] << " s";
        EXPECT_TRUE(row[2] == stood[k] || row[2] == -1) << "row " << k << ": MTilt " << row[2] << " at " << stood[k];
        const std::vector<long> others = {row[3], row[4], row[5]};
        EXPECT_TRUE(others == (std::vector<long>{3000, 38000, 3000}) || std::count(others.begin(), others.end(), -1))
            << "row " << k;
        // Measured where the motor happened to stand is not the point the scan asked for.
        everyPointMeasured = everyPointMeasured && counted && row[2] == 2500 + 10 * static_cast<long>(k);
        if (GetParam().recoverable) {
            EXPECT_TRUE(counted) << "row " << k;
            EXPECT_EQ(row[2], 2500 + 10 * static_cast<long>(k)) << "row " << k;
            EXPECT_EQ(others, (std::vector<long>{3000, 38000, 3000})) << "row " << k;
        }
    }
    EXPECT_EQ(status, everyPointMeasured ? 0 : MonochromatorScan::FAILED) << errors;
    if (GetParam().recoverable) {
        EXPECT_EQ(errors, "");
    }
    EXPECT_NE(output.find("Program finished\n"), std::string::npos);
    EXPECT_EQ(instrument.outputs(), 0u) << "driver power or air left on";
}

// The faults other than noise lose exchanges: some at 0.1, many at 0.3 (failed moves,
// counts lost).
const unsigned HARD = Faults::ALL_FAULTS & ~Faults::FAULT_NOISE;

INSTANTIATE_TEST_SUITE_P(Kinds, LineFaults,
                         ::testing::Values(FaultCase{"noise", Faults::FAULT_NOISE, 0.1, true},
                                           FaultCase{"other_kinds_now_and_then", HARD, 0.1, false},
                                           FaultCase{"other_kinds_often", HARD, 0.3, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ScanOverSerial, StopFileCreatedDuringACountEndsTheScanAfterThatPoint)
{
    std::atomic<bool> created{false};
    watch = [&] {
        if (!created && instrument.monitor().counting() && !created.exchange(true))
            writeFile("stop", "");
    };
    startServer();
    EXPECT_EQ(run("1\n2500 2500 2540 10 1\n1\n2540 2540 2530 -10 1\n6\n"), 0) << errors;
    EXPECT_TRUE(created);
    EXPECT_EQ(output.find("Scan stopped by user request\n"), output.rfind("Scan stopped by user request\n"));
    EXPECT_NE(output.find("Scan stopped by user request\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists("stop"));
    std::vector<long> tilt;
    for (const auto& row : scanRows("scan_1.dat")) {
        tilt.push_back(row[2]);
        EXPECT_TRUE(beamOf(row[0], row[2])) << row[0] << " counts at MTilt " << row[2];
    }
    EXPECT_EQ(tilt, (std::vector<long>{2500, 2540, 2530}));
}

} // namespace
