#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace sim {

// The KD48P process regulator's registers and its process: the process value follows the
// set point with a first-order lag while the regulator regulates, and relaxes to the
// ambient value while it is stopped. Programs: switching regulation on with dPrG 1 or 2
// runs that program (pre-time, then up to four segments ramping the set point at "ramp"
// units per minute to "SP" and holding it "soak" minutes; 0xFFFF in a ramp register ends
// the program before that segment).
// Status register: bit 0 regulating, bit 1 program running, bit 2 process value within
// one unit of the set point, bit 3 input fault; bits 4 to 7 the program that ended last,
// bits 8 to 11 the running segment (1 to 4), bits 12 to 15 the error code (1 input break).
// Thread-safe.
class KD48PModel {
public:
    // Modbus exception codes.
    static constexpr unsigned char ILLEGAL_FUNCTION = 1;
    static constexpr unsigned char ILLEGAL_ADDRESS = 2;
    static constexpr unsigned char ILLEGAL_VALUE = 3;
    static constexpr std::uint16_t TYPE_VERSION = 0x1B03;
    static constexpr double AMBIENT = 22.0;

    explicit KD48PModel(std::uint8_t address = 1, std::uint16_t typeVersion = TYPE_VERSION);

    // 0 when served, else the exception code.
    unsigned char read(std::uint16_t address, std::uint16_t count, std::uint16_t* values);
    unsigned char write(std::uint16_t address, std::uint16_t value);
    void advance(std::chrono::nanoseconds dt);

    std::uint8_t slaveAddress() const;
    double processValue() const;
    // The register's name in the regulator's parameter list ("" for none).
    static std::string name(std::uint16_t address);

    void setTimeConstant(std::chrono::duration<double> tau);
    // A broken sensor: error code 1 and status bit 3.
    void setInputBreak(bool on);

private:
    enum class Phase { Idle, PreTime, Ramp, Soak };

    std::uint16_t value(std::uint16_t address) const;
    std::int16_t signedValue(std::uint16_t address) const { return static_cast<std::int16_t>(value(address)); }
    std::uint16_t status() const;
    int output() const;
    void startProgram();
    void stepProgram(double minutes);
    bool nextSegment();
    std::uint16_t segmentRegister(int segment, int field) const;

    mutable std::mutex mutex;
    std::map<std::uint16_t, std::uint16_t> registers;
    double pv = AMBIENT;
    double setPoint = 0.0; // the working set point, fractional while a program ramps
    double tau = 30.0;     // seconds
    bool inputBreak = false;
    Phase phase = Phase::Idle;
    int program = 0;
    int segment = 0;
    double phaseLeft = 0.0; // minutes of pre-time or soak left
    int finished = 0;
};

} // namespace sim
