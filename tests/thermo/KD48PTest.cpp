/*
 * Tests the KD48P driver end to end. Each test gets a fresh simulated regulator model behind a
 * simulated server, and the driver reaches it through Serial and the Modbus master. A test sets
 * register contents directly on the model, calls one driver operation, then checks the results,
 * the registers, and how many requests the server received. Faults are injected for chosen
 * requests with failNext() or for all requests with setFault(). Model time moves only through
 * advance() under a virtual time scope.
 */
#include "thermo/KD48P.h"

#include "platform/Pause.h"
#include "sim/KD48PModel.h"
#include "sim/KD48PServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace {

using Fault = sim::KD48PServer::Fault;

// The regulator's operations through our master against the simulated regulator.
class RegulatorOnPty : public ::testing::Test {
protected:
    // SetUp uses a line timeout of 0.05; the silent-regulator test lowers it to 0.001.
    void SetUp() override { connect(0.05); }

    // The server wraps the model, so the model is built first. typeVersion lets a test pose as
    // another device. A failed ASSERT here returns only from connect(), not from the test.
    void connect(double timeout, std::uint16_t typeVersion = sim::KD48PModel::TYPE_VERSION)
    {
        model = std::make_unique<sim::KD48PModel>(1, typeVersion);
        sim::KD48PServer::Options options;
        options.realTime = false;
        server = std::make_unique<sim::KD48PServer>(*model, options);
        ASSERT_TRUE(server->open());
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(line.Open(server->slaveName(), 19200, 8, 'E', 1, true, false, false));
        line.setTimeout(timeout);
    }

    int reg(std::uint16_t address)
    {
        std::uint16_t value = 0;
        EXPECT_EQ(model->read(address, 1, &value), 0) << address;
        // Casting the raw 16-bit word through int16_t makes it signed, so 0xFFFF reads as -1 and
        // 0xFFCE as -50.
        return static_cast<std::int16_t>(value);
    }
    void set(std::uint16_t address, int value)
    {
        // Goes to the model directly, not over the line, so requests() counts only what the driver
        // sends.
        ASSERT_EQ(model->write(address, static_cast<std::uint16_t>(value)), 0) << address;
    }
    std::uint64_t requests() const { return server->requestsReceived(); }

    // Declared first, so virtual time is in force before the model, server and line are built, and
    // it lasts until they are gone.
    platform::VirtualTimeScope virtualTime;
    std::unique_ptr<sim::KD48PModel> model;
    std::unique_ptr<sim::KD48PServer> server;
    // Kept in this order because the master holds the line and the regulator holds the master.
    // Each is built after, and destroyed before, the object it refers to.
    Serial line;
    Modbus master{line};
    KD48P regulator{master, 1};
};

TEST_F(RegulatorOnPty, AboutNamesTheModelOrRefusesAnotherDevice)
{
    std::string text;
    EXPECT_TRUE(regulator.About(text));
    EXPECT_EQ(text, "KD48P-1;3");

    // The old server and line are closed before connect() builds a new pair on a fresh pty.
    server.reset();
    line.Close();
    // A type/version word other than the model's default makes About refuse the device.
    connect(0.05, 0x1903);
    EXPECT_FALSE(regulator.About(text));
    EXPECT_EQ(text, "ERROR: this is not a KD48P regulator!");
}

TEST_F(RegulatorOnPty, RegulatorValuesFollowTheProcess)
{
    set(256, 300);
    model->advance(std::chrono::seconds(30)); // one time constant
    double pv = 0, sp = 0, y = 0;
    ASSERT_TRUE(regulator.getRegVals(pv, sp, y));
    // The expected value is a first-order rise from 22 toward 300: 22 + 278 × (1 − e^-1), about
    // 197.7, within 1.
    EXPECT_NEAR(pv, 22 + (300 - 22) * (1 - std::exp(-1.0)), 1.0);
    EXPECT_EQ(sp, 300);
    EXPECT_EQ(y, 100); // gain 5 on 100 units of error saturates at YHi

    std::vector<int> flags;
    KD48P::FINISHEDPRG finished;
    KD48P::ECODE error;
    int number = -1;
    // Forces an input break so that the status carries both an error code and a raised flag.
    model->setInputBreak(true);
    ASSERT_TRUE(regulator.getStatus(flags, finished, number, error));
    ASSERT_EQ(flags.size(), 4u);
    EXPECT_NE(flags[0], 0);
    EXPECT_EQ(flags[3], 8); // the bit itself, not normalised
    EXPECT_EQ(error, KD48P::ECODE_INPUT_BREAK);
    EXPECT_EQ(finished, KD48P::FINISHED_NONE);
}

