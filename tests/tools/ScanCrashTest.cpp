// The scan tool killed (kill -9) and started again, in-process on the virtual crate and
// virtual time. The kill is a crate link that goes dead at the chosen moment: from then
// on nothing the dying tool sends reaches the crate, so the crate is left as a killed
// process leaves it (a motor powered, line changes latched), and the tool's objects end
// without a word reaching it.
#include "camac/Camac.h"
#include "positioner/Motor.h"
#include "sim/DirectCamac.h"
#include "tests/support/ScanRows.h"
#include "tests/tools/ScanToolRig.h"
#include "tools/MonochromatorScan.h"
#include "tools/ResumeRecord.h"
#include "tools/ScanRequest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;

// Set-up file written as default before each scan; its MTilt line gives 2500, the start to which
// the relative cases add their offsets.
const std::string DEFAULT_FILE = "collimator\nslits\nholder\nenvironment\nsd slits\ndetector\n600\n4\n"
                                 "MTilt 2500 1000 4150\nMShift 3000 200 7000\nMRotate 38000 23568 39051 -8.638889\n"
                                 "DArmRotate 3000 0 4289 40.740000\n0 1\n";

// A link to the crate that the test can cut: afterwards every command is lost.
class KillableCamac : public Camac {
public:
    // Every override forwards to inner until kill(), and afterwards answers as a failed command
    // without touching inner.
    explicit KillableCamac(Camac& inner) : Camac("", 1), inner(inner) {}
    void kill() { dead = true; }
    // Short-circuit: once dead, inner is not called and false is returned.
    bool Reset() override { return !dead && inner.Reset(); }
    bool SetResetInhibit(bool release) override { return !dead && inner.SetResetInhibit(release); }
    bool GetInhibit(bool which) override { return !dead && inner.GetInhibit(which); }
    unsigned int getdata(unsigned char a, unsigned char f, unsigned char n, unsigned char* status,
                         bool control) override
    {
        // A dead read yields 0 and, when a status pointer is given, a zero status.
        if (dead) {
            if (status)
                *status = 0;
            return 0;
        }
        return inner.getdata(a, f, n, status, control);
    }
    unsigned char setdata(unsigned char a, unsigned char f, unsigned char n, unsigned int data) override
    {
        return dead ? 0 : inner.setdata(a, f, n, data);
    }

private:
    Camac& inner;
    // Atomic, so kill() and the forwarded calls may run on different threads without a data race.
    std::atomic<bool> dead{false};
};

// Splits on whitespace only, with no quoting; no option value in these tests holds a space.
std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> all;
    for (std::string w; in >> w;)
        all.push_back(w);
    return all;
}

class ScanCrash : public ScanToolRig {
protected:
    ScanCrash()
    {
        camac.setCommandTime(20ms);
        camac.SetResetInhibit(true);
        // stopSignal is static and shared by every scan; it is cleared here and in the destructor
        // so a kill in one test cannot stop the next.
        MonochromatorScan::stopSignal = 0;
        writeFile("default", DEFAULT_FILE);
    }
    ~ScanCrash() override { MonochromatorScan::stopSignal = 0; }

    // Runs a scan from options; with killWhen, the tool is killed the first time it holds.
    int run(const std::string& args, std::function<bool()> killWhen = {})
    {
        ScanRequest request;
        std::string error;
        // EXPECT rather than ASSERT: a failed parse is reported, yet the scan still runs with
        // whatever request holds.
        EXPECT_EQ(ScanRequest::parse(words(args), request, error), 0) << error;
        // A fresh link per run: killing it cuts only this run, while camac and the instrument
        // behind it keep the state the killed tool left for the next run.
        KillableCamac link(camac);
        if (killWhen)
            watch = [this, &link, killWhen] {
                if (MonochromatorScan::stopSignal == 0 && killWhen()) {
                    link.kill();
                    MonochromatorScan::stopSignal = SIGKILL;
                }
            };
        std::istringstream in;
        std::ostringstream out;
        testing::internal::CaptureStderr();
        int status = 0;
        {
            MonochromatorScan scan(link, request.name, in, out);
            status = scan.runRequest(request, "/dev/test_line");
        }
        // The watch holds a reference to link, which dies when run returns, so it is cleared
        // first.
        watch = nullptr;
        MonochromatorScan::stopSignal = 0;
        errors = testing::internal::GetCapturedStderr();
        output = out.str();
        return status;
    }

    // Column c of every data row; at() throws on a row with fewer than c + 1 values.
    std::vector<long> column(const std::string& file, std::size_t c) const
    {
        std::vector<long> values;
        for (const auto& row : scanRows(file))
            values.push_back(row.at(c));
        return values;
    }

