/*
 * Drives the MesyCommand client against the simulated McpdModule that the McpdRig fixture sets up,
 * and checks both what reaches the module and what the client makes of the answer. Each
 * parameterised table covers one command per row. Sent rows give the command and data words a call
 * must produce. Refused rows give the stderr text for arguments rejected before sending, and
 * FaultCase rows inject one module fault into a run-number command. Commandbuffernumber is a
 * static counter, so each test reads it before a call and compares afterwards; other tests cover
 * read-back, id and address changes, start and stop, and the order in which UpdateSetup programs
 * the module.
 */
#include "tests/mesy/McpdRig.h"
#include "tests/mesy/UdpPeer.h"

#include <functional>

namespace {

using Mesy::MesyCommand;
using sim::McpdModule;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using Words = std::vector<unsigned short>;

// Adds nothing to McpdRig; it only gives the plain TEST_F cases their own suite name.
class MesyCommandTest : public McpdRig {};

// One row: a label for failure messages, the call to make, and the command number and data words
// the module must log for it.
struct Sent {
    const char* what;
    std::function<bool(MesyCommand&)> operation;
    unsigned short cmd;
    Words data;
};

class MesyCommandSends : public McpdRig, public ::testing::WithParamInterface<Sent> {};

// Exactly one command must reach the module, carrying the counter value read before the call, and
// the counter must then be one higher, compared as unsigned short so a wrap to 0 still passes.
// Stdout is captured because some calls print while they run.
TEST_P(MesyCommandSends, TheCommandsWordsAndTakesTheAnswer)
{
    const auto& c = GetParam();
    const unsigned short number = MesyCommand::Commandbuffernumber;
    CaptureStdout();
    EXPECT_TRUE(c.operation(*command)) << c.what;
    GetCapturedStdout();
    const auto received = module->received();
    ASSERT_EQ(received.size(), 1u) << c.what;
    EXPECT_EQ(received[0].cmd, c.cmd) << c.what;
    EXPECT_EQ(received[0].data, c.data) << c.what;
    EXPECT_EQ(received[0].number, number);
    EXPECT_EQ(MesyCommand::Commandbuffernumber, static_cast<unsigned short>(number + 1));
    // Zero means the module accepted every datagram it got, so a badly framed buffer fails here
    // even if the words match.
    EXPECT_EQ(module->rejected(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, MesyCommandSends,
    ::testing::Values(
        Sent{"reset", [](MesyCommand& c) { return c.MCPDDAQReset(); }, 0, {}},
        Sent{"continue", [](MesyCommand& c) { return c.MCPDDAQContinue(); }, 3, {}},
        Sent{"timing slave", [](MesyCommand& c) { return c.MCPDGenSetTiming(false, 0, false); }, 6, {0, 1}},
        Sent{"timing master", [](MesyCommand& c) { return c.MCPDGenSetTiming(true, 0, false); }, 6, {1, 0}},
        Sent{"clock",
             [](MesyCommand& c) {
                 // The clock goes out as three words, lowest first; the argument is passed by
                 // reference and must come back unchanged.
                 unsigned long time = 0x123456789ABC;
                 return c.MCPDGenSetClock(time) && time == 0x123456789ABC;
             },
             7,
             {0x9ABC, 0x5678, 0x1234}},
        Sent{"run number",
             [](MesyCommand& c) {
                 // The run number is passed by reference as well and must be left at 42.
                 unsigned short run = 42;
                 return c.MCPDGenSetRunNo(run) && run == 42;
             },
             8,
             {42}},
        Sent{"analog cell without compare value",
             [](MesyCommand& c) {
                 // The words are cell, source and compare value; with a trigger other than the
                 // compare register the 100 is sent as 0, while the next row keeps its 22.
                 return c.MCPDCATEventSetup(Mesy::INPUT_ANALOG_0, Mesy::TRIGGER_REAR_DIGITAL_0, 100, 0);
             },
             9,
             {6, 5, 0}},
        Sent{"digital cell with compare value",
             [](MesyCommand& c) { return c.MCPDCATEventSetup(Mesy::INPUT_MONITOR_2, Mesy::TRIGGER_COMPARE, 22, 0); },
             9,
             {2, 7, 22}},
        Sent{"longest timer wraps to 0", [](MesyCommand& c) { return c.MCPDCATSetTimer(1, 655.36, 0); }, 10, {1, 0}},
        Sent{"timer below the grid", [](MesyCommand& c) { return c.MCPDCATSetTimer(2, 0.005, 0); }, 10, {2, 0}},
        Sent{"timer", [](MesyCommand& c) { return c.MCPDCATSetTimer(3, 12.345, 0); }, 10, {3, 1234}},
        Sent{"parameter source",
             [](MesyCommand& c) { return c.MCPDCATParameterSetSource(2, Mesy::PARAMETER_MASTER_CLOCK, 0); },
             11,
             {2, 8}},
        Sent{"gain of all tubes", [](MesyCommand& c) { return c.MPSDGain(10, 8, 2, 0); }, 13, {2, 8, 10}},
        Sent{"gain of one tube", [](MesyCommand& c) { return c.MPSDGain(10, 3, 2, 0); }, 13, {2, 3, 10}},
        Sent{"discriminator", [](MesyCommand& c) { return c.MPSDDiscriminator(40, 1, 0); }, 14, {1, 40}},
        Sent{"pulser",
             [](MesyCommand& c) { return c.MPSDPulser(true, 50, MesyCommand::PULSER_MIDDLE, 4, 5, 0); },
             15,
             {5, 4, 2, 50, 1}},
        Sent{"pulser off, any tube",
             [](MesyCommand& c) { return c.MPSDPulser(false, 0, MesyCommand::PULSER_LEFT, 8, 7, 0); },
             15,
             {7, 8, 0, 0, 0}},
        Sent{"mode of all MPSDs", [](MesyCommand& c) { return c.MPSDSetMode(true, 8, 0); }, 16, {8, 0}},
        Sent{"analog outputs",
             [](MesyCommand& c) { return c.MCPDPortAnalogOutSet(0x1234, 0xFFFF, 0); },
             17,
             {0x234, 0xFFF}},
        Sent{"empty serial text", [](MesyCommand& c) { return c.MCPDPortRS232Send("", 0); }, 18, {3, 13, 10, 0}},
        Sent{"serial text, signed characters",
             [](MesyCommand& c) { return c.MCPDPortRS232Send("A\xE9", 0); },
             18,
             {5, 'A', 0xFFE9, 13, 10, 0}},
        Sent{"digital outputs", [](MesyCommand& c) { return c.MCPDPortDigitalOutSet(true, true, 0); }, 21, {3}},
        Sent{"transmission format", [](MesyCommand& c) { return c.MCPDCommSetTX(4, 0); }, 23, {4}},
        Sent{"MPSD register", [](MesyCommand& c) { return c.MPSDWriteRegister(0x55, 3, 1, 0); }, 53, {1, 3, 0x55}},
        Sent{"MPSD transmission format", [](MesyCommand& c) { return c.MPSDSetTX(2, 6, 0); }, 53, {6, 2}},
        Sent{"MCPD registers",
             [](MesyCommand& c) { return c.MCPDGenWriteRegister({7, 8, 9, 10}, 10, 3, 0); },
             31,
             {3, 10, 7, 8, 9}}));

// Tube 8 sets the gain of every tube and tube 5 then overrides one, giving 10 everywhere but 33 at
// index 5. The pulser position reads 1 for PULSER_RIGHT, and the timer keeps 1234 from 12.345 ms.
// Exactly one line of stdout comes from all five calls.
TEST_F(MesyCommandTest, SettingsReachTheModule)
{
    CaptureStdout();
    ASSERT_TRUE(command->MPSDGain(10, 8, 2, 0));
    ASSERT_TRUE(command->MPSDGain(33, 5, 2, 0));
    ASSERT_TRUE(command->MPSDPulser(true, 50, MesyCommand::PULSER_RIGHT, 4, 5, 0));
    ASSERT_TRUE(command->MCPDCATSetTimer(3, 12.345, 0));
    ASSERT_TRUE(command->MPSDSetTX(2, 6, 0));
    EXPECT_EQ(GetCapturedStdout(), "MPSDWriteRegister: remove pars.size()==0\n");
    const auto state = module->state();
    EXPECT_EQ(state.mpsds[2].gains, (std::array<std::uint16_t, 8>{10, 10, 10, 10, 10, 33, 10, 10}));
    EXPECT_TRUE(state.mpsds[5].pulserOn);
    EXPECT_EQ(state.mpsds[5].pulserPosition, 1);
    EXPECT_EQ(state.timers[3], 1234);
    EXPECT_EQ(state.mpsds[6].tx, 2);
}

TEST_F(MesyCommandTest, ReadsValuesBack)
{
    // The digital inputs 0x25 are read back bit by bit, lowest first: 1, 0, 1, 0, 0, 1.
    module->setInputs(0x111, 0x222, 0x25);
    ASSERT_TRUE(command->MCPDPortAnalogOutSet(0x333, 0x444, 0));
    ASSERT_TRUE(command->MCPDPortDigitalOutSet(false, true, 0));
    unsigned long clock = 0x10000;
    ASSERT_TRUE(command->MCPDGenSetClock(clock));
    // analogIn starts with one element so the check also shows that the call replaces the vector's
    // contents rather than appending to it.
    std::vector<unsigned short> analogIn{9}, analogOut;
    std::vector<bool> digitalIn, digitalOut;
    std::vector<unsigned long> counters;
    unsigned long time = 0;
    ASSERT_TRUE(command->MCPDCATGetIOCounters(analogIn, analogOut, digitalIn, digitalOut, time, counters, 0));
    EXPECT_EQ(analogIn, (std::vector<unsigned short>{0x111, 0x222}));
    EXPECT_EQ(analogOut, (std::vector<unsigned short>{0x333, 0x444}));
    EXPECT_EQ(digitalIn, (std::vector<bool>{true, false, true, false, false, true}));
    EXPECT_EQ(digitalOut, (std::vector<bool>{false, true}));
    EXPECT_GE(time, 0x10000ul);
    EXPECT_EQ(counters.size(), 4u);
    // The time of the last command is at least the module time it returned.
    EXPECT_GE(MesyCommand::Lastcommandtime, time);

    unsigned short a = 0, b = 0, c = 0;
    ASSERT_TRUE(command->MCPDCommGetTX(a, b, 0));
    EXPECT_EQ(b, 4);
    ASSERT_TRUE(command->MPSDAbout(a, b, c, 3, 0));
    EXPECT_EQ(a, 0x69);

    ASSERT_TRUE(command->MCPDGenWriteRegister({7, 8, 9}, 10, 3, 0));
    std::vector<unsigned short> values;
    ASSERT_TRUE(command->MCPDGenReadRegister(values, 9, 4, 0));
    // Reading four registers from 9 gives 0 for the unwritten register 9, then the values written
    // to 10, 11 and 12.
    EXPECT_EQ(values, (std::vector<unsigned short>{0, 7, 8, 9}));

    ASSERT_TRUE(command->MPSDWriteRegister(0xBEEF, 2, 4, 0));
    unsigned short value = 0;
    ASSERT_TRUE(command->MPSDReadRegister(value, 2, 4, 0));
    EXPECT_EQ(value, 0xBEEF);
}

TEST_F(MesyCommandTest, GetAboutNamesVersionsAndTheMpsdsPresent)
{
    McpdModule::Options options;
    options.mpsds = {true, false, true, true, false, false, false, true};
    // build rebuilds the module and client with these options; the presence flags must come back
    // in the same order.
    build(options);
    std::string version, fpga;
    std::array<bool, 8> mpsds{};
    ASSERT_TRUE(command->MCPDGenGetAbout(version, fpga, mpsds, 0));
    EXPECT_EQ(version, "9.5");
    EXPECT_EQ(fpga, "2.3");
    EXPECT_EQ(mpsds, options.mpsds);
    // GetAbout sends command 51 and then 36.
    EXPECT_EQ(commandsReceived(), (Words{51, 36}));
}

// One row: a label, the call, and the exact stderr text it must print.
struct Refused {
    const char* what;
    std::function<bool(MesyCommand&)> operation;
    std::string message;
};

class MesyCommandRefuses : public McpdRig, public ::testing::WithParamInterface<Refused> {};

// A refused call must fail, print exactly the expected text and leave the module's log empty.
TEST_P(MesyCommandRefuses, BadArgumentsBeforeSendingAnything)
{
    CaptureStderr();
    EXPECT_FALSE(GetParam().operation(*command)) << GetParam().what;
    EXPECT_EQ(GetCapturedStderr(), GetParam().message);
    EXPECT_TRUE(module->received().empty());
}

const std::string SEND_HINT = "\tHint: increase the MesyCommand::Sendbuffersize at the class declaration!\n";

INSTANTIATE_TEST_SUITE_P(
    Arguments, MesyCommandRefuses,
    ::testing::Values(
        Refused{"compare register of an analog cell",
                [](MesyCommand& c) { return c.MCPDCATEventSetup(Mesy::INPUT_ANALOG_1, Mesy::TRIGGER_COMPARE, 1, 0); },
                "ERROR(MesyCommand::MCPDCATEventSetup) Using of compare register is not allowed for Analog inputs!\n"},
        Refused{"timer too long", [](MesyCommand& c) { return c.MCPDCATSetTimer(0, 655.37, 0); },
                "ERROR(MesyCommand::MCPDCATSetTimer) The timing interval you provided (655.37) should be in the range "
                "of 0.01..655.36ms !\n"},
        Refused{"negative timer", [](MesyCommand& c) { return c.MCPDCATSetTimer(0, -1, 0); },
                "ERROR(MesyCommand::MCPDCATSetTimer) The timing interval you provided (-1) should be in the range "
                "of 0.01..655.36ms !\n"},
        Refused{"parameter 4",
                [](MesyCommand& c) { return c.MCPDCATParameterSetSource(4, Mesy::PARAMETER_MONITOR_0, 0); },
                "ERROR(MesyCommand::MCPDCATParameterSetSource) The requested parameter value (4) (to appear in the "
                "header of each event frame)\n\t is outside the valid range (0..3)"},
        Refused{"gain of MPSD 8", [](MesyCommand& c) { return c.MPSDGain(1, 0, 8, 0); },
                "ERROR(MesyCommand::MPSDGain): the mpsd_no parameter (8) should be in range 0..7\n"},
        Refused{"gain of tube 9", [](MesyCommand& c) { return c.MPSDGain(1, 9, 0, 0); },
                "ERROR(MesyCommand::MPSDGain): the tube_no parameter (9) should be in range 0..8\n"},
        Refused{"discriminator", [](MesyCommand& c) { return c.MPSDDiscriminator(1, 8, 0); },
                "ERROR(MesyCommand::MPSDDiscriminator): the mpsd_no parameter (8) should be in range 0..7\n"},
        Refused{"pulser MPSD", [](MesyCommand& c) { return c.MPSDPulser(false, 1, MesyCommand::PULSER_LEFT, 0, 8, 0); },
                "ERROR(MesyCommand::MPSDPulser): the mpsd_no parameter (8) should be in range 0..7\n"},
        Refused{"pulser tube", [](MesyCommand& c) { return c.MPSDPulser(true, 1, MesyCommand::PULSER_LEFT, 9, 0, 0); },
                "ERROR(MesyCommand::MPSDPulser): the tube_no parameter (9) should be in range 0..8\n"},
        Refused{"mode", [](MesyCommand& c) { return c.MPSDSetMode(true, 9, 0); },
                "ERROR(MesyCommand::MPSDSetMode): the mpsd_no parameter (9) should be in range 0..8\n"},
        Refused{"about",
                [](MesyCommand& c) {
                    unsigned short a, b, d;
                    return c.MPSDAbout(a, b, d, 8, 0);
                },
                "ERROR(MesyCommand::MPSDAbout): the mpsd_no parameter (8) should be in range 0..7\n"},
        Refused{"MPSD transmission format", [](MesyCommand& c) { return c.MPSDSetTX(1, 8, 0); },
                "ERROR(MesyCommand::MPSDSetTX): the mpsd_no parameter (8) should be in range 0..7\n"},
        Refused{"MPSD register write", [](MesyCommand& c) { return c.MPSDWriteRegister(1, 1, 8, 0); },
                "ERROR(MesyCommand::MPSDWriteRegister): the mpsd_no parameter (8) should be in range 0..7\n"},
        Refused{"MPSD register read",
                [](MesyCommand& c) {
                    unsigned short v;
                    return c.MPSDReadRegister(v, 1, 8, 0);
                },
                "ERROR(MesyCommand::MPSDReadRegister): the mpsd_no parameter (8) should be in range 0..7\n"},
        Refused{"too many registers to read",
                [](MesyCommand& c) {
                    std::vector<unsigned short> v;
                    // Asking for 245 registers needs 501 reply words, one more than the 500-word
                    // reply buffer holds.
                    return c.MCPDGenReadRegister(v, 0, 245, 0);
                },
                "ERROR(MesyCommand::MCPDGenReadRegister): the size of the Replybuffer (500) is less than required by "
                "the parameters to receive (501)!!\n\tHint: increase the MesyCommand::Replybuffersize at the class "
                "declaration!\n"},
        Refused{"fewer values than registers",
                [](MesyCommand& c) {
                    // Fewer values than registers is refused, unlike extra values, which are
                    // dropped as in the Sent table.
                    return c.MCPDGenWriteRegister({1, 2}, 0, 3, 0);
                },
                "ERROR(MesyCommand::MCPDGenWriteRegister): 2 values given for 3 registers!\n"},
        Refused{"490 data words", [](MesyCommand& c) { return c.MCPDPortRS232Send(std::string(486, 'x'), 0); },
                "ERROR: (MesyCommand::send_command) the size of the Sendbuffer (500) is less than required by the "
                "parameters (501)!!\n" +
                    SEND_HINT}));

// 485 characters, one fewer than the refused case, make 489 data words, which is the largest
// buffer that still goes out.
TEST_F(MesyCommandTest, SendsTheLargestBuffer)
{
    EXPECT_TRUE(command->MCPDPortRS232Send(std::string(485, 'x'), 0));
    ASSERT_EQ(module->received().size(), 1u);
    EXPECT_EQ(module->received()[0].data.size(), 489u);
    EXPECT_EQ(module->state().serialSent, std::string(485, 'x'));
}

// advances says whether the command counter moves past the failed command.
struct FaultCase {
    McpdModule::Fault fault;
    bool advances;
    std::string message;
};

class MesyCommandFaults : public McpdRig, public ::testing::WithParamInterface<FaultCase> {};

// The injected fault hits only the next run-number command; that call must fail, leave run at 17
// and print the row's message. The second call must then go through using the number the counter
// was left at. Both calls are logged by the module, even the one whose answer was lost.
TEST_P(MesyCommandFaults, FailTheCommandAndAdvanceTheNumberOnlyOnAMatchingAnswer)
{
    ASSERT_TRUE(module->injectOnce("run-number", GetParam().fault));
    const unsigned short number = MesyCommand::Commandbuffernumber;
    unsigned short run = 17;
    CaptureStderr();
    EXPECT_FALSE(command->MCPDGenSetRunNo(run));
    EXPECT_EQ(GetCapturedStderr(), GetParam().message);
    EXPECT_EQ(run, 17);
    // Adding the bool adds 1 only for FAULT_NOT_INTERPRETED; lost, stale and other-id answers
    // leave the counter alone.
    EXPECT_EQ(MesyCommand::Commandbuffernumber, static_cast<unsigned short>(number + GetParam().advances));
    // The next command goes through with the number it was left at.
    run = 18;
    ASSERT_TRUE(command->MCPDGenSetRunNo(run));
    const auto received = module->received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].number, static_cast<unsigned short>(number + GetParam().advances));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MesyCommandFaults,
    ::testing::Values(FaultCase{McpdModule::FAULT_LOST, false, ""},
                      FaultCase{McpdModule::FAULT_STALE_NUMBER, false, ""},
                      FaultCase{McpdModule::FAULT_OTHER_ID, false, ""},
                      FaultCase{McpdModule::FAULT_NOT_INTERPRETED, true,
                                "ERROR(MesyCommand::send_command): The command no. 8 is transmitted, but the module "
                                "were not able to interpret it\n"}));

TEST_F(MesyCommandTest, AnswersFromAnotherPortAreTakenUnlessTheSenderIsChecked)
{
    // An answer from another port is accepted for set-tx, but the ip-setup call below checks the
    // sender and fails.
    ASSERT_TRUE(module->injectOnce("set-tx", McpdModule::FAULT_OTHER_PORT));
    EXPECT_TRUE(command->MCPDCommSetTX(4, 0));
    ASSERT_TRUE(module->injectOnce("ip-setup", McpdModule::FAULT_OTHER_PORT));
    std::string own = "127.0.0.1", commandIp = "127.0.0.1", dataIp = "127.0.0.1";
    unsigned short port1 = 1000, port2 = 2000;
    CaptureStderr();
    EXPECT_FALSE(command->MCPDCommIPPortSetup(own, commandIp, dataIp, port1, port2, 0));
    EXPECT_EQ(GetCapturedStderr(), "ERROR (UDP::ReceiveMessage): the answer arrived from not the requested address:\n"
                                   "\t127.0.0.1/" +
                                       std::to_string(module->otherPort()) + " instead from 127.0.0.1/" +
                                       std::to_string(module->port()) + "\n");
    // The failed call leaves its by-reference port as it was.
    EXPECT_EQ(port1, 1000);
}

TEST_F(MesyCommandTest, CommandsTheModuleCannotInterpretFail)
{
    std::vector<unsigned short> data{1, 2};
    CaptureStderr();
    // An unknown command number is sent but fails on the module's answer, and the data vector
    // passed in stays as it was.
    EXPECT_FALSE(command->send_command(99, 0, data));
    EXPECT_EQ(GetCapturedStderr(), "ERROR(MesyCommand::send_command): The command no. 99 is transmitted, but the "
                                   "module were not able to interpret it\n");
    EXPECT_EQ(data, (std::vector<unsigned short>{1, 2}));
}

TEST_F(MesyCommandTest, SetIdTakesTheAnswerUnderTheNewIdAndMovesTheAddress)
{
    // After the id change the client expects id 5 at the same address, and commands must then name
    // id 5.
    ASSERT_TRUE(command->MCPDCommSetID(5, 0));
    EXPECT_EQ(MesyCommand::Master_id, 5);
    EXPECT_EQ(client->GetFarIDs(), (std::vector<int>{5}));
    EXPECT_EQ(module->state().id, 5);
    unsigned short run = 3;
    EXPECT_TRUE(command->MCPDGenSetRunNo(run));
    EXPECT_TRUE(command->MCPDCommSetTX(4, 5));
    // Any other command answered by another id fails.
    ASSERT_TRUE(module->injectOnce("set-tx", McpdModule::FAULT_OTHER_ID));
    EXPECT_FALSE(command->MCPDCommSetTX(4, 5));
    ASSERT_TRUE(module->injectOnce("set-id", McpdModule::FAULT_OTHER_ID));
    // An other-id answer to set-id is still accepted and moves the client's far id, here to 6.
    EXPECT_TRUE(command->MCPDCommSetID(6, 5));
    EXPECT_EQ(client->GetFarIDs(), (std::vector<int>{6}));
}

// The id an answer carries is kept even when the answer is refused, so that a caller
// can tell a module of another id from one that does not answer.
TEST_F(MesyCommandTest, TheIdOfTheLastAnswerIsKeptAlsoWhenItIsRefused)
{
    // Outputs for MCPDGenGetAbout, reused by every row.
    std::string version, fpga;
    std::array<bool, 8> present{};
    const struct {
        McpdModule::Fault fault;
        bool taken;
        int id;
    } cases[] = {
        {McpdModule::Fault(0), true, 0},
        {McpdModule::FAULT_OTHER_ID, false, 1},
        {McpdModule::FAULT_STALE_NUMBER, false, 0},
        {McpdModule::FAULT_LOST, false, -1},
    };
    for (const auto& c : cases) {
        // injectOnce is called only for a real fault.
        if (c.fault != 0) {
            ASSERT_TRUE(module->injectOnce("version", c.fault));
        }
        EXPECT_EQ(command->MCPDGenGetAbout(version, fpga, present, 0), c.taken) << c.fault;
        EXPECT_EQ(command->AnsweredId(), c.id) << c.fault;
    }
}

TEST_F(MesyCommandTest, IpPortSetupRewritesItsArgumentsFromTheAnswer)
{
    std::string own = "127.0.0.1", commandIp = "0", dataIp = "127.0.0.1";
    unsigned short port1 = 0, port2 = 4321;
    // commandIp "0" and port1 0 go out as zeros and are rewritten from the answer, so commandIp
    // comes back as 127.0.0.1. The other arguments and the data port 4321 come back as they were
    // sent.
    ASSERT_TRUE(command->MCPDCommIPPortSetup(own, commandIp, dataIp, port1, port2, 0));
    ASSERT_EQ(module->received().size(), 1u);
    EXPECT_EQ(module->received()[0].data, (Words{127, 0, 0, 1, 127, 0, 0, 1, 0, 4321, 0, 1, 0, 0}));
    EXPECT_EQ(own, "127.0.0.1");
    EXPECT_EQ(commandIp, "127.0.0.1");
    EXPECT_EQ(dataIp, "127.0.0.1");
    EXPECT_EQ(port2, 4321);
    EXPECT_EQ(module->state().dataPort, 4321);
    EXPECT_EQ(client->GetFarPort(0), module->port());
    // Own address "0" and data address "00" both go out as four zero words.
    own = "0";
    dataIp = "00";
    ASSERT_TRUE(command->MCPDCommIPPortSetup(own, commandIp, dataIp, port1, port2, 0));
    EXPECT_EQ(module->received()[1].data, (Words{0, 0, 0, 0, 0, 0, 0, 0, 0, 4321, 127, 0, 0, 1}));
}

TEST_F(MesyCommandTest, StartResetsTheStoreAndRunsUntilStopped)
{
    // Each start resets the store once, so two starts give two resets.
    ASSERT_TRUE(command->MCPDDAQStart());
    EXPECT_TRUE(command->isRunning());
    EXPECT_EQ(store->resets, 1);
    EXPECT_TRUE(module->state().running);
    ASSERT_TRUE(command->MCPDDAQContinue());
    EXPECT_TRUE(command->isRunning());
    // A second start does not leave two receive threads behind.
    ASSERT_TRUE(command->MCPDDAQStart());
    EXPECT_EQ(store->resets, 2);
    ASSERT_TRUE(command->MCPDDAQStop());
    EXPECT_FALSE(command->isRunning());
    EXPECT_FALSE(module->state().running);

    // When the start answer is lost, the client does not count itself as running.
    ASSERT_TRUE(module->injectOnce("start", McpdModule::FAULT_LOST));
    EXPECT_FALSE(command->MCPDDAQStart());
    EXPECT_FALSE(command->isRunning());
    // A failed stop leaves the acquisition running.
    ASSERT_TRUE(command->MCPDDAQStart());
    // A stale answer to stop fails it, and isRunning stays true.
    ASSERT_TRUE(module->injectOnce("stop", McpdModule::FAULT_STALE_NUMBER));
    EXPECT_FALSE(command->MCPDDAQStop());
    EXPECT_TRUE(command->isRunning());
}

TEST_F(MesyCommandTest, UpdateSetupProgramsTheModuleInOrder)
{
    Mesy::CellEvents cells;
    // The monitor 1 check every 1.5 ms becomes timer 150 and the analog 0 check every 20 ms
    // becomes 2000. The power-of-two check on monitor 3 sets compare 4 on cell 3.
    ASSERT_TRUE(cells.SetPeriodicalCheck(Mesy::INPUT_MONITOR_1, 1.5));
    ASSERT_TRUE(cells.SetPeriodicalCheck(Mesy::INPUT_ANALOG_0, 20));
    ASSERT_TRUE(cells.SetEachTwoPowerCnts(Mesy::INPUT_MONITOR_3, 4));
    // build takes one row of parameter sources and one CellEvents, both for the lowest id.
    build(McpdModule::Options{},
          {{Mesy::PARAMETER_MONITOR_0, Mesy::PARAMETER_UNUSED, Mesy::PARAMETER_MASTER_CLOCK, Mesy::PARAMETER_UNUSED}},
          {cells});
    ASSERT_TRUE(command->MCPDDAQStart());
    ASSERT_TRUE(command->UpdateSetup());
    EXPECT_FALSE(command->isRunning());
    const auto received = module->received();
    // Command 1 is the start above. UpdateSetup then sends ip-setup 5, stop 2, set-tx 23, timing
    // 6, clock 7 and run number 8, two parameter commands for the two used slots, four timers and
    // eight cells, and finally GetAbout's 51 and 36; it ends with the acquisition stopped.
    EXPECT_EQ(commandsReceived(),
              (Words{1, 5, 2, 23, 6, 7, 8, 11, 11, 10, 10, 10, 10, 9, 9, 9, 9, 9, 9, 9, 9, 51, 36}));
    EXPECT_EQ(received[1].data, (Words{127, 0, 0, 1, 0, 0, 0, 0, static_cast<unsigned short>(client->GetLocalPort()),
                                       static_cast<unsigned short>(data->GetLocalPort()), 127, 0, 0, 1}));
    // Command 6 with {1, 0} makes the module timing master, as in the Sent table.
    EXPECT_EQ(received[4].data, (Words{1, 0}));
    const auto state = module->state();
    EXPECT_EQ(state.dataSink, (std::array<std::uint16_t, 4>{127, 0, 0, 1}));
    EXPECT_EQ(state.dataPort, data->GetLocalPort());
    EXPECT_EQ(state.parameterSources, (std::array<std::uint16_t, 4>{0, 7, 8, 7}));
    EXPECT_EQ(state.timers, (std::array<std::uint16_t, 4>{150, 2000, 0, 0}));
    // Cell 1 takes source 1, cell 3 source 7 with its compare value, and cell 6 source 2, matching
    // timers 0 and 1 above.
    EXPECT_EQ(state.cellSources, (std::array<std::uint16_t, 8>{0, 1, 0, 7, 0, 0, 2, 0}));
    EXPECT_EQ(state.cellCompares[3], 4);
    EXPECT_TRUE(state.master);
    EXPECT_EQ(state.runNumber, 0);
}

TEST_F(MesyCommandTest, UpdateSetupStopsAtTheFirstFailure)
{
    // A lost timer answer ends the set-up after the first timer command, but UpdateSetup still
    // returns true.
    ASSERT_TRUE(module->injectOnce("timer", McpdModule::FAULT_LOST));
    EXPECT_TRUE(command->UpdateSetup());
    EXPECT_EQ(commandsReceived(), (Words{5, 2, 23, 6, 7, 8, 10}));
    module->clearReceived();
    // When ip-setup is not interpreted, nothing else is sent after it.
    ASSERT_TRUE(module->injectOnce("ip-setup", McpdModule::FAULT_NOT_INTERPRETED));
    CaptureStderr();
    EXPECT_TRUE(command->UpdateSetup());
    GetCapturedStderr();
    EXPECT_EQ(commandsReceived(), (Words{5}));
}

TEST_F(MesyCommandTest, UpdateSetupProgramsOnlyTheLowestId)
{
    McpdModule::Options options;
    options.id = 2;
    build(options);
    UdpPeer silent;
    // A second far id, 7, points at a peer that never answers; only the lowest id, 2, is
    // programmed.
    ASSERT_TRUE(client->SetFar("127.0.0.1", silent.port(), 7));
    EXPECT_TRUE(command->UpdateSetup());
    // Module 2 has no row in the one-module set-up: no parameter, no timer, no cell.
    EXPECT_EQ(commandsReceived(), (Words{5, 2, 23, 6, 7, 8, 10, 10, 10, 10, 9, 9, 9, 9, 9, 9, 9, 9, 51, 36}));
    // Index 3 is the timing command, so module 2 is still made master.
    EXPECT_EQ(module->received()[3].data, (Words{1, 0}));
    EXPECT_EQ(module->state().cellSources, (std::array<std::uint16_t, 8>{}));

    client->DeleteFar(2);
    client->DeleteFar(7);
    module->clearReceived();
    // With no far ids left, UpdateSetup sends nothing and still returns true.
    EXPECT_TRUE(command->UpdateSetup());
    EXPECT_TRUE(module->received().empty());
}

} // namespace