// The status word packs four fields side by side; each value must come from its own.
TEST_F(RegulatorOnPty, StatusFieldsComeFromTheirOwnBits)
{
    // Program 1: three segments of a short ramp, the third soaking long, then the end mark.
    set(301, 1);
    set(513, 0);
    // Each segment is ramp, set point and soak at 514 + 3k, the layout the SetProgram test reads
    // at 517 to 519 for segment 1. The -1 at 523 is the end mark after the third segment.
    const int segments[][3] = {{100, 30, 1}, {100, 40, 1}, {100, 50, 10}};
    for (int k = 0; k < 3; ++k)
        for (int field = 0; field < 3; ++field)
            set(static_cast<std::uint16_t>(514 + 3 * k + field), segments[k][field]);
    set(523, -1);
    set(767, 1);
    set(767, 0);
    // After regulation is switched off and on through 767, five minutes of model time pass the two
    // short segments and land in the third.
    model->advance(std::chrono::minutes(5));
    model->setInputBreak(true);

    std::vector<int> flags;
    // The outputs start at values the call must overwrite, so stale values cannot pass the checks.
    KD48P::FINISHEDPRG finished = KD48P::FINISHED_PROGRAM_2;
    KD48P::ECODE error = KD48P::ECODE_NONE;
    int number = -1;
    ASSERT_TRUE(regulator.getStatus(flags, finished, number, error));
    EXPECT_EQ(number, 3) << "in the third segment";
    EXPECT_EQ(finished, KD48P::FINISHED_NONE);
    EXPECT_EQ(error, KD48P::ECODE_INPUT_BREAK);
    EXPECT_NE(flags[1], 0) << "a program runs";

    model->setInputBreak(false);
    // Twenty more minutes end the third segment's soak, so the finished field names program 1 and
    // the segment number drops to 0.
    model->advance(std::chrono::minutes(20));
    ASSERT_TRUE(regulator.getStatus(flags, finished, number, error));
    EXPECT_EQ(number, 0) << "no program runs";
    EXPECT_EQ(finished, KD48P::FINISHED_PROGRAM_1);
    EXPECT_EQ(error, KD48P::ECODE_NONE);
    EXPECT_EQ(flags[1], 0);
}

TEST_F(RegulatorOnPty, OnOffWritesOnlyWhatChangesAndVerifies)
{
    // requests() counts every request the server received, so differences show how many exchanges
    // a call made.
    const auto before = requests();
    EXPECT_TRUE(regulator.OnOff(true, true));
    EXPECT_EQ(requests() - before, 1u) << "already regulating: one read, no write";

    EXPECT_TRUE(regulator.OnOff(false, true));
    EXPECT_EQ(reg(767), 1);
    // Switching off costs three more requests: the read, the write, and the read-back that
    // verifies it.
    EXPECT_EQ(requests() - before, 4u);
    EXPECT_TRUE(regulator.OnOff(true, false));
    EXPECT_EQ(reg(767), 0);

    // The next two function-3 reads of 767 get exception code 4. OnOff fails, and 767 keeps 0.
    server->failNext(3, 767, Fault::Exception, 4, 2);
    EXPECT_FALSE(regulator.OnOff(false, true));
    EXPECT_EQ(reg(767), 0);
}

