#pragma once

#include "camac/Serial.h"
#include "thermo/Thermometer.h"

#include <memory>
#include <string>

// The two-channel thermometer with a data logger on a serial line. Commands are two
// letters and parameters ending with CR; a setting is acknowledged with "&" CR, a
// query answered with a text. While the logger may be printing a listing of its own,
// the operations that need a quiet line refuse.
class OHM : public Thermometer {
public:
    // The class's own texts, returned instead of a reply.
    static constexpr const char* NO_REPLY = "Error";
    static constexpr const char* PRINTING = "WARNING: stop print before asking information!";

    OHM(const std::string& port, double timeout);
    ~OHM();

    bool ResetCommunication(const std::string& port, double timeout);
    bool isPrinting() const { return printing; }
    // Whether the last ResetCommunication reached the instrument.
    bool isConnected() const { return connected; }

    // The exchange under every operation: the last frame byte becomes CR; count is the
    // reply's capacity in and the number of bytes received out.
    bool communicate(unsigned char* frame, int length, unsigned char* reply, int& count, bool receiveOnly);
    bool setvalue(const char* command, int length, const char* parameters);
    int getvalue(const char* command, int length, int capacity, unsigned char* reply);
    std::string getabout(char letter1, char letter2, int prefix);
    // A listing that may run over several blocks, with CRs as line feeds.
    std::string getbulky(char letter1, char letter2);
    static std::string tostr(const unsigned char* bytes, int count);

    bool LockULKeyboard(bool lock);
    bool SleepModeLogOnOff(bool on);
    bool RelativeTemp(bool on);
    bool AutoPowerOff(bool on);
    bool DataLog(bool on);
    bool ResetLog();
    bool SetTimeInterval(int seconds);
    bool SetUserCode(const std::string& text);
    bool SetModes(bool sleepLog, bool autoPowerOff, bool relative);

    double GetBatteryLevel();
    int GetFreeLogPages();
    int GetTimeInterval();
    std::string GetTemperatureUnit(bool variant);
    void About(std::string& s0, std::string& s1, std::string& s2, std::string& s3, std::string& s4, std::string& s5,
               std::string& s6, std::string& s7, std::string& s8, double& battery);
    bool GetTemperature(bool& valid0, bool& valid1, double& value0, double& value1);

    // Both channels, NO_VALUE for a channel without a valid value or after a failed query.
    void getTempHW(double* values) override;
    // Whether the last getTempHW had a reading from the instrument: an open sensor is
    // answered without a value, a silent logger not at all.
    bool answered() const { return answeredLast; }

    // Reply parsing, pure.
    static bool isAcknowledgement(const unsigned char* reply, int count);
    // The text of a getabout reply: from prefix on, without the final character.
    static std::string strip(const unsigned char* reply, int count, int prefix);
    // A fixed-width decimal field; false when it is not one.
    static bool parseNumber(const std::string& text, std::size_t from, std::size_t count, int& value);
    // One channel field of an "S0" reply: 1 value, 0 burned out, -1 unreadable.
    static int parseField(const std::string& field, double& value);
    // An "S0" reply (the class's failure texts included); false when it holds no reading.
    static bool parseTemperatures(const std::string& reply, bool& valid0, bool& valid1, double& value0, double& value1);
    // Interval code of a number of seconds ('0' for one the logger does not have).
    static char intervalCode(int seconds);

private:
    bool acknowledged(const char* command, int length, const char* parameters);
    bool quietSetting(const char* command, int length, const char* parameters);
    // The "&" queries: -1 after a failure text (printed), -2 after any other reply.
    int numberQuery(char letter1, char letter2);

    std::unique_ptr<Serial> line;
    bool printing = false;
    bool connected = false;
    bool answeredLast = false;
};
