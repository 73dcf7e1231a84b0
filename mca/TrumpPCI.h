#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

// Gate setting of the analyser card.
enum GATE_MODE { GATE_OFF = 0, GATE_COINCIDENT = 1, GATE_ANTICOINCIDENT = 2, GATE_UNKNOWN = 3 };

// The TrumpPCI multichannel analyser card: found on the PCI bus, driven by programmed
// I/O through two FIFOs in its 64-port register block, commanded in its text language.
// One thread at a time.
class TrumpPCI {
public:
    static constexpr std::uint32_t PCI_ID = 0x82B710E8; // device id 0x82B7, vendor 0x10E8
    static constexpr std::uint32_t PORT_COUNT = 64;
    static constexpr std::uint32_t FIFO = 0x20;
    static constexpr std::uint32_t INTERRUPT_CONTROL = 0x38;
    static constexpr std::uint32_t MASTER_CONTROL = 0x3C;
    static constexpr std::uint32_t OUTGOING_FULL = 0x00000001;
    static constexpr std::uint32_t INCOMING_EMPTY = 0x00000020;
    static constexpr std::uint32_t INTERRUPT_SETUP = 0x003F0000;
    static constexpr std::uint32_t RESET_INCOMING = 0x04000000;
    static constexpr std::uint32_t RESET_BOTH = 0x06000000;
    static constexpr std::size_t OUTGOING_WORDS = 32;
    static constexpr std::size_t HEADER_WORDS = 128;
    static constexpr std::size_t REPLY_WORDS = 4224;
    static constexpr int PASS_LIMIT = 30;

    // Card error codes besides the mapped status digits.
    static constexpr unsigned int CODE_OK = 0;
    static constexpr unsigned int CODE_CHECKSUM = 13;
    static constexpr unsigned int CODE_MALFORMED = 20;
    static constexpr unsigned int CODE_OTHER_STATUS = 21;
    static constexpr unsigned int CODE_NO_REPLY = 22;

    // serialNumber -1 takes the first card; timeoutMs is the wait for a reply's first word.
    TrumpPCI(int serialNumber, double timeoutMs);
    ~TrumpPCI();
    TrumpPCI(const TrumpPCI&) = delete;
    TrumpPCI& operator=(const TrumpPCI&) = delete;

    bool isConnected() const { return connected; }
    unsigned int getPortBase() const { return portBase; }
    long long getPollCount() const { return pollCount; }
    unsigned int getDataMaskValue() const { return dataMask; }
    unsigned int getFlagMaskValue() const { return flagMask; }

    // Discovery and FIFO access.
    static void looking_for_cards(std::vector<unsigned int>* bases);
    bool card_openclose(bool open);
    void card_set_operation();
    void card_reset_operation();
    void card_reset_incoming_fifo();
    // False, sending nothing, for a command longer than the outgoing buffer, and when the
    // outgoing FIFO stays full.
    bool card_write_fifo(const unsigned char* data, int length);
    int card_read_fifo(long start);
    const unsigned int* card_communicate(const unsigned char* command, int& length);
    static long long pollCountFor(double timeoutMs);

    // Command language. capacity is the number of values destination holds.
    unsigned int processing_communication(std::string command, std::basic_stringstream<char>* stream,
                                          unsigned int* destination, std::size_t capacity = 0);
    // Decodes the first words of reply (at most REPLY_WORDS are read).
    static unsigned int process_answer(const unsigned int* reply, std::size_t words,
                                       std::basic_stringstream<char>* stream, unsigned int* destination,
                                       std::size_t capacity);
    static unsigned int raw2ecode(const std::string& digits);
    static std::uint32_t checksum(const std::string& text);
    // Whether n received words make a complete reply (a spectrum only at its exact sizes).
    static bool complete(std::size_t words, bool spectrum);

    // Card operations.
    bool SetDevice();
    bool getDataMask(unsigned int* data, unsigned int* flag);
    bool getDataRange(int* first, int* length);
    bool setDataRange(int first, int length);
    bool setData(unsigned int value);
    int lastDataChannel();
    bool setGate(GATE_MODE gate);
    GATE_MODE getGate();
    unsigned short getDiscriminator(bool lower);
    bool setDiscriminator(int level, bool lower);
    double getDTimeDelay();
    bool setDTimeDelay(double us);
    bool getGainConv(int* gain, int* other);
    bool setGainConv(int channels);
    bool setOffset(unsigned short offset);
    int getOffset();
    bool getOffset(int* a, int* b, int* c, int* d);
    int incrOffset();
    bool getStatus();
    bool getStatus(double* t1, double* t2, unsigned short* u, std::string& w);
    bool StopStart(bool stop);
    bool clearTimeData();
    bool clearPresets();
    bool clearAll();
    bool clearTime();
    bool getOFPreset();
    bool setOFPreset(bool enable);
    bool getROI(int* first, int* last, bool first_roi);
    bool setROI(int first, int last);
    bool clearROI();
    int getMax(bool preset, bool channel);
    bool setIntegralMax(unsigned int value, bool peak);
    int getIntegral(bool preset, int a, int b);
    double getUncMDA(bool preset, bool uncertainty);
    bool setUncMDA(double value, bool uncertainty);
    bool getUncMDARange(int* first, int* last, bool uncertainty);
    bool setUncMDARange(int first, int last, bool uncertainty);
    bool getMDACoeffs(double* a, double* b, double* c);
    bool setMDACoeffs(double a, double b, double c);
    double getTime(bool remaining, bool trueTime, bool running);
    bool setTime(double seconds, bool trueTime, bool running);
    bool getDataSet(int first, int count, unsigned int* data, bool* flags);
    bool About(bool* isTrump, std::string* mode, std::string* radix, int* serial, std::string* version);

private:
    bool command(const std::string& text);
    bool query(const std::string& text, std::basic_stringstream<char>& stream);
    bool waitForFirstWord();
    std::size_t drain(std::size_t start);
    void release();
    void reportPermission(bool open) const;

    unsigned int* outgoing;
    unsigned int* reply;
    unsigned int portBase = 0;
    unsigned int dataMask = 0;
    unsigned int flagMask = 0;
    long long pollCount = 0;
    bool connected = false;
};
