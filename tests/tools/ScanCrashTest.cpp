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
#include <sstream>

namespace {

using namespace std::chrono_literals;

const std::string DEFAULT_FILE = "collimator\nslits\nholder\nenvironment\nsd slits\ndetector\n600\n4\n"
                                 "MTilt 2500 1000 4150\nMShift 3000 200 7000\nMRotate 38000 23568 39051 -8.638889\n"
                                 "DArmRotate 3000 0 4289 40.740000\n0 1\n";

// A link to the crate that the test can cut: afterwards every command is lost.
class KillableCamac : public Camac {
public:
    explicit KillableCamac(Camac& inner) : Camac("", 1), inner(inner) {}
    void kill() { dead = true; }
    bool Reset() override { return !dead && inner.Reset(); }
    bool SetResetInhibit(bool release) override { return !dead && inner.SetResetInhibit(release); }
    bool GetInhibit(bool which) override { return !dead && inner.GetInhibit(which); }
    unsigned int getdata(unsigned char a, unsigned char f, unsigned char n, unsigned char* status,
                         bool control) override
    {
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
    std::atomic<bool> dead{false};
};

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
        MonochromatorScan::stopSignal = 0;
        writeFile("default", DEFAULT_FILE);
    }
    ~ScanCrash() override { MonochromatorScan::stopSignal = 0; }

    // Runs a scan from options; with killWhen, the tool is killed the first time it holds.
    int run(const std::string& args, std::function<bool()> killWhen = {})
    {
        ScanRequest request;
        std::string error;
        EXPECT_EQ(ScanRequest::parse(words(args), request, error), 0) << error;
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
        watch = nullptr;
        MonochromatorScan::stopSignal = 0;
        errors = testing::internal::GetCapturedStderr();
        output = out.str();
        return status;
    }

    std::vector<long> column(const std::string& file, std::size_t c) const
    {
        std::vector<long> values;
        for (const auto& row : scanRows(file))
            values.push_back(row.at(c));
        return values;
    }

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
    EXPECT_EQ(column("second_1.dat", 2), (std::vector<long>{2500, 2550, 2600}));
    EXPECT_EQ(errors.find("ERROR"), std::string::npos) << errors;
    // And the motor that was killed moves too.
    EXPECT_EQ(run("--motor MRotate --from 36000 --to 36000 --step 1 --time 1 --name third --yes"), 0) << errors;
    EXPECT_EQ(column("third_1.dat", 4), (std::vector<long>{36000}));
}

} // namespace
