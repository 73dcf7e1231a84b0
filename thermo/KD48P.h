#pragma once

#include "thermo/Modbus.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// A KD48P process regulator (PID temperature control, alarms, an analog output, two
// set-point programs of four ramp-and-soak segments) on a Modbus RTU line. Every
// operation reads or writes single 16-bit registers; values are signed 16-bit.
class KD48P {
public:
    // Thermocouple types of the input code (types 6 and above are coded as type + 10).
    enum TC : int { TC_J, TC_T, TC_K, TC_S, TC_R, TC_B, TC_E, TC_N, TC_L, TC_U, TC_W, TC_C };
    // The program whose run has ended, from the status register.
    enum FINISHEDPRG : int { FINISHED_NONE = 0, FINISHED_PROGRAM_1 = 1, FINISHED_PROGRAM_2 = 2 };
    // The error field of the status register.
    enum ECODE : int { ECODE_NONE = 0, ECODE_INPUT_BREAK = 1, ECODE_BELOW_RANGE = 2, ECODE_ABOVE_RANGE = 3 };
    enum FORMAT : int { FORMAT_DECIMAL = 0, FORMAT_HEXADECIMAL = 1, FORMAT_BINARY = 2 };

    static constexpr std::uint16_t REGISTER_TYPE = 16;
    static constexpr std::uint16_t REGISTER_PV = 128;
    static constexpr std::uint16_t REGISTER_STATUS = 144;
    static constexpr std::uint16_t REGISTER_SP = 256;
    static constexpr std::uint16_t REGISTER_SPLO = 283;
    static constexpr std::uint16_t REGISTER_SPHI = 284;
    static constexpr std::uint16_t REGISTER_ON_OFF = 767;
    static constexpr int CONFIG_LINES = 71;

    // The master is not owned; slave is the regulator's Modbus address.
    KD48P(Modbus& master, std::uint8_t slave) : master(master), slave(slave) {}
    KD48P(const KD48P&) = delete;
    KD48P& operator=(const KD48P&) = delete;

    bool About(std::string& text);
    bool getRegVals(double& PV, double& SP, double& Y);
    // flags gets (at least) four entries: the status bits 0 to 3, each non-zero when set.
    bool getStatus(std::vector<int>& flags, FINISHEDPRG& finished, int& number, ECODE& error);
    bool GetActualProgramNumber(int& number);
    bool OnOff(bool on, bool verify);
    // A new set point within SPLo to SPHi, read back after writing.
    bool SetSetPoint(int value);

    bool SetProgram(int program, int segment, int preTime, int ramp, int setPoint, int soak, bool last);
    bool GetProgram(int program, int segment, int& preTime, int& ramp, int& setPoint, int& soak, bool& last);
    bool ResetAlarmProperties();
    bool SetPID(double gain, int Int, int dEr, int mrEs, int dzon);
    bool GetPID(double& gain, int& Int, int& dEr, int& mrEs, int& dzon);
    // Either a thermocouple type or a value of the second input kind (or neither).
    bool SetInputConfig(const TC* type, const bool* secondKind, bool flag, int option, int shift, int a, int b);
    // Fills type for a thermocouple, secondKind and option otherwise.
    bool GetInputConfig(bool& thermocouple, TC& type, bool& secondKind, bool& flag, int& option, int& shift, int& low,
                        int& high);
    bool SetInputRangeConfig(int a, int b);
    bool GetInputRangeConfig(int& low, int& high);
    bool SetRegulatorConfig(bool flag1, bool flag2, int Yt, int Yd, int a, int b);
    bool GetRegulatorConfig(bool& flag1, bool& flag2, int& Yt, int& Yd, int& YLo, int& YHi);
    bool SetAnalogOutConfig(bool flag, int mode, int a, int b);
    bool GetAnalogOutConfig(bool& flag, int& mode, int& low, int& high);
    bool ResetAlarmConfig();

    // One parameter line "name: OK value" (or "name: Trouble " after five failed reads).
    bool getwrite(std::ostream& out, const std::string& name, std::uint16_t address, FORMAT format);
    // All 71 parameters, one getwrite each.
    bool readConfig(std::ostream& out);

private:
    bool read(std::uint16_t address, int& value, bool holding = false);
    bool write(std::uint16_t address, int value);
    // Writes, then reads back (the read-back alone decides).
    bool writeVerified(std::uint16_t address, int value);
    bool writeZeros(std::uint16_t first, std::uint16_t last);

    Modbus& master;
    std::uint8_t slave;
};