    // One direct crate on the rig's instrument, shared by all runs of a test, so each run sees
    // what the previous one left.
    sim::DirectCamac camac{instrument.crate()};
};

TEST_F(ScanCrash, KillDuringAMoveLeavesACrateTheNextScanMovesOn)
{
    // MRotate from 38000 toward 36000: killed halfway, its driver still powered.
    EXPECT_EQ(run("--motor MRotate --from 38000 --to 36000 --step -2000 --time 1 --name first --yes",
                  [this] { return instrument.position("MRotate") < 37000; }),
              128 + SIGKILL);
    ASSERT_NE(instrument.outputs(), 0u) << "the killed tool left the drivers powered";
    ASSERT_NE(instrument.interrupts().lines(), 0u) << "the powered motor's limit lines are up";
    // A plain new scan of another motor moves to every point.
    EXPECT_EQ(run("--motor MTilt --from 2500 --to 2600 --step 50 --time 1 --name second --yes"), 0) << errors;
    // From 2500 to 2600 by 50 gives three points; column 2 is MTilt.
    EXPECT_EQ(column("second_1.dat", 2), (std::vector<long>{2500, 2550, 2600}));
    EXPECT_EQ(errors.find("ERROR"), std::string::npos) << errors;
    // And the motor that was killed moves too.
    EXPECT_EQ(run("--motor MRotate --from 36000 --to 36000 --step 1 --time 1 --name third --yes"), 0) << errors;
    // Column 4 is MRotate; a single row at 36000 shows the killed motor moved again.
    EXPECT_EQ(column("third_1.dat", 4), (std::vector<long>{36000}));
}

// Zero rows while the file does not exist yet, so a kill predicate waiting for 0 rows fires before
// the first row.
std::size_t rowsIn(const std::string& file)
{
    return std::filesystem::exists(file) ? scanRows(file).size() : 0;
}

// Counts data file headers; a resume that wrote a second header would make this 2. Each search
// restarts one past the last hit.
std::size_t heads(const std::string& file)
{
    const std::string text = readFile(file);
    std::size_t n = 0;
    for (auto p = text.find("# KAVEL RAW datafile"); p != std::string::npos;
         p = text.find("# KAVEL RAW datafile", p + 1))
        ++n;
    return n;
}

struct KillCase {
    const char* what;
    const char* args;
    std::size_t killAfterRows; // the kill comes in the move after this many rows
    const char* afterKill;     // appended to the data file after the kill: a row the record never took in
    std::vector<long> tilt;    // MTilt of every row at the end
};

class KillAndResume : public ScanCrash, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KillAndResume, MeasuresEveryPointExactlyOnceIntoTheSameRun)
{
    const KillCase& c = GetParam();
    // Killed the first time the data file holds killAfterRows rows.
    EXPECT_EQ(run(c.args, [&c] { return rowsIn("tilt_1.dat") == c.killAfterRows; }), 128 + SIGKILL);
    // The record must survive the kill, and the data file must hold exactly the rows written
    // before it.
    ASSERT_TRUE(std::filesystem::exists("tilt_1.dat.resume"));
    EXPECT_EQ(rowsIn("tilt_1.dat"), c.killAfterRows);
    // The appended text lies past the rows the record took in; the final column check expects the
    // resume to leave none of it.
    if (*c.afterKill)
        std::ofstream("tilt_1.dat", std::ios::app) << c.afterKill;
    EXPECT_EQ(run("--resume --name tilt --yes"), 0) << errors;
    EXPECT_NE(output.find("Resuming after point " + std::to_string(c.killAfterRows) + " of "), std::string::npos)
        << output;
    // The progress goes on from the first point not yet recorded.
    const std::string total = " of " + std::to_string(c.tilt.size()) + ": MTilt ";
    // The first point printed is killAfterRows + 1; with 2 rows and four points that is "point 3
    // of 4: MTilt ". Point killAfterRows itself must not be printed again, a check skipped at 0 as
    // there is no point 0.
    EXPECT_NE(output.find("point " + std::to_string(c.killAfterRows + 1) + total), std::string::npos) << output;
    if (c.killAfterRows > 0) {
        EXPECT_EQ(output.find("point " + std::to_string(c.killAfterRows) + total), std::string::npos) << output;
    }
    EXPECT_EQ(column("tilt_1.dat", 2), c.tilt);
    EXPECT_EQ(heads("tilt_1.dat"), 1u) << readFile("tilt_1.dat");
    // Positive counts in every row: no row holds a failed count.
    for (long counts : column("tilt_1.dat", 0))
        EXPECT_GT(counts, 0);
    // A finished resume removes its record.
    EXPECT_FALSE(std::filesystem::exists("tilt_1.dat.resume"));
    // A file ending in a space would mean a row left cut off between its fields.
    EXPECT_NE(readFile("tilt_1.dat").back(), ' ');
}

