#pragma once

#include "mesy/CommandBuffer.h"
#include "mesy/DataBufferDecoder.h"
#include "mesy/Mesy.h"
#include "mesy/UDPClient.h"
#include "mesy/UDPServerTimeOut.h"
#include "mesy/ViveRER.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace Mesy {

// The command side of the detector electronics: MCPD modules, each serving up to
// eight MPSD preamplifiers of eight tubes. One operation per command; each sends one
// command buffer to one MCPD through the command client and validates the answer.
// Starting the acquisition also starts the receive thread on the data server.
class MesyCommand {
public:
    enum PULSER_POS : unsigned short {
        PULSER_LEFT = 0,
        PULSER_RIGHT = 1,
        PULSER_MIDDLE = 2,
    };

    static constexpr int Sendbuffersize = CommandBuffer::WORDS;
    static constexpr int Replybuffersize = CommandBuffer::WORDS;

    MesyCommand(UDPClient& commandClient, UDPServerTimeOut& dataServer, ViveRER& daq,
                std::vector<unsigned char>& mcpdIds, std::vector<unsigned char>& mpsdIds, unsigned char master);
    // Ends a running acquisition and joins its receive thread before the object goes.
    ~MesyCommand();
    MesyCommand(const MesyCommand&) = delete;
    MesyCommand& operator=(const MesyCommand&) = delete;

    // One command exchange; on success data holds the answer's data words.
    bool send_command(unsigned short cmd, unsigned char id, std::vector<unsigned short>& data, bool anyId = false,
                      bool checkSender = false);

    bool MCPDDAQReset();
    bool MCPDDAQStart();
    bool MCPDDAQStop();
    bool MCPDDAQContinue();
    bool MCPDCommSetID(unsigned char newId, unsigned char id);
    bool MCPDCommIPPortSetup(std::string& own, std::string& command, std::string& data, unsigned short& port1,
                             unsigned short& port2, unsigned char id);
    bool MCPDGenSetTiming(bool master, unsigned char id, bool third);
    bool MCPDGenSetClock(unsigned long& time);
    bool MCPDGenSetRunNo(unsigned short& run);
    bool MCPDCATEventSetup(INPUT_TYP cell, TRIGGER_SRC source, unsigned short compare, unsigned char id);
    bool MCPDCATSetTimer(unsigned short timer, double ms, unsigned char id);
    bool MCPDCATParameterSetSource(unsigned short parameter, PARAMETER_SRC source, unsigned char id);
    bool MCPDCATGetIOCounters(std::vector<unsigned short>& analogIn, std::vector<unsigned short>& analogOut,
                              std::vector<bool>& digitalIn, std::vector<bool>& digitalOut, unsigned long& time,
                              std::vector<unsigned long>& counters, unsigned char id);
    bool MPSDGain(unsigned char gain, unsigned char tube, unsigned char mpsd, unsigned char id);
    bool MPSDDiscriminator(unsigned char level, unsigned char mpsd, unsigned char id);
    bool MPSDPulser(bool on, unsigned char amplitude, PULSER_POS position, unsigned char tube, unsigned char mpsd,
                    unsigned char id);
    bool MPSDSetMode(bool mode, unsigned char mpsd, unsigned char id);
    bool MCPDPortAnalogOutSet(unsigned short a, unsigned short b, unsigned char id);
    bool MCPDPortRS232Send(std::string text, unsigned char id);
    bool MCPDPortDigitalOutSet(bool a, bool b, unsigned char id);
    bool MCPDCommGetTX(unsigned short& a, unsigned short& b, unsigned char id);
    bool MCPDCommSetTX(unsigned short value, unsigned char id);
    bool MPSDAbout(unsigned short& a, unsigned short& b, unsigned short& c, unsigned char mpsd, unsigned char id);
    bool MCPDGenWriteRegister(std::vector<unsigned short> values, unsigned short first, unsigned short count,
                              unsigned char id);
    bool MCPDGenReadRegister(std::vector<unsigned short>& values, unsigned short first, unsigned short count,
                             unsigned char id);
    bool MCPDGenGetAbout(std::string& version, std::string& fpga, std::array<bool, 8>& mpsds, unsigned char id);
    bool MPSDReadRegister(unsigned short& value, unsigned short reg, unsigned char mpsd, unsigned char id);
    bool MPSDWriteRegister(unsigned short value, unsigned short reg, unsigned char mpsd, unsigned char id);
    bool MPSDSetTX(unsigned short value, unsigned char mpsd, unsigned char id);

    // Programs the module with the lowest id of the command client's address book from
    // the acquisition set-up; a failing step ends the sequence.
    bool UpdateSetup();
    // The same for module id; true when every step succeeded.
    bool SetupModule(unsigned char id);

    // The receive thread of a started acquisition: decodes the data buffers of the
    // registered modules into the event store until running is false.
    static void server_loop(MesyCommand& command);

    // The module id in the header of the last command's answer, also of one refused for
    // another buffer number or module id; -1 when that command got no answer.
    int AnsweredId() const { return answeredId; }

    bool isRunning() const { return running.load(); }
    // Counters of the running or last acquisition.
    const DataBufferDecoder& GetDecoder() const { return decoder; }
    // Every decoded buffer also goes to sink (null: none); only while not acquiring.
    void SetEventSink(EventSink* sink) { decoder.setSink(sink); }

    // Shared by all modules and objects of the process.
    static inline unsigned long Lastcommandtime = 0;
    static inline unsigned char Master_id = 0;
    static inline unsigned short Commandbuffernumber = 0;

private:
    // Sends cmd with data and requires an answer of exactly (or, with atLeast, at
    // least) words data words.
    bool exchange(unsigned short cmd, unsigned char id, std::vector<unsigned short>& data, std::size_t words,
                  bool atLeast = false);
    // Sends data and requires it echoed back.
    bool echo(unsigned short cmd, unsigned char id, const std::vector<unsigned short>& data);
    bool mpsdInRange(const char* operation, unsigned mpsd, unsigned last);
    // Clears running and joins the receive thread.
    void stopReceiving();
    // The IPv4 addresses of both address books, in network byte order.
    std::vector<std::uint32_t> registeredAddresses() const;

    std::atomic<bool> running{false};
    ViveRER& DAQ;
    std::vector<unsigned char> mcpdIds;
    std::vector<unsigned char> mpsdIds;
    UDPClient& commandClient;
    UDPServerTimeOut& dataServer;
    unsigned short Sendbuffer[Sendbuffersize] = {};
    unsigned short Replybuffer[Replybuffersize] = {};
    int answeredId = -1;
    DataBufferDecoder decoder;
    // Data buffers are taken only from these senders; fixed while a thread runs.
    std::vector<std::uint32_t> moduleAddresses;
    std::thread receiver;
};

} // namespace Mesy