TEST_F(RegulatorOnPty, ProgramSegmentsWithTheirEndMark)
{
    EXPECT_TRUE(regulator.SetProgram(0, 0, 10, 50, 400, 30, false));
    EXPECT_TRUE(regulator.SetProgram(0, 1, 99, 20, 100, 60, true));
    EXPECT_EQ(reg(513), 10); // the pre-time only with segment 0
    // The end mark follows segment 1 because last was true; as a signed word it reads -1.
    EXPECT_EQ(static_cast<std::uint16_t>(reg(520)), 0xFFFF);
    EXPECT_EQ(reg(517), 20);
    EXPECT_EQ(reg(518), 100);
    EXPECT_EQ(reg(519), 60);

    int pre = 0, ramp = 0, sp = 0, soak = 0;
    bool last = false;
    ASSERT_TRUE(regulator.GetProgram(0, 1, pre, ramp, sp, soak, last));
    EXPECT_EQ(pre, 10);
    EXPECT_EQ(ramp, 20);
    EXPECT_EQ(sp, 100);
    EXPECT_EQ(soak, 60);
    EXPECT_TRUE(last);
    ASSERT_TRUE(regulator.GetProgram(0, 0, pre, ramp, sp, soak, last));
    EXPECT_FALSE(last);
    ASSERT_TRUE(regulator.GetProgram(1, 3, pre, ramp, sp, soak, last));
    EXPECT_TRUE(last) << "the fourth segment is always the last";

    // A segment written without the mark leaves an earlier one in place.
    EXPECT_TRUE(regulator.SetProgram(0, 1, 0, 25, 100, 60, false));
    // A false last writes no mark and removes none.
    EXPECT_EQ(static_cast<std::uint16_t>(reg(520)), 0xFFFF);
}

TEST_F(RegulatorOnPty, ProgramSetPointOutsideItsRangeReadsTheLimitsOnly)
{
    set(283, 100);
    set(284, 500);
    // The limits at 283 and 284 are 100 and 500, so 501 and 99 fall outside them.
    const auto before = requests();
    EXPECT_FALSE(regulator.SetProgram(1, 2, 0, 10, 501, 5, false));
    EXPECT_FALSE(regulator.SetProgram(1, 2, 0, 10, 99, 5, false));
    // Each rejected call reads the two limits and writes nothing: two calls make four requests.
    EXPECT_EQ(requests() - before, 4u);
    // Program 1, segment 2 keeps its set point at 514 + 16 + 3 × 2 + 1 = 537.
    EXPECT_EQ(reg(537), 0);
    EXPECT_TRUE(regulator.SetProgram(1, 2, 0, 10, 500, 5, false));
    EXPECT_EQ(reg(537), 500);
}