// Grid: MTilt 2500 and 2600, each with MShift 3000 and 3010 inside, gives four rows, so a kill
// after three falls in the second line. Relative: −100 to 100 by 100 around the MTilt start 2500
// gives 2400, 2500 and 2600. The missed-row case appends a whole row for 2600, the half-row case a
// cut-off one; either way the resumed file holds each MTilt once.
INSTANTIATE_TEST_SUITE_P(
    Cases, KillAndResume,
    ::testing::Values(KillCase{"after two points",
                               "--motor MTilt --from 2500 --to 2800 --step 100 --time 1 --name tilt --yes",
                               2,
                               "",
                               {2500, 2600, 2700, 2800}},
                      KillCase{"before the first row",
                               "--motor MTilt --from 2600 --to 2700 --step 100 --time 1 --name tilt --yes",
                               0,
                               "",
                               {2600, 2700}},
                      KillCase{"with a row the record missed",
                               "--motor MTilt --from 2500 --to 2700 --step 100 --time 1 --name tilt --yes",
                               1,
                               "12345 1 2600 3000 38000 3000  2026-12-16 05:00:00 2026-12-16 05:00:01\n",
                               {2500, 2600, 2700}},
                      KillCase{"with half a row",
                               "--motor MTilt --from 2500 --to 2700 --step 100 --time 1 --name tilt --yes",
                               2,
                               "12345 1 27",
                               {2500, 2600, 2700}},
                      KillCase{
                          "grid in its second line",
                          "--motor MTilt --from 2500 --to 2600 --step 100 --time 1 --inner MShift --inner-from 3000 "
                          "--inner-to 3010 --inner-step 10 --name tilt --yes",
                          3,
                          "",
                          {2500, 2500, 2600, 2600}},
                      KillCase{"relative after one point",
                               "--motor MTilt --from -100 --to 100 --step 100 --time 1 --relative --name tilt --yes",
                               1,
                               "",
                               {2400, 2500, 2600}}),
    [](const auto& info) {
        std::string name = info.param.what;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

// Killed after 2400 and 2500, on the way to 2600. Offsets must come from the recorded start 2500,
// not from where the motor stopped, and after the scan MTilt stands at 2500 again.
TEST_F(ScanCrash, RelativeScanResumedAfterAKillReturnsToTheFirstStart)
{
    EXPECT_EQ(run("--motor MTilt --from -100 --to 100 --step 100 --time 1 --relative --name tilt --yes",
                  [] { return rowsIn("tilt_1.dat") == 2; }),
              128 + SIGKILL);
    // The tool died on its way to 2600; the resumed scan counts from the first start.
    EXPECT_EQ(run("--resume --name tilt --yes"), 0) << errors;
    EXPECT_EQ(column("tilt_1.dat", 2), (std::vector<long>{2400, 2500, 2600}));
    EXPECT_NEAR(instrument.position("MTilt"), 2500, 1);
}

TEST_F(ScanCrash, ResumeNeedsItsRecordAndANewScanLeavesAnUnfinishedOneAlone)
{
    // Without a record, resume fails, naming the record file and the system's reason.
    EXPECT_EQ(run("--resume --name tilt --yes"), MonochromatorScan::FAILED);
    EXPECT_NE(errors.find("ERROR (kavel_monochromator_scan): no scan to resume: tilt_1.dat.resume: No such file or "
                          "directory\n"),
              std::string::npos)
        << errors;
    EXPECT_EQ(run("--motor MTilt --from 2500 --to 2700 --step 100 --time 1 --name tilt --yes",
                  [] { return rowsIn("tilt_1.dat") == 1; }),
              128 + SIGKILL);
    // Kept to show that the refused scan below leaves the record byte for byte unchanged.
    const std::string record = readFile("tilt_1.dat.resume");
    // A new scan into the same name is refused while an unfinished one is recorded, and the row
    // already written stays.
    EXPECT_EQ(run("--motor MTilt --from 2500 --to 2700 --step 100 --time 1 --name tilt --yes"),
              MonochromatorScan::FAILED);
    EXPECT_NE(errors.find("an unfinished scan into tilt_1.dat is recorded in tilt_1.dat.resume"), std::string::npos)
        << errors;
    EXPECT_EQ(readFile("tilt_1.dat.resume"), record);
    EXPECT_EQ(rowsIn("tilt_1.dat"), 1u);
}

TEST(ResumeRecordFile, IsReadBackAsWrittenAndRefusesWhatItCannotRead)
{
    TempDir dir(true);
    ResumeRecord written;
    written.motor = "MRotate";
    written.from = -200;
    written.to = 200;
    written.step = 100;
    written.byMonitor = true;
    // A monitor count beyond 32 bits, which the record must carry whole.
    written.monitor = 123456789012ul;
    written.relative = true;
    written.origin = 38000;
    written.done = 3;
    written.data = "rot_1.dat";
    written.bytes = 4096;
    written.item = 3;
    written.inner = "MTilt";
    written.innerFrom = -5;
    written.innerTo = 5;
    written.innerStep = 5;
    written.innerOrigin = 2500;
    std::string error;
    ASSERT_TRUE(written.write("r", error)) << error;
    // The write goes through r.new, as the failure message below shows, and leaves none of it
    // behind.
    EXPECT_FALSE(std::filesystem::exists("r.new"));
    ResumeRecord back;
    ASSERT_TRUE(back.read("r", error)) << error;
    EXPECT_EQ(back.motor, "MRotate");
    EXPECT_EQ(back.monitor, 123456789012ul);
    EXPECT_TRUE(back.byMonitor && back.relative);
    EXPECT_EQ(back.origin, 38000);
    EXPECT_EQ(back.done, 3u);
    EXPECT_EQ(back.bytes, 4096);
    EXPECT_EQ(back.item, 3);
    EXPECT_EQ(back.inner, "MTilt");
    EXPECT_EQ(back.innerFrom, -5);
    EXPECT_EQ(back.innerTo, 5);
    EXPECT_EQ(back.innerStep, 5);
    EXPECT_EQ(back.innerOrigin, 2500);
    // Empty, cut off after the motor line, a wrong first line, and a field that is not a number:
    // each must be refused with an error naming the file.
    for (const char* spoiled : {"", "kavel_monochromator_scan resume 1\nmotor M\n", "something else\n",
                                "kavel_monochromator_scan resume 1\nmotor M\nfrom x\n"}) {
        writeFile("bad", spoiled);
        EXPECT_FALSE(back.read("bad", error)) << spoiled;
        EXPECT_NE(error.find("bad: "), std::string::npos);
    }
    // A missing directory fails at the r.new file, with the system's reason.
    EXPECT_FALSE(written.write("no/such/dir/r", error));
    EXPECT_EQ(error, "no/such/dir/r.new: No such file or directory");
}

TEST_F(ScanCrash, ResumeAfterAKillInTheMiddleOfAMoveMeasuresTheRest)
{
    // Killed only once the first row is written and MRotate has moved more than 1000 pulses below
    // 38000, so the kill falls in the move to 36000 with its driver powered.
    EXPECT_EQ(run("--motor MRotate --from 38000 --to 34000 --step -2000 --time 1 --name rot --yes",
                  [this] { return rowsIn("rot_1.dat") == 1 && instrument.position("MRotate") < 37000; }),
              128 + SIGKILL);
    ASSERT_NE(instrument.outputs(), 0u) << "the killed tool left the driver powered";
    EXPECT_EQ(run("--resume --name rot --yes"), 0) << errors;
    // The resume adds 36000 and 34000 after the one recorded 38000.
    EXPECT_EQ(column("rot_1.dat", 4), (std::vector<long>{38000, 36000, 34000}));
    EXPECT_EQ(heads("rot_1.dat"), 1u);
}

// bytes equals the whole file, and done and item equal the two points, as if the tool died after
// the last row but before deleting the record.
TEST_F(ScanCrash, KillAfterTheLastRowBeforeTheRecordWentLeavesNothingToMeasure)
{
    EXPECT_EQ(run("--motor MTilt --from 2500 --to 2600 --step 100 --time 1 --name tilt --yes"), 0) << errors;
    const std::string rows = readFile("tilt_1.dat");
    // The record as the last point left it, had the tool died before removing it.
    ResumeRecord record;
    record.motor = "MTilt";
    record.from = 2500;
    record.to = 2600;
    record.step = 100;
    record.time = 1;
    record.origin = 2500;
    record.done = 2;
    record.data = "tilt_1.dat";
    record.bytes = static_cast<long long>(rows.size());
    record.item = 2;
    std::string error;
    ASSERT_TRUE(record.write("tilt_1.dat.resume", error)) << error;
    EXPECT_EQ(run("--resume --name tilt --yes"), 0) << errors;
    // Nothing is left, so the resume reports zero points, leaves the data file as it was and
    // removes the record.
    EXPECT_NE(output.find("Scan of MTilt: 0 points"), std::string::npos) << output;
    EXPECT_EQ(readFile("tilt_1.dat"), rows);
    EXPECT_FALSE(std::filesystem::exists("tilt_1.dat.resume"));
}

} // namespace
