#pragma once

#include "scaler/CamacCounter.h"

#include <string>

namespace Scaler {

// The Harwell preset counter: a 24-bit counter that counts down from its preset and
// goes on through zero, configured by a 9-bit control word. A read gives one value,
// the counts since the start.
class HarwellCounter : public CamacCounter<unsigned int> {
public:
    // The control word's bits, in the order of their mnemonics.
    enum ControlBit : unsigned short {
        A0N = 1,
        A1N = 2,
        BPU = 4,
        A0X = 8,
        A1X = 16,
        LAX = 32,
        A0C = 64,
        A1C = 128,
        LAE = 256,
    };
    static constexpr unsigned short CONTROL_BITS = 0x1FF;
    static constexpr unsigned int COUNTER_MASK = 0xFFFFFF;

    HarwellCounter(std::string name, Camac& crate, unsigned char station, unsigned int preset,
                   unsigned short controlWord, bool lamUse);

    bool SetupHW() override;
    bool StartHW() override;
    bool StopHW() override;
    bool ReadCountsHW(unsigned int* values, double* remaining) override;
    bool isFinishedHW() override;

    // A preset the 24-bit counter cannot hold is refused.
    bool SetPreset(unsigned int value) override;
    bool SetControlRegister(unsigned short word);
    unsigned short getControlWord() const { return controlWord; }

    // The code word of the mnemonics found anywhere in text, and back ("A0N|LAE").
    static unsigned short str2code(const std::string& text);
    static std::string code2str(unsigned short word);

private:
    unsigned short controlWord = 0;
    bool finishedAnswer = false;
    bool awaitingStart = false;
};

} // namespace Scaler
