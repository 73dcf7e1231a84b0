/*
 * Checks KAVELControl::writeCfgFile on controllers built by reading text or by pushing objects
 * into their lists. The written text is compared with an expected file that file assembles from
 * the example configuration: its comment and section lines are kept, and item lines go after the
 * first four sections. Some tests read a written file back and expect the same text from a second
 * write. Others cover a failed stream, objects with no file form, a silent analyser card and
 * serial crates.
 */
#include "camac/SerialCamac.h"
#include "positioner/Motor.h"
#include "scaler/HarwellCounter.h"
#include "sim/SerialCrateServer.h"
#include "tests/control/ConfigRig.h"
#include "tests/support/RecordingCamac.h"

#include <iomanip>
#include <sstream>

namespace {

const std::string EXAMPLE = std::string(KAVEL_SOURCE_DIR) + "/examples/kavel.cfg";

// The file of a controller holding these item lines, section by section: the example
// file's comments and section lines around them.
std::string file(const std::string& crates, const std::string& registers, const std::string& motors,
                 const std::string& counters)
{
    // Item texts in section order: after the first Section line come crates, then registers, then
    // motors with step motor controllers, then counters.
    const std::string items[] = {crates, registers, motors, counters};
    std::istringstream example(readFile(EXAMPLE));
    std::string text, line;
    std::size_t section = 0;
    while (std::getline(example, line)) {
        // The example's own item lines start with a tab, and those and its empty lines are
        // dropped, so only comments and section lines remain.
        if (line.empty() || line[0] == '\t')
            continue;
        text += line + '\n';
        // rfind from position 0 tests for the prefix, and sections past the fourth get nothing.
        if (line.rfind("Section ", 0) == 0 && section < std::size(items))
            text += items[section++];
    }
    return text;
}

// The start of a file, up to and with its line last.
std::string upTo(const std::string& text, const std::string& last)
{
    // A line end on both sides matches last only as a whole line. For "Section CAMAC" (13
    // characters) found at index at, the result keeps at + 15 characters: the text before it, both
    // line ends and the 13 characters. Text without that line is returned whole.
    const auto at = text.find('\n' + last + '\n');
    return at == std::string::npos ? text : text.substr(0, at + last.size() + 2);
}

// A motor of none of the kinds the file knows.
class BareMotor : public Positioner::Motor {
public:
    // A motor of no file kind, whose hardware reads and writes report failure.
    explicit BareMotor(Camac& crate) : Motor(crate, "Bare", 1, 0, 10, 16, Positioner::ORDER_STRAIGHT, 0) {}
    bool getposHW(unsigned int&) override { return false; }
    bool setposHW(unsigned int) override { return false; }
    bool emergencyStop() override { return true; }
};

class ConfigWrite : public ::testing::Test, public ConfigRig {};

TEST_F(ConfigWrite, AnEmptyControllerWritesTheHeaderOnly)
{
    EXPECT_EQ(written(), file("", "", "", ""));
}

TEST_F(ConfigWrite, EveryKindIsWrittenAndReadsBackToTheSameFile)
{
    // The lines mix forms the writer must normalise: a 0x port, reversed limits, a high limit of
    // 4294967196, a long slope, a reordered code word and an RTC division that is not a factor.
    ASSERT_TRUE(read("PCAM c 0x300 1\nIRREG i c 13\nOPREG o c 14 1\nOPREG o2 c 14 0\nSMTRCTRL s c 4\n"
                     "PMOTOR MTilt c 2 1 1 4150 1000 13 o2 i s 1 144 2445 0\n"
                     "PMOTOR Wide c 2 2 0 4294967196 100 13 o i s 0.5 12 180 -3\n"
                     "APMOTOR MRotate c 2 3 5 23568 39051 16 o i s 2 228 1590 0 36445 -0.00555555555\n"
                     "CAPMOTOR DArmRotate c 2 4 6 0 4289 16 o i s 2 228 1590 0 7074 -0.01\n"
                     "HWMOTOR H c 20 30000 40000 o2 5\n"
                     "PSDCOUNTER P 1024 5 1000 C 1.6 -1 2048 20\n"
                     "MONCOUNTER Monitor c 8 5 7\nHWCOUNTER H0 c 18 0\nHWCOUNTER Preset c 18 A1C|A0X\n"
                     "RTCCOUNTER T c 19 100\n"))
        << errors;
    // In the written form, IDs become ireg1, oreg1, oreg2 and smc1 in order of definition and
    // limits come low first. 4294967196 is written as -100 (2^32 - 100), the slope to six
    // significant digits, and the division 100 as 64. Counters get two blanks after the keyword,
    // and A0X comes before A1C.
    const std::string expected =
        file("\tPCAM c 0x300 1\n", "\tIRREG ireg1 c 13\n\tOPREG oreg1 c 14 1\n\tOPREG oreg2 c 14 0\n",
             "\tSMTRCTRL smc1 c 4\n"
             "\tPMOTOR MTilt c 2 1 1 1000 4150 13 oreg2 ireg1 smc1 1 144 2445 0\n"
             "\tPMOTOR Wide c 2 2 0 100 -100 13 oreg1 ireg1 smc1 0.5 12 180 -3\n"
             "\tAPMOTOR MRotate c 2 3 5 23568 39051 16 oreg1 ireg1 smc1 2 228 1590 0 36445 -0.00555556\n"
             "\tCAPMOTOR DArmRotate c 2 4 6 0 4289 16 oreg1 ireg1 smc1 2 228 1590 0 7074 -0.01\n"
             "\tHWMOTOR H c 20 30000 40000 oreg2 5\n",
             "\tPSDCOUNTER P 1024 5 1000 C 1.6 4711 2048 20\n"
             "\tMONCOUNTER  Monitor c 8 5 7\n"
             "\tHWCOUNTER  H0 c 18 0\n"
             "\tHWCOUNTER  Preset c 18 A0X|A1C\n"
             "\tRTCCOUNTER  T c 19 64\n");
    const std::string first = written();
    EXPECT_EQ(first, expected);

    control = std::make_unique<KAVELControl>();
    ASSERT_TRUE(read(first)) << errors;
    EXPECT_EQ(control->harwellCounters[0]->getControlWord(), 0) << "\"0\" is the word without flags";
    // Reading "-100" back gives 4294967196 again.
    EXPECT_EQ(control->motors[1]->getHighLimit(), 4294967196u);
    // Reading the written file and writing it again gives the same text.
    EXPECT_EQ(written(), first);
}

TEST_F(ConfigWrite, TheCallersStreamSettingsDoNotChangeTheFile)
{
    ASSERT_TRUE(read("PCAM c 0x300 1\nIRREG i c 13\nOPREG o c 14 1\nSMTRCTRL s c 4\n"
                     "APMOTOR MRotate c 2 3 5 23568 39051 16 o i s 2 228 1590 -10 36445 -0.005\n"));
    const std::string plain = written();
    const std::string path = dir.file("hex.cfg");
    {
        std::ofstream out(path);
        // Hex, showbase, precision 2 and showpos on the caller's stream leave the output as it is
        // with a plain stream.
        out << std::hex << std::showbase << std::setprecision(2) << std::showpos;
        ASSERT_TRUE(control->writeCfgFile(out));
    }
    EXPECT_EQ(readFile(path), plain);
}

TEST_F(ConfigWrite, UnusableStreamWritesNothing)
{
    const std::string path = dir.file("failed.cfg");
    {
        std::ofstream out(path);
        // With failbit set beforehand, the writer returns false and the file stays empty.
        out.setstate(std::ios::failbit);
        EXPECT_FALSE(control->writeCfgFile(out));
    }
    EXPECT_EQ(readFile(path), "");
}

TEST_F(ConfigWrite, AnObjectThatCannotBeDescribedEndsAPartFile)
{
    bool ok = true;
    // A crate kind with no file form: the file ends with the Section CAMAC line.
    control->camacs.push_back(new RecordingCamac);
    EXPECT_EQ(written(ok), upTo(file("", "", "", ""), "Section CAMAC"));
    EXPECT_FALSE(ok);

    control = std::make_unique<KAVELControl>();
    ASSERT_TRUE(read("PCAM c 300 1\n"));
    // With a describable crate first, the file runs through the CAMAC section and ends at Section
    // MOTOR.
    control->motors.push_back(new BareMotor(*control->camacs[0]));
    EXPECT_EQ(written(ok), upTo(file("\tPCAM c 0x300 1\n", "", "", ""), "Section MOTOR"));
    EXPECT_FALSE(ok);
}

TEST_F(ConfigWrite, APSDCounterWhoseCardDoesNotAnswerCannotBeDescribed)
{
    ASSERT_TRUE(read("PSDCOUNTER P 1024 5 1000 A 1.6 -1 2048 20\n"));
    // A silent card makes the write fail, and what was written is a prefix of the empty
    // controller's file.
    analyser.setSilent(true);
    bool ok = true;
    const std::string text = written(ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, file("", "", "", "").substr(0, text.size()));
    analyser.setSilent(false);
    EXPECT_NE(written().find("\tPSDCOUNTER P 1024 5 1000 A 1.6 4711 2048 20\n"), std::string::npos);
}

TEST_F(ConfigWrite, SerialCratesGiveTheirLinesSettingsOrWhatTheirLineAskedFor)
{
    // A server on a pseudo-terminal plays the crate behind the serial line.
    sim::SerialCrateServer server(instrument.crate());
    ASSERT_TRUE(server.open());
    ASSERT_TRUE(server.start());
    const std::string pty = server.slaveName();
    // Three crates on one pseudo-terminal: one with full settings, one asking for baud rate 0, and
    // one naming only its port.
    ASSERT_TRUE(read("SCAM s " + pty +
                     " 1 0.5 9600 7 O 2\n"
                     // A line that cannot open: baud rate 0 is refused.
                     "SCAM bad " +
                     pty +
                     " 1 0.25 0 8 E 1\n"
                     "SCAM defaults " +
                     pty +
                     "\n"
                     "IRREG i s 13\n"));
    EXPECT_TRUE(dynamic_cast<SerialCamac&>(*control->camacs[0]).isReady());
    EXPECT_FALSE(dynamic_cast<SerialCamac&>(*control->camacs[1]).isReady());
    testing::internal::CaptureStderr();
    const std::string text = written();
    // Writing prints nothing, even for the crate that never opened.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Each crate is written with the settings its line gave, the unopened one included. The line
    // without settings is written with zeros and N.
    EXPECT_EQ(text, file("\tSCAM s " + pty + " 1 0.5 9600 7 O 2\n\tSCAM bad " + pty + " 1 0.25 0 8 E 1\n" +
                             "\tSCAM defaults " + pty + " 0 0 0 0 N 0\n",
                         "\tIRREG ireg1 s 13\n", "", ""));
    control.reset();
    server.stop();
}

} // namespace