TEST_F(RegulatorOnPty, ProgramReadBackMismatchFails)
{
    // A register that refuses the write keeps its value: the read-back tells.
    server->failNext(6, 518, Fault::Exception, 3);
    // Exception 3 on the write of 518 is reported as "Illegal data value".
    testing::internal::CaptureStderr();
    EXPECT_FALSE(regulator.SetProgram(0, 1, 0, 10, 400, 5, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR(Modbus::communicate): Illegal data value!\n");
    // 517 took its value before the refused write at 518, so the writes run in register order.
    EXPECT_EQ(reg(517), 10);
    EXPECT_EQ(reg(519), 0) << "stops at the first mismatch";
}

TEST_F(RegulatorOnPty, SetAndGetOfTheParameterGroups)
{
    EXPECT_TRUE(regulator.SetPID(2.57, 100, 20, -30, 4));
    // Gain 2.57 is stored in tenths as 25, and reads back as 2.5: the fraction below 0.1 is
    // dropped, not rounded.
    EXPECT_EQ(reg(272), 25);
    EXPECT_EQ(reg(275), -30);
    double gain = 0;
    int i = 0, d = 0, m = 0, z = 0;
    ASSERT_TRUE(regulator.GetPID(gain, i, d, m, z));
    EXPECT_DOUBLE_EQ(gain, 2.5);
    EXPECT_EQ(std::vector<int>({i, d, m, z}), std::vector<int>({100, 20, -30, 4}));

    const KD48P::TC type7 = KD48P::TC_N;
    // The arguments give the high limit 800 before the low limit -100, yet registers 281 and 282
    // hold low then high.
    EXPECT_TRUE(regulator.SetInputConfig(&type7, nullptr, true, 0, -5, 800, -100));
    EXPECT_EQ(reg(279), 25);
    EXPECT_EQ(std::vector<int>({reg(280), reg(281), reg(282)}), std::vector<int>({-5, -100, 800}));
    bool thermocouple = false, second = false, flag = false;
    KD48P::TC type = KD48P::TC_J;
    int option = 0, shift = 0, low = 0, high = 0;
    ASSERT_TRUE(regulator.GetInputConfig(thermocouple, type, second, flag, option, shift, low, high));
    EXPECT_TRUE(thermocouple);
    EXPECT_EQ(type, 7);
    EXPECT_TRUE(flag);
    EXPECT_EQ(std::vector<int>({shift, low, high}), std::vector<int>({-5, -100, 800}));

    const bool kind = false;
    // A null type pointer leaves the stored type 7 in place, as the expected 7 + 32 shows.
    EXPECT_TRUE(regulator.SetInputConfig(nullptr, &kind, false, 2, 0, 0, 100));
    EXPECT_EQ(reg(279), 7 + 32);
    ASSERT_TRUE(regulator.GetInputConfig(thermocouple, type, second, flag, option, shift, low, high));
    EXPECT_FALSE(thermocouple);
    EXPECT_FALSE(second);
    EXPECT_FALSE(flag);
    EXPECT_EQ(option, 2);

    // As with the input limits, high 500 comes before low -100 in the arguments, but 292 and 293
    // store them low first.
    EXPECT_TRUE(regulator.SetAnalogOutConfig(true, 2, 500, -100));
    EXPECT_EQ(std::vector<int>({reg(291), reg(292), reg(293)}), std::vector<int>({208, -100, 500}));
    int mode = 0;
    ASSERT_TRUE(regulator.GetAnalogOutConfig(flag, mode, low, high));
    EXPECT_TRUE(flag);
    EXPECT_EQ(std::vector<int>({mode, low, high}), std::vector<int>({2, -100, 500}));

    // The limits 90 and 10 are stored low first, at 289 and 290.
    EXPECT_TRUE(regulator.SetRegulatorConfig(true, true, 200, 7, 90, 10));
    EXPECT_EQ(std::vector<int>({reg(285), reg(286), reg(287), reg(288), reg(289), reg(290)}),
              std::vector<int>({5, 0, 200, 7, 10, 90}));
    bool flag1 = false, flag2 = false;
    int yt = 0, yd = 0;
    ASSERT_TRUE(regulator.GetRegulatorConfig(flag1, flag2, yt, yd, low, high));
    EXPECT_TRUE(flag1);
    EXPECT_TRUE(flag2);
    EXPECT_EQ(std::vector<int>({yt, yd, low, high}), std::vector<int>({200, 7, 10, 90}));

    EXPECT_TRUE(regulator.SetInputRangeConfig(900, -50));
    ASSERT_TRUE(regulator.GetInputRangeConfig(low, high));
    EXPECT_EQ(std::vector<int>({low, high}), std::vector<int>({-50, 900}));

    int program = -1;
    ASSERT_TRUE(regulator.GetActualProgramNumber(program));
    // No program runs on a fresh model, so the number is 0.
    EXPECT_EQ(program, 0);
}

TEST_F(RegulatorOnPty, ResetsStopAtTheFirstFailedWrite)
{
    server->failNext(6, 261, Fault::Exception, 2);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(regulator.ResetAlarmProperties());
    // The captured text is thrown away; capturing only keeps the expected error out of the test
    // output.
    testing::internal::GetCapturedStderr();
    // 259 and 260 were written, the refused 261 keeps 600, and 262 and later were never reached.
    EXPECT_EQ(std::vector<int>({reg(259), reg(260), reg(261), reg(262)}), std::vector<int>({0, 0, 600, 2}));
    EXPECT_TRUE(regulator.ResetAlarmProperties());
    for (std::uint16_t a = 259; a <= 266; ++a)
        EXPECT_EQ(reg(a), 0) << a;
    EXPECT_TRUE(regulator.ResetAlarmConfig());
    for (std::uint16_t a = 294; a <= 298; ++a)
        EXPECT_EQ(reg(a), 0) << a;
}

TEST_F(RegulatorOnPty, OutOfRangeArgumentsTouchNoRegister)
{
    const KD48P::TC tc = KD48P::TC_K;
    // 12 lies beyond the thermocouple types the driver accepts.
    const KD48P::TC beyond = static_cast<KD48P::TC>(12);
    const bool kind = true;
    int a = 0, b = 0, c = 0, d = 0;
    bool last = false;
    // Each case breaks one argument check, which the driver must catch before it sends anything.
    const std::pair<const char*, std::function<bool()>> cases[] = {
        {"program 2", [&] { return regulator.SetProgram(2, 0, 0, 0, 100, 0, false); }},
        {"segment 4", [&] { return regulator.SetProgram(0, 4, 0, 0, 100, 0, false); }},
        {"pre-time 6000", [&] { return regulator.SetProgram(0, 0, 6000, 0, 100, 0, false); }},
        {"ramp -2000", [&] { return regulator.SetProgram(0, 0, 0, -2000, 100, 0, false); }},
        {"ramp 4000", [&] { return regulator.SetProgram(0, 0, 0, 4000, 100, 0, false); }},
        {"soak -1", [&] { return regulator.SetProgram(0, 0, 0, 0, 100, -1, false); }},
        {"get segment -1", [&] { return regulator.GetProgram(0, -1, a, b, c, d, last); }},
        {"get program 2", [&] { return regulator.GetProgram(2, 0, a, b, c, d, last); }},
        {"gain 100.1", [&] { return regulator.SetPID(100.1, 0, 0, 0, 0); }},
        {"gain -0.1", [&] { return regulator.SetPID(-0.1, 0, 0, 0, 0); }},
        {"Int 1001", [&] { return regulator.SetPID(1, 1001, 0, 0, 0); }},
        {"mrEs -1001", [&] { return regulator.SetPID(1, 0, 0, -1001, 0); }},
        {"dzon -1", [&] { return regulator.SetPID(1, 0, 0, 0, -1); }},
        {"type and kind", [&] { return regulator.SetInputConfig(&tc, &kind, false, 0, 0, 0, 0); }},
        {"type 12", [&] { return regulator.SetInputConfig(&beyond, nullptr, false, 0, 0, 0, 0); }},
        {"option 4", [&] { return regulator.SetInputConfig(nullptr, &kind, false, 4, 0, 0, 0); }},
        {"shift 1001", [&] { return regulator.SetInputConfig(&tc, nullptr, false, 0, 1001, 0, 0); }},
        {"input limit 4001", [&] { return regulator.SetInputConfig(&tc, nullptr, false, 0, 0, 4001, 0); }},
        {"range -2000", [&] { return regulator.SetInputRangeConfig(-2000, 0); }},
        {"Yt 256", [&] { return regulator.SetRegulatorConfig(false, false, 256, 0, 0, 0); }},
        {"Yd' 101", [&] { return regulator.SetRegulatorConfig(false, false, 0, 101, 0, 0); }},
        {"output limit -1", [&] { return regulator.SetRegulatorConfig(false, false, 0, 0, -1, 0); }},
        {"mode 0", [&] { return regulator.SetAnalogOutConfig(false, 0, 0, 0); }},
        {"mode 4", [&] { return regulator.SetAnalogOutConfig(false, 4, 0, 0); }},
        {"analog limit 4000", [&] { return regulator.SetAnalogOutConfig(false, 1, 0, 4000); }},
    };
    const auto before = requests();
    for (const auto& [name, call] : cases) {
        EXPECT_FALSE(call()) << name;
        // Comparing with the same starting count after every case proves that none of the cases
        // sent a request.
        EXPECT_EQ(requests(), before) << name;
    }
}

TEST_F(RegulatorOnPty, ParameterLinesInEachFormat)
{
    set(279, 0x16);
    set(268, -50);
    struct Case {
        std::uint16_t address;
        KD48P::FORMAT format;
        std::string line;
    };
    // 0x16 is 22, shown as 00010110, 16 or 22. Binary shows only the low eight bits, so -50
    // (0xFFCE) prints as 11001110, while hexadecimal prints all four digits. Format 3 prints no
    // value and no newline.
    const Case cases[] = {
        {279, KD48P::FORMAT_BINARY, "inp: OK 00010110\n"},  {279, KD48P::FORMAT_HEXADECIMAL, "inp: OK 16\n"},
        {279, KD48P::FORMAT_DECIMAL, "inp: OK 22\n"},       {268, KD48P::FORMAT_DECIMAL, "inp: OK -50\n"},
        {268, KD48P::FORMAT_HEXADECIMAL, "inp: OK ffce\n"}, {268, KD48P::FORMAT_BINARY, "inp: OK 11001110\n"},
        {268, static_cast<KD48P::FORMAT>(3), "inp: OK "},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        EXPECT_TRUE(regulator.getwrite(out, "inp", c.address, c.format));
        EXPECT_EQ(out.str(), c.line);
    }
    // Four failed reads of five are still a value.
    server->failNext(3, 279, Fault::Silence, 0, 4);
    std::ostringstream out;
    // The first four reads time out in silence, and the fifth is answered.
    EXPECT_TRUE(regulator.getwrite(out, "inp", 279, KD48P::FORMAT_BINARY));
    EXPECT_EQ(out.str(), "inp: OK 00010110\n");
}

TEST_F(RegulatorOnPty, ConfigurationDumpHasSeventyOneLines)
{
    set(513 + 16 + 12, 45);
    // 513 + 16 + 12 is the soak of program 1's fourth segment, which is the last of the 71 lines.
    std::ostringstream out;
    EXPECT_TRUE(regulator.readConfig(out));
    std::istringstream lines(out.str());
    std::vector<std::string> all;
    for (std::string l; std::getline(lines, l);)
        all.push_back(l);
    ASSERT_EQ(all.size(), 71u);
    EXPECT_EQ(all[0], "Type/version: OK 6915");
    EXPECT_EQ(all[22], "inp: OK 00000010");
    EXPECT_EQ(all[44], "dPrG: OK 00000000");
    EXPECT_EQ(all[45], "PreTime: OK 0");
    EXPECT_EQ(all[70], "4soak: OK 45");
}

TEST_F(RegulatorOnPty, SilentRegulatorGivesSeventyOneTroubleEntriesOnOneLine)
{
    // Shortens the timeout for the 71 reads, all of which go unanswered.
    line.setTimeout(0.001);
    server->setFault(Fault::Silence);
    std::ostringstream out;
    EXPECT_TRUE(regulator.readConfig(out));
    std::string expected = "Type/version: Trouble ";
    std::string names = out.str();
    // Failed entries end in a space with no newline, so all 71 run together on one line.
    EXPECT_EQ(names.find('\n'), std::string::npos);
    std::size_t count = 0;
    for (std::size_t at = names.find("Trouble "); at != std::string::npos; at = names.find("Trouble ", at + 1))
        ++count;
    EXPECT_EQ(count, 71u);
    EXPECT_EQ(names.rfind(expected, 0), 0u);
    // The last 15 characters are exactly the final entry, "4soak: Trouble ".
    EXPECT_EQ(names.substr(names.size() - 15), "4soak: Trouble ");
}

TEST_F(RegulatorOnPty, LineFaultsOnOneRegisterReachTheCaller)
{
    double pv = 0, sp = 0, y = 0;
    // One corrupted reply to the read of 256: the master warns, resends, and the retry returns the
    // set point 25.
    server->failNext(4, 256, Fault::BadCrc);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(regulator.getRegVals(pv, sp, y));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING (Modbus::communicate)!: CRC error detected on the replied array\nSending messages again\n");
    EXPECT_EQ(sp, 25);

    // A WrongAddress fault on 257 makes getRegVals fail outright.
    server->failNext(4, 257, Fault::WrongAddress);
    EXPECT_FALSE(regulator.getRegVals(pv, sp, y));

    // Exception 2 on input register 128 is reported as an illegal data address.
    server->failNext(4, 128, Fault::Exception, 2);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(regulator.getRegVals(pv, sp, y));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR(Modbus::communicate): Illegal data address!\n");
}

TEST_F(RegulatorOnPty, SetPointWithinItsRangeIsWrittenAndReadBack)
{
    EXPECT_TRUE(regulator.SetSetPoint(400));
    EXPECT_EQ(reg(256), 400);
    const auto before = requests();
    EXPECT_FALSE(regulator.SetSetPoint(1001));
    // The rejected 1001 costs two requests and no write, so 256 keeps 400.
    EXPECT_EQ(requests() - before, 2u);
    EXPECT_EQ(reg(256), 400);
}

} // namespace
