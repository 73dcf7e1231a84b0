#pragma once

#include "sim/LinePeer.h"

namespace sim {

// The infrared pyrometer: requests are the two-digit bus address, two command letters,
// a payload and CR; a setting is answered "ok" CR, a query with its fixed number of
// characters and CR, a refusal with "no". It answers only requests with its address and
// only at its own baud rate, which "br" changes at once (without an answer).
class PyrometerPeer : public LinePeer {
public:
    struct Settings {
        int address = 1;
        int baudrate = 9600;
        // Temperatures in degrees Celsius of the two channels, and the scene's signal.
        double temperature0 = 850.0;
        double temperature1 = 842.5;
        int signal = 80; // percent at full window transmission
    };

    // The instrument's state as the commands left it.
    struct State {
        int address, baudrate;
        bool celsius = true, laser = false, analogOutput = true, mode2 = false;
        int emissivity = 1000, windowTrans = 1000, emissivityRatio = 1000; // thousandths
        int responseTime = 0, peakMemoryTime = 0, dirtyWindow = 0, switchOffLevel = 2;
        int subLow = 0x0258, subHigh = 0x07D0; // 600 .. 2000 degrees
        int maxStorageClears = 0;
        double temperature0, temperature1;
        int signal;
        bool deviceFault = false; // reported in the parameter reading
    };

    PyrometerPeer();
    explicit PyrometerPeer(Settings settings, Options options = Options());
    ~PyrometerPeer() override;

    State snapshot() const;
    void setTemperatures(double t0, double t1);
    void setSignal(int percent);
    void setDeviceFault(bool on);

    static constexpr int BASIC_LOW = 0x0032, BASIC_HIGH = 0x09C4; // 50 .. 2500 degrees
    static constexpr int NO_VALUE = 88880;

protected:
    std::optional<std::string> answer(const std::string& request) override;
    std::string refusal(const std::string& request) const override;
    std::string commandOf(const std::string& request) const override;
    bool lineMatches(speed_t speed) const override;

private:
    std::string setting(const std::string& command, const std::string& payload);
    std::optional<std::string> query(const std::string& command);
    int reading(double celsius) const; // tenths in the set unit, or NO_VALUE

    State s;
};

} // namespace sim
