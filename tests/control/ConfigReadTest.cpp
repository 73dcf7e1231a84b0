/*
 * Checks how KAVELControl::readCfgFile turns configuration text into crates, registers, step motor
 * controllers, motors and counters. Each test hands its text to ConfigRig::read, which writes the
 * text to a temporary file, reads it into the fixture's controller and keeps whatever went to
 * stderr in errors. Results are judged by the list sizes that counts gathers, by the fields of the
 * objects built and by the error messages. The last test also judges the replies CommandIP gives
 * on the simulated crate. The table-driven tests replace the controller before each case, because
 * a reading adds to what the controller already holds.
 */
#include "camac/ParallelCamac.h"
#include "io/InterruptRegister.h"
#include "io/OutputRegister.h"
#include "positioner/AngleParallelMotor.h"
#include "positioner/ParallelMotor.h"
#include "positioner/StepMotorController.h"
#include "scaler/HarwellCounter.h"
#include "scaler/MonitorCounter.h"
#include "scaler/PSDCounter.h"
#include "scaler/RTCCounter.h"
#include "tests/control/ConfigRig.h"

#include <array>

namespace {

using Positioner::ParallelMotor;

// Objects per list: crates, interrupt registers, output registers, step motor
// controllers, motors, PSD, monitor, Harwell and RTC counters.
using Counts = std::array<std::size_t, 9>;

// The sizes come out in the order Counts lists them. A shorter expected list such as {1, 1}
// therefore means one crate, one interrupt register and none of the other seven kinds, since the
// rest of the array is zero.
Counts counts(const KAVELControl& c)
{
    return {c.camacs.size(),     c.interruptRegisters.size(), c.outputRegisters.size(), c.stepMotorControllers.size(),
            c.motors.size(),     c.psdCounters.size(),        c.monitorCounters.size(), c.harwellCounters.size(),
            c.rtcCounters.size()};
}

// A parallel motor line that names crate c, output register o, interrupt register i and step motor
// controller s. It reads only after MODULES, or after other lines that define those IDs.
const std::string MTILT = "PMOTOR MTilt c 2 1 1 1000 4150 13 o i s 1 144 2445 0\n";

// Inheriting ConfigRig gives each test its own simulated crate, analyser card, temporary directory
// and controller.
class ConfigRead : public ::testing::Test, public ConfigRig {};

TEST_F(ConfigRead, FileShapes)
{
    // Each case gives the text, what read should return and the list sizes afterwards. A false
    // result with objects built shows that reading stopped at the offending line but kept what
    // came before it. In the MSection case only MTilt is made, so the line whose motor name holds
    // Section is passed over.
    const struct {
        const char* name;
        std::string text;
        bool ok;
        Counts built;
    } cases[] = {
        {"empty file", "", true, {}},
        {"comments, sections and empty lines only", "#c\n\nSection CAMAC\n#\nEndSection CAMAC\n\n", true, {}},
        {"items indented by blanks and tabs", "  PCAM c 300 1\n\t IRREG i c 13\n", true, {1, 1}},
        {"blanks before # make no comment", "PCAM c 300 1\n  # comment\nIRREG i c 13\n", false, {1}},
        {"comment last, with a line end", "PCAM c 300 1\n#end\n", true, {1}},
        {"comment last, without a line end", "PCAM c 300 1\n#end", true, {1}},
        {"item last, without a line end", "PCAM c 300 1\nIRREG i c 13", true, {1, 1}},
        {"a line of blanks and tabs", "PCAM c 300 1\n \t \nIRREG i c 13\n", false, {1}},
        {"Section in a motor name skips the line",
         MODULES + std::string("PMOTOR MSection c 2 1 1 1000 4150 13 o i s 1 144 2445 0\n") + MTILT,
         true,
         {1, 1, 1, 1, 1}},
        {"keywords are case-sensitive", "pcam c 300 1\nPCAM c 300 1\n", false, {}},
        {"text after the last field", "PCAM c 300 1 spare words\nIRREG i c 13 14 15\n", true, {1, 1}},
        {"unknown keyword ends the reading", "PCAM c 300 1\nPCAMX d 300 1\nIRREG i c 13\n", false, {1}},
        {"carriage returns are blanks", "PCAM c 300 1\r\nIRREG i c 13\r\n", true, {1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh controller per case, since readings append and one case's objects would
        // otherwise count in the next.
        control = std::make_unique<KAVELControl>();
        EXPECT_EQ(read(c.text), c.ok);
        EXPECT_EQ(counts(*control), c.built);
        EXPECT_EQ(errors, "") << "none of these has a message";
    }
}

TEST_F(ConfigRead, AFileOfEveryCrateModuleKindBuildsThemInFileOrder)
{
    // The file holds one of each module kind except the PSD counter. MRotate's fields are then
    // checked one by one against its APMOTOR line.
    ASSERT_TRUE(read(MODULES + MTILT +
                     "APMOTOR MRotate c 2 3 5 23568 39051 16 o i s 2 228 1590 0 36445 -0.005\n"
                     "MONCOUNTER Monitor c 8 5 7\nHWCOUNTER Preset c 18 A0X|A1C\nRTCCOUNTER Timer c 19 4096\n"));
    // There are two motors, MTilt from MTILT and MRotate from the APMOTOR line, and no PSD
    // counter.
    EXPECT_EQ(counts(*control), (Counts{1, 1, 1, 1, 2, 0, 1, 1, 1}));
    // Objects keep file order, so the second motor is MRotate. A failed cast gives nullptr and
    // stops the test at the next assertion.
    auto* rotate = dynamic_cast<Positioner::AngleParallelMotor*>(control->motors[1]);
    ASSERT_NE(rotate, nullptr);
    EXPECT_EQ(rotate->getName(), "MRotate");
    EXPECT_EQ(rotate->getAddress(), 3);
    // The line gives 5 in this place, and the motor is expected to report 4.
    EXPECT_EQ(rotate->getUnitIndex(), 4);
    EXPECT_EQ(rotate->getReadoutStation(), 2);
    EXPECT_EQ(rotate->getLowLimit(), 23568u);
    EXPECT_EQ(rotate->getHighLimit(), 39051u);
    EXPECT_EQ(rotate->getEncoderBits(), 16);
    EXPECT_EQ(rotate->getRampTime(), 2.0);
    EXPECT_EQ(rotate->getStartSpeed(), 228);
    EXPECT_EQ(rotate->getTopSpeed(), 1590);
    // Shift and slope are the last two fields, 36445 and -0.005, which the APMOTOR form carries
    // beyond the PMOTOR fields.
    EXPECT_EQ(rotate->getShift(), 36445.0);
    EXPECT_EQ(rotate->getSlope(), -0.005);
    EXPECT_EQ(rotate->getLastPosition(), instrument.position("MRotate")) << "read at construction";
    const auto& monitor = *control->monitorCounters[0];
    EXPECT_EQ(monitor.getLevel(), 5);
    EXPECT_EQ(monitor.getRepeatCount(), 7);
    // Op mode and preset are not on the MONCOUNTER line, and the test expects false and zero for
    // them.
    EXPECT_FALSE(monitor.getOpMode());
    EXPECT_EQ(monitor.GetPreset(), 0u);
    // The code word "A0X|A1C" is read as the bitwise OR of the two named flags.
    EXPECT_EQ(control->harwellCounters[0]->getControlWord(), Scaler::HarwellCounter::A0X | Scaler::HarwellCounter::A1C);
    EXPECT_EQ(control->rtcCounters[0]->GetFrequencyDivisor(), Scaler::RTCCounter::DIV_4096);
}

TEST_F(ConfigRead, IdsAndCrateNamesResolveToTheFirstDefinition)
{
    // Crate c is defined twice, as 300 and as 0x300, and interrupt register i twice. The counts
    // show that both duplicates are built, yet lookups by ID go to the first of each.
    ASSERT_TRUE(
        read("PCAM c 300 1\nPCAM c 0x300 1\nIRREG i c 13\nIRREG i c 13\nOPREG o c 14 1\nSMTRCTRL s c 4\n" + MTILT));
    EXPECT_EQ(counts(*control), (Counts{2, 2, 1, 1, 1}));
    // A reference cast throws std::bad_cast if motors[0] is not a ParallelMotor, and gtest reports
    // that as a failure.
    auto& motor = dynamic_cast<ParallelMotor&>(*control->motors[0]);
    EXPECT_EQ(&motor.getInterruptRegister(), control->interruptRegisters[0]);
    EXPECT_EQ(&control->interruptRegisters[1]->getCamac(), control->camacs[0]);
    EXPECT_EQ(&motor.getCrate(), control->camacs[0]);
}

TEST_F(ConfigRead, FieldForms)
{
    // MODULES.substr(13) drops its first 13 characters, which are exactly "PCAM c 300 1\n", so
    // crate c is the first PCAM line here. Swapped gives its limits high first.
    ASSERT_TRUE(read("PCAM c 300 1\nPCAM d 0x300 1\nPCAM e 0X2a0 2\n" + std::string(MODULES).substr(13) + MTILT +
                     "PMOTOR Swapped c 2 1 1 4150 1000 13 o i s 1 144 2445 0\n"
                     "OPREG separate c 14 0\nOPREG any c 14 -3\n"));
    // The port field is hexadecimal with or without a 0x or 0X prefix: "300", "0x300" and "0X2a0"
    // give 0x300, 0x300 and 0x2A0.
    const unsigned ports[] = {0x300, 0x300, 0x2A0};
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_EQ(dynamic_cast<ParallelCamac&>(*control->camacs[k]).getPort(), ports[k]);
    EXPECT_EQ(control->camacs[2]->getCrate(), 2);
    // MTilt (1000 4150) and Swapped (4150 1000) both end with low 1000 and high 4150, so a
    // reversed pair is put in order.
    for (auto* motor : control->motors) {
        EXPECT_EQ(motor->getLowLimit(), 1000u) << motor->getName();
        EXPECT_EQ(motor->getHighLimit(), 4150u) << motor->getName();
    }
    // The flags are 1 from MODULES, then 0 and -3 from the last two lines.
    EXPECT_TRUE(control->outputRegisters[0]->isCommandAndExecute());
    EXPECT_FALSE(control->outputRegisters[1]->isCommandAndExecute());
    EXPECT_TRUE(control->outputRegisters[2]->isCommandAndExecute()) << "any non-zero flag";
}

TEST_F(ConfigRead, DivisionIsRoundedDownToTheTimersFactors)
{
    // Each division is paired with the largest factor not above it, so 7 gives DIV_1 and 100 gives
    // DIV_64. Zero and negative values give DIV_STOP, and anything past 262144 stays at
    // DIV_262144.
    const struct {
        int division;
        Scaler::RTCCounter::DIVISOR code;
    } cases[] = {{0, Scaler::RTCCounter::DIV_STOP},        {-5, Scaler::RTCCounter::DIV_STOP},
                 {1, Scaler::RTCCounter::DIV_1},           {7, Scaler::RTCCounter::DIV_1},
                 {100, Scaler::RTCCounter::DIV_64},        {4096, Scaler::RTCCounter::DIV_4096},
                 {262144, Scaler::RTCCounter::DIV_262144}, {1000000, Scaler::RTCCounter::DIV_262144}};
    std::string text = "PCAM c 300 1\n";
    for (const auto& c : cases)
        text += "RTCCOUNTER T c 19 " + std::to_string(c.division) + "\n";
    ASSERT_TRUE(read(text));
    // ASSERT_EQ stops the test before the indexing below if any line was not built.
    ASSERT_EQ(control->rtcCounters.size(), std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k)
        EXPECT_EQ(control->rtcCounters[k]->GetFrequencyDivisor(), cases[k].code) << cases[k].division;
}

TEST_F(ConfigRead, ReadingAgainAppends)
{
    // The text ends with a comment and no line end, so each reading meets end of file right after
    // a comment.
    const std::string text = MODULES + MTILT + "#last";
    const std::string path = dir.file("twice.cfg");
    writeFile(path, text);
    std::ifstream in(path);
    ASSERT_TRUE(control->readCfgFile(in));
    // The first call read this stream to its end. The counts below show that this second call
    // still found the lines.
    ASSERT_TRUE(control->readCfgFile(in)) << "the same stream, read to its end";
    std::ifstream again(path);
    ASSERT_TRUE(control->readCfgFile(again));
    // Three readings of one file leave three of each object.
    EXPECT_EQ(counts(*control), (Counts{3, 3, 3, 3, 3}));
    // The IDs of a reading name its own objects.
    auto& last = dynamic_cast<ParallelMotor&>(*control->motors[2]);
    EXPECT_EQ(&last.getOutputRegister(), control->outputRegisters[2]);
    EXPECT_EQ(&last.getCrate(), control->camacs[0]) << "crates are found in the whole list";
}

TEST_F(ConfigRead, UnusableStreamReadsNothing)
{
    std::ifstream missing(dir.file("absent.cfg"));
    // A stream whose file could not be opened gives false and builds nothing.
    EXPECT_FALSE(control->readCfgFile(missing));
    EXPECT_EQ(counts(*control), Counts{});
}

TEST_F(ConfigRead, NextRelevantLineSkipsCommentsOnly)
{
    const std::string path = dir.file("lines.cfg");
    // The lines are two comments, an empty line, a comment indented by blanks, a section line and
    // a final comment without a line end.
    writeFile(path, "#a\n#b\n\n  #c\nSection X\n#d");
    std::ifstream in(path);
    // The two leading comments are skipped, and the empty line after them is returned as it is.
    EXPECT_EQ(control->getNextRelevantLine(in), "");
    // A # after blanks makes no comment here either.
    EXPECT_EQ(control->getNextRelevantLine(in), "  #c");
    // Section lines are returned; only lines with # at column one are skipped.
    EXPECT_EQ(control->getNextRelevantLine(in), "Section X");
    EXPECT_EQ(control->getNextRelevantLine(in), "") << "a comment at the end";
    EXPECT_TRUE(in.eof());
}

// Every rejection: its message, the earlier objects kept, nothing built from the line
// or after it.
TEST_F(ConfigRead, RejectedLines)
{
    // A valid line after the rejected one. Its RTC counter never shows in the counts, which shows
    // that reading stops at the first rejection.
    const std::string after = "RTCCOUNTER After c 19 1\n";
    const struct {
        const char* line;
        // An empty message means the line is refused silently, as for the unknown keyword and for
        // PSD lines with X or o where others have O, C or A. Out-of-range numbers are refused with
        // the missing-field message: station 256 or -1, port 10000, and a high limit of
        // 4294967296, which is 2^32.
        const char* message;
    } cases[] = {
        {"IRREG i2 x 13", "ERROR: at line IRREG: the \"x\" ID camac is not exist!\n"},
        {"OPREG o2 x 14 1", "ERROR: at line OPREG: the \"x\" ID camac is not exist!\n"},
        {"SMTRCTRL s2 x 4", "ERROR: at line SMTRCTRL: the \"x\" ID camac is not exist!\n"},
        {"HWMOTOR H x 6 100 200 o 0",
         "ERROR: at line HWMOTOR: the \"x\" ID camac or the \"o\" output register label does not exist!\n"},
        {"HWMOTOR H c 6 100 200 oreg9 0",
         "ERROR: at line HWMOTOR: the \"c\" ID camac or the \"oreg9\" output register label does not exist!\n"},
        {"PMOTOR M c 2 1 1 1000 4150 13 o ireg9 s 1 144 2445 0",
         "ERROR: at line PMOTOR: the \"c\" ID camac or the \"o\" output register,\n"
         "\tor the \"ireg9\" interrupt register, or the \"s\" step motor controller label does not exist!\n"},
        {"APMOTOR M c 2 1 1 1000 4150 13 o i smc9 1 144 2445 0 0 1",
         "ERROR: at line APMOTOR: the \"c\" ID camac or the \"o\" output register,\n"
         "\tor the \"i\" interrupt register, or the \"smc9\" step motor controller label does not exist!\n"},
        {"CAPMOTOR M x 2 1 1 1000 4150 13 o i s 1 144 2445 0 0 1",
         "ERROR: at line CAPMOTOR: the \"x\" ID camac or the \"o\" output register,\n"
         "\tor the \"i\" interrupt register, or the \"s\" step motor controller label does not exist!\n"},
        {"UNKNOWN a b c", ""},
        {"PSDCOUNTER P 1024 5 1000 X 1.6 -1 2048 20", ""},
        {"PSDCOUNTER P 1024 5 1000 o 1.6 -1 2048 20", ""},
        // Decided here: no counter on a crate that does not exist.
        {"MONCOUNTER Monitor x 8 5 7", "ERROR: at line MONCOUNTER: the \"x\" ID camac is not exist!\n"},
        {"HWCOUNTER Preset x 18 A0N", "ERROR: at line HWCOUNTER: the \"x\" ID camac is not exist!\n"},
        {"RTCCOUNTER Timer x 19 1", "ERROR: at line RTCCOUNTER: the \"x\" ID camac is not exist!\n"},
        // Decided here: a field that is missing or cannot be read as its type.
        {"IRREG i2 c", "ERROR: at line IRREG: the \"station\" field is missing or cannot be read!\n"},
        {"OPREG o2 c 14", "ERROR: at line OPREG: the \"execute flag\" field is missing or cannot be read!\n"},
        {"SMTRCTRL s2 c four", "ERROR: at line SMTRCTRL: the \"station\" field is missing or cannot be read!\n"},
        {"IRREG i2 c 256", "ERROR: at line IRREG: the \"station\" field is missing or cannot be read!\n"},
        {"IRREG i2 c -1", "ERROR: at line IRREG: the \"station\" field is missing or cannot be read!\n"},
        {"IRREG", "ERROR: at line IRREG: the \"ID\" field is missing or cannot be read!\n"},
        {"PCAM d 30g0 1", "ERROR: at line PCAM: the \"crate number\" field is missing or cannot be read!\n"},
        {"PCAM d zz 1", "ERROR: at line PCAM: the \"I/O port\" field is missing or cannot be read!\n"},
        {"PCAM d 10000 1", "ERROR: at line PCAM: the \"I/O port\" field is missing or cannot be read!\n"},
        {"SCAM d pts/0 one", "ERROR: at line SCAM: the \"crate number\" field is missing or cannot be read!\n"},
        {"SCAM d pts/0 1 fast", "ERROR: at line SCAM: the \"timeout\" field is missing or cannot be read!\n"},
        {"HWMOTOR H c 6 100 4294967296 o 0",
         "ERROR: at line HWMOTOR: the \"high limit\" field is missing or cannot be read!\n"},
        {"HWMOTOR H c 6 100 200 o", "ERROR: at line HWMOTOR: the \"tolerance\" field is missing or cannot be read!\n"},
        {"PMOTOR M c 2 1 1 1000 4150 13 o i s slow 144 2445 0",
         "ERROR: at line PMOTOR: the \"ramp time\" field is missing or cannot be read!\n"},
        {"PMOTOR M c 2 1 1 1000 4150 13 o i s 1 144 2445",
         "ERROR: at line PMOTOR: the \"tolerance\" field is missing or cannot be read!\n"},
        {"APMOTOR M c 2 1 1 1000 4150 13 o i s 1 144 2445 0 36445",
         "ERROR: at line APMOTOR: the \"slope\" field is missing or cannot be read!\n"},
        {"PSDCOUNTER P 4096 5 1000 O 1.6 -1 2048 20",
         "ERROR: at line PSDCOUNTER: the \"number of channels\" field is missing or cannot be read!\n"},
        {"PSDCOUNTER P 1024 5 1000 O 1.6 -1 65536 20",
         "ERROR: at line PSDCOUNTER: the \"ADC offset\" field is missing or cannot be read!\n"},
        {"PSDCOUNTER P 1024 5 1000 OFF 1.6 -1 2048 20",
         "ERROR: at line PSDCOUNTER: the \"dead-time delay\" field is missing or cannot be read!\n"},
        {"MONCOUNTER Monitor c 8 70000 7",
         "ERROR: at line MONCOUNTER: the \"warning level\" field is missing or cannot be read!\n"},
        {"MONCOUNTER Monitor c 8 5",
         "ERROR: at line MONCOUNTER: the \"repeat count\" field is missing or cannot be read!\n"},
        {"HWCOUNTER Preset c 18", "ERROR: at line HWCOUNTER: the \"code word\" field is missing or cannot be read!\n"},
        {"RTCCOUNTER Timer c 19 x",
         "ERROR: at line RTCCOUNTER: the \"frequency division\" field is missing or cannot be read!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        control = std::make_unique<KAVELControl>();
        // MODULES comes first, so every ID in the case lines resolves except the ones a case gets
        // wrong on purpose.
        EXPECT_FALSE(read(MODULES + std::string(c.line) + "\n" + after));
        EXPECT_EQ(errors, c.message);
        // Only the four objects from MODULES remain after each case.
        EXPECT_EQ(counts(*control), (Counts{1, 1, 1, 1}));
    }
}

TEST_F(ConfigRead, MotorNamingARegisterDefinedLaterFails)
{
    // IDs must already be defined when a motor line is read. Here the motor comes before its
    // registers and controller, so it fails, the three lines after it are never read, and only the
    // crate is left.
    EXPECT_FALSE(read("PCAM c 300 1\n" + MTILT + "IRREG i c 13\nOPREG o c 14 1\nSMTRCTRL s c 4\n"));
    EXPECT_EQ(errors, "ERROR: at line PMOTOR: the \"c\" ID camac or the \"o\" output register,\n"
                      "\tor the \"i\" interrupt register, or the \"s\" step motor controller label does not exist!\n");
    EXPECT_EQ(counts(*control), (Counts{1}));
}

} // namespace

namespace {

// Requests as they are answered, and the virtual time the longest of them took.
std::string answers(KAVELControl& control, const std::vector<std::string>& requests, platform::Pause::Duration& longest)
{
    // longest is reset first so an earlier value cannot carry over. Each request is timed on the
    // virtual clock around its CommandIP call, and each reply gets a line end so all replies
    // compare as one string.
    std::string replies;
    longest = {};
    for (const std::string& request : requests) {
        const auto asked = platform::Pause::now();
        replies += control.CommandIP(request) + '\n';
        longest = std::max(longest, platform::Pause::now() - asked);
    }
    return replies;
}

} // namespace

TEST_F(ConfigRead, CardWithoutItsPortsIsFencedOnlyWhenAsked)
{
    using namespace std::chrono_literals;
    // Port 0xfffa leaves no room for the card's twelve ports: they cannot be had. Cross
    // stands in the live crate but switches through a register in the dead one.
    const std::string text = MODULES + MTILT +
                             "PCAM dead fffa 2\nOPREG do dead 14 0\nHWMOTOR Arm dead 6 28768 40768 do 2\n"
                             "PMOTOR Cross c 2 2 3 200 7000 13 do i s 1 144 2445 0\n";
    // The expected positions come from the simulated instrument; Cross reads the unit the
    // instrument names MShift.
    const std::string live = std::to_string(instrument.position("MTilt"));
    const std::string cross = std::to_string(instrument.position("MShift"));
    const std::vector<std::string> requests = {"mpp Arm",   "mgs Arm", "mmp Arm 30000", "mmp Cross 3000",
                                               "mpp Cross", "kr dead", "kr c",          "mpp MTilt"};
    const struct {
        bool fence;
        std::string errors;
        std::string replies;
        // quick marks the case whose replies and timings are checked in full. The other case
        // checks a single reply.
        bool quick;
    } cases[] = {
        {true,
         "ERROR (KAVELControl::readCfgFile): the crate dead on the parallel card at port 0xfffa is out of service: "
         "Invalid argument\n",
         "1 0\n1 1 0x10\n1 1 0\n1 1 0\n1 1 " + cross + "\n1 1 0\n1 1 1\n1 1 " + live + "\n", true},
        // As ever without: the card's own refusal, and a position that was never read.
        {false,
         "ERROR: (ParalelCCard::<<open)\nInvalid values of port number (fffa) or maximal offset (12)\n"
         "ERROR: IOOperation::IOOperation: clearing the buffer was unsuccessful\n",
         "1 1 4294967295\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fence ? "fenced" : "not fenced");
        control = std::make_unique<KAVELControl>();
        // Set before reading, since the fenced crate's error is reported from readCfgFile.
        control->fenceDeadCrates = c.fence;
        const auto began = platform::Pause::now();
        ASSERT_TRUE(read(text));
        // Virtual time the reading took.
        const auto reading = platform::Pause::now() - began;
        EXPECT_EQ(errors, c.errors);
        // Without fencing, Arm's position reads as 4294967295 and the other requests are not sent.
        if (!c.quick) {
            EXPECT_EQ(control->CommandIP("mpp Arm") + '\n', c.replies);
            continue;
        }
        // The Harwell motor's position read at construction no longer waits for retries.
        EXPECT_LT(reading, 1s);
        platform::Pause::Duration longest{};
        // The capture spans the requests and control.reset, so output during destruction counts
        // too.
        testing::internal::CaptureStderr();
        EXPECT_EQ(answers(*control, requests, longest), c.replies);
        // Each request stays under 100 ms of virtual time.
        EXPECT_LT(longest, 100ms);
        control.reset();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing more, not even on the way out";
    }
}
