#pragma once

#include "camac/Camac.h"
#include "camac/Serial.h"

#include <array>
#include <string>

// A Harwell serial crate controller: each CAMAC command is one 16-byte frame on a
// serial line; the controller echoes it with the reply written into it.
class SerialCamac : public Camac {
public:
    // Device-test modes of the controller's status register.
    enum TEST_mode : int { TEST_MODE_0 = 0, TEST_MODE_1 = 1, TEST_MODE_2 = 2, TEST_MODE_3 = 3 };

    using Frame = std::array<unsigned char, 16>;
    static const Frame WRITE_STRING;
    static const Frame READ_STRING;
    static const Frame SPACE_STRING;

    // port: device name under /dev; timeout: longest wait for one reply, in seconds.
    SerialCamac(const std::string& port, unsigned char crate, const std::string& name, double timeout, int baudrate,
                int databits, char parity, int stopbits);
    ~SerialCamac() override;

    bool Reset() override;
    bool ResetComm(const std::string& port, double timeout, int baudrate, int databits, char parity, int stopbits);
    unsigned int getdata(unsigned char A, unsigned char F, unsigned char N, unsigned char* status,
                         bool control) override;
    unsigned char setdata(unsigned char A, unsigned char F, unsigned char N, unsigned int data) override;
    bool SetResetInhibit(bool release) override;
    bool GetInhibit(bool which) override;
    bool SetResetDeviceTest(TEST_mode mode, bool set);
    bool CheckDeviceTest(TEST_mode mode);
    unsigned int CheckPDataFlags();
    bool GetPData(unsigned int& data, bool requireQ);

    // One exchange: sends frame, finds the reply of length L (2 to 100) and copies it
    // into reply. Returns L, or negative on failure.
    int communicate(const unsigned char* frame, unsigned char* reply, int L, int gapLimit, bool writeFrame);
    static unsigned char transforms2u(unsigned char raw);

    static Frame writeFrame(unsigned char crate, unsigned char A, unsigned char F, unsigned char N, unsigned int data);
    static Frame readFrame(unsigned char crate, unsigned char A, unsigned char F, unsigned char N);

    // The line (null until created), the receive attempts one command may use, and
    // those the last command used.
    Serial* getLine() const { return line; }
    int getTrialLimit() const { return trialLimit; }
    int getTrialsUsed() const { return trialsUsed; }

    // Whether the line opened and the controller answered the reset of the constructor.
    bool isReady() const { return ready; }

private:
    static constexpr int INITIAL_TRIAL_LIMIT = 1500000;
    static constexpr double LINE_TIMEOUT = 0.001;
    static constexpr int GAP_LIMIT = 20;

    // The command path below runs under commandMutex, held by the public operation.
    unsigned char writeCommand(unsigned char A, unsigned char F, unsigned char N, unsigned int data);
    unsigned int readCommand(unsigned char A, unsigned char F, unsigned char N, unsigned char* status, bool control);
    int exchange(const unsigned char* frame, unsigned char* reply, int L, int gapLimit, bool writeFrame);
    bool reset();
    bool openLine(const std::string& port, int baudrate, int databits, char parity, int stopbits);
    void useTimeout(double timeout);
    bool writeControl(unsigned int data);
    bool readStatusRegister(unsigned int& word);

    Serial* line = nullptr;
    int trialLimit = INITIAL_TRIAL_LIMIT;
    int trialsUsed = 0;

    bool ready = false;
};
