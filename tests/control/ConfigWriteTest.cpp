#include "camac/SerialCamac.h"
#include "positioner/Motor.h"
#include "scaler/HarwellCounter.h"
#include "sim/SerialCrateServer.h"
#include "tests/control/ConfigRig.h"
#include "tests/support/RecordingCamac.h"

#include <iomanip>
#include <sstream>

namespace {

const std::string HEADER_CAMAC =
    "#This is the control file of KAVEL controller\n"
    "# the line starting with \"#\" sign is interpreted as comment.\n"
    "#\n"
    "#The section CAMAC contains the initialisation of CAMAC modules\n"
    "# -PCAM(parallel Camac) ID, port number set at the card in hexa, CAMAC crate number\n"
    "# -SCAM(serial Camac) ID, port (device): /dev/{device}, crate number, timeout in seconds [0.5], baud rate "
    "[2400], databits [7], parity [O as odd], stopbits [2]\n"
    "Section CAMAC\n";
const std::string HEADER_IODEV =
    "EndSection CAMAC\n"
    "#IO devices:\n"
    "# -IRREG(interrupt register) ID, CAMAC device ID, station number\n"
    "# -OPREG(output register) ID, CAMAC device ID, station number, command and execute (1) / command, but "
    "separate execute (0)\n"
    "Section IODEV\n";
const std::string HEADER_MOTOR =
    "EndSection IODEV\n"
    "#Motors and motor controllers\n"
    "# -SMTRCTRL(step motor controller) ID, CAMAC device ID, station number\n"
    "# -HWMOTOR(harwell motor) name, CAMAC device ID, station number, low limit in general impulse, high limit in "
    "general impulse, output register ID, maximal accepted difference in pulses [0]\n"
    "# -PMOTOR(parallel motor) name, CAMAC device ID, \"CAMAC Ablesemodul\" station number [2], motor number in "
    "\"CAMAC Ablesemodul\", motor number in electronic unit (output), low limit in general impulse, high limit in "
    "general impulse, bit number of the encoder, output register ID, interrupt register ID, step motor controller "
    "ID, time to reach high speed from low in seconds, lowest speed of the motor in step/seconds, fastest speed of "
    "the motor in step/seconds, maximal accepted difference in pulses [0]\n"
    "# -APMOTOR(parallel motor, related to angle) name, CAMAC device ID, \"CAMAC Ablesemodul\" station number [2], "
    "motor number in \"CAMAC Ablesemodul\", motor number in electronic unit (output), low limit in general impulse, "
    "high limit in general impulse, bit number of the encoder, output register ID, interrupt register ID, step "
    "motor controller ID, time to reach high speed from low in seconds, lowest speed of the motor in step/seconds, "
    "fastest speed of the motor in step/seconds, maximal accepted difference in pulses [0], shift of degree "
    "coefficient, slope of degree coefficient, according to degree=slope*(pos-shift) equation\n"
    "# -CAPMOTOR(parallel motor, related to angle and operated with air-cushion) name, CAMAC device ID, \"CAMAC "
    "Ablesemodul\" station number [2], motor number in \"CAMAC Ablesemodul\", motor number in electronic unit "
    "(output), low limit in general impulse, high limit in general impulse, bit number of the encoder, output "
    "register ID, interrupt register ID, step motor controller ID, time to reach high speed from low in seconds, "
    "lowest speed of the motor in step/seconds, fastest speed of the motor in step/seconds, maximal accepted "
    "difference in pulses [0], shift of degree coefficient, slope of degree coefficient, according to "
    "degree=slope*(pos-shift) equation\n"
    "Section MOTOR\n";
const std::string HEADER_SCALER =
    "EndSection MOTOR\n"
    "#Counters: detectors and timers\n"
    "# -PSDCOUNTER(TrumpPCI card) name, number of channels, low limit discriminator, high limit discriminator, "
    "gate mode: OFF/C(oincidence)/A(nti)C(oincidence), deadtime delay in us [1.6], serial number of the card [-1], "
    "adc_offset [2048], timeout in ms [0.1]\n"
    "# -MONCOUNTER (VORN monitor counter) name, CAMAC device ID, station number, low intensity warning level in "
    "cps, how_many_times [0..16]\n"
    "# -HWCOUNTER (Harwell preset counter) name, CAMAC device ID, station number, setup_codeword "
    "[A0N(ow)|A1N(ow)|BPU(lse)|A0(ne)X(t)|A1(ne)X(t)|LA(m ne)X(t)|A0C(arry)|A1C(arry)|LA(m )E(nable)]\n"
    "# -RTCCOUNTER (SEN RTC timer) name, CAMAC device ID, station number, frequency division "
    "[0(stop)/1/8/64/512/4096/32768/262144]\n"
    "Section SCALER\n";
const std::string END = "EndSection SCALER\n";

// The file of a controller holding these item lines, section by section.
std::string file(const std::string& crates, const std::string& registers, const std::string& motors,
                 const std::string& counters)
{
    return HEADER_CAMAC + crates + HEADER_IODEV + registers + HEADER_MOTOR + motors + HEADER_SCALER + counters + END;
}

// A motor of none of the kinds the file knows.
class BareMotor : public Positioner::Motor {
public:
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
    EXPECT_EQ(control->motors[1]->getHighLimit(), 4294967196u);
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
        out.setstate(std::ios::failbit);
        EXPECT_FALSE(control->writeCfgFile(out));
    }
    EXPECT_EQ(readFile(path), "");
}

TEST_F(ConfigWrite, AnObjectThatCannotBeDescribedEndsAPartFile)
{
    bool ok = true;
    control->camacs.push_back(new RecordingCamac);
    EXPECT_EQ(written(ok), HEADER_CAMAC);
    EXPECT_FALSE(ok);

    control = std::make_unique<KAVELControl>();
    ASSERT_TRUE(read("PCAM c 300 1\n"));
    control->motors.push_back(new BareMotor(*control->camacs[0]));
    EXPECT_EQ(written(ok), HEADER_CAMAC + "\tPCAM c 0x300 1\n" + HEADER_IODEV + HEADER_MOTOR);
    EXPECT_FALSE(ok);
}

TEST_F(ConfigWrite, APSDCounterWhoseCardDoesNotAnswerCannotBeDescribed)
{
    ASSERT_TRUE(read("PSDCOUNTER P 1024 5 1000 A 1.6 -1 2048 20\n"));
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
    sim::SerialCrateServer server(instrument.crate());
    ASSERT_TRUE(server.open());
    ASSERT_TRUE(server.start());
    const std::string pty = server.slaveName();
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
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(text, file("\tSCAM s " + pty + " 1 0.5 9600 7 O 2\n\tSCAM bad " + pty + " 1 0.25 0 8 E 1\n" +
                             "\tSCAM defaults " + pty + " 0 0 0 0 N 0\n",
                         "\tIRREG ireg1 s 13\n", "", ""));
    control.reset();
    server.stop();
}

} // namespace
