#pragma once

#include "camac/Serial.h"
#include "thermo/Thermometer.h"

#include <memory>
#include <string>

// The infrared pyrometer on a serial line: two temperature channels read in one
// exchange, and every setting and reading of the instrument. Requests start with the
// two-digit bus address and a two-letter command and end with CR; the instrument
// answers "ok" CR to a setting and a fixed number of characters and CR to a query.
class UPP : public Thermometer {
public:
    static constexpr double TIMEOUT = 1.0;
    // GetMeasuredValue's result for the instrument's "no value" reading.
    static constexpr double NO_MEASUREMENT = -2.0;

    UPP(int address, const std::string& device, bool unitFlag, int baudrate, double timeout);
    ~UPP();

    bool ResetCommunication(const std::string& device, int baudrate, double timeout);
    // Whether the last ResetCommunication reached the instrument.
    bool isConnected() const { return connected; }
    bool SetBaudRate(int rate);
    bool SetDeviceAddress(int address);
    bool setCommunication(int address, int rate, bool analogOutput);
    bool getCommunication(int* address, int* rate, bool* analogOutput, bool fromDevice);

    // Settings: a value out of range is reported and nothing is sent.
    bool ClearMaxStorage();
    bool SetSubRange(int low, int high);
    bool SetEmissivityRatio(double value);
    bool SetWindowTrans(double value);
    bool SetEmissivity(double value);
    bool SetTemperatureUnit(bool unit);
    bool SetResponseTime(int value);
    bool SetOperationMode(bool mode);
    bool SwitchLaser(bool on);
    bool ClearPeakMemoryTime(int value);
    bool SetAnalogOutput(bool on);
    bool SetDirtyWindowWarn(int level);
    bool SetMinimumIntensitySwitchOffLevel(int level);

    // Readings, each with its failure value.
    bool GetSubRange(int& low, int& high);
    bool GetBasicRange(int& low, int& high);
    int GetSignalStrength();
    double GetEmissivityRatio();
    double GetEmissivity();
    double GetWindowTrans();
    int GetMinimumIntensitySwitchOffLevel();
    bool GetLaserStatus();
    double GetMeasuredValue();
    bool GetTemperature(double& first, double& second);
    int GetInternalTemperature(bool gt);
    std::string GetDeviceType();
    std::string GetSerialNumber();
    std::string GetDeviceTypeSoftwareVersion();
    std::string GetReferenceNumber();
    std::string GetSoftwareDetails();
    std::string GetCommunicationDetails();
    bool ReadParams(double& emissivity, int& responseTime, int& peakMemoryTime, bool& analogOutput, int& field5,
                    int& address, int& baudrate, double& emissivityRatio);
    int GetResponseTime();
    int GetPeakMemoryTime();

    bool setRuralSetParameters(bool unit, int level, double emissivity, double windowTrans, double emissivityRatio,
                               int dirtyWindow);
    void getRuralSetParameters(bool* unit, int* gt, int* tm, int* level, double* emissivity, double* windowTrans,
                               double* emissivityRatio, bool fromParams);
    void About(std::string* reference, std::string* type, std::string* serial, std::string* swVersion,
               std::string* commDetails, std::string* swDetails, int* basicLow, int* basicHigh);

    // Both channels; NO_VALUE for both on a failed exchange, and for a channel that
    // reads the instrument's "no value" code.
    void getTempHW(double* t) override;
    // Whether the last getTempHW had a reading from the instrument: one without a signal
    // is answered without values, a silent or refusing pyrometer not at all.
    bool answered() const { return answeredLast; }

    // The exchange under every operation: the last request byte becomes CR.
    bool communicate(unsigned char* request, int n, unsigned char* reply, int m, bool noReply, bool slow);
    bool setvalue(const char* command, int length, const unsigned char* payload, bool noReply = false,
                  bool slow = false);
    bool getvalue(const char* command, int length, unsigned char* value, bool query = false);

    // Codings of payloads and replies, pure.
    static void to(int value, unsigned char* chars, int count, bool decimal);
    // Characters that are not digits of the base, or a value beyond an int, give -1.
    static int from(const unsigned char* chars, int count, bool decimal);
    static std::string tostr(const unsigned char* chars, int count);
    static bool isNegative(const unsigned char* reply);
    static int baudCode(int rate); // -1 for a rate without a code
    static int baudFromCode(int digit);

    // The fields of a "pa" reply; false when a field is not decimal or position 10 is not 0.
    struct Params {
        double emissivity;
        int responseTime, peakMemoryTime;
        bool analogOutput;
        int field5, address, baudrate;
        double emissivityRatio;
    };
    static bool parseParams(const unsigned char* reply, Params& p);
    // A "ms" value: temperature, NO_MEASUREMENT for the no-value code, -1.0 unreadable.
    static double parseMeasuredValue(const unsigned char* reply);
    // An "ek" reply: both temperatures (with markNoValue, NO_VALUE for the no-value code).
    static bool parseTemperatures(const unsigned char* reply, double& first, double& second, bool markNoValue);

private:
    bool readParams(Params& p);
    int readInt(const char* command, int length);
    double readScaled(const char* command, int length, double divisor);
    std::string readText(const char* command, int length);
    bool sendAddress(int address);
    int send(const unsigned char* request, int n);

    std::unique_ptr<Serial> line;
    unsigned char address[2];
    bool unitFlag;
    bool connected = false;
    bool answeredLast = false;
};
