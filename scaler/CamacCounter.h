#pragma once

#include "camac/Camac.h"
#include "scaler/Counter.h"

#include <optional>

namespace Scaler {

// A counter in a CAMAC crate: every command goes through the crate controller it
// was built with, which it does not own.
template <typename T> class CamacCounter : public Counter<T> {
public:
    CamacCounter(std::vector<std::string> names, int counterNo, std::vector<int> dimensions, Camac& camac,
                 unsigned char station, T preset, bool lamUse, bool checkX)
        : Counter<T>(std::move(names), counterNo, std::move(dimensions)), camac(camac), station(station),
          preset(preset), lamUse(lamUse), checkX(checkX)
    {
    }

    // Takes effect at the next Setup(); refused while counting.
    virtual bool SetPreset(T value)
    {
        if (this->getState() == COUNTING)
            return false;
        preset = value;
        return true;
    }
    T GetPreset() const { return preset; }

    bool getLAMUse() const { return lamUse; }
    unsigned char getStation() const { return station; }
    Camac& getCamac() const { return camac; }

protected:
    // Without checkX a module's X answer is not demanded.
    unsigned char readMask() const { return checkX ? 3 : 2; }
    unsigned int writeMask() const { return checkX ? 3u : 2u; }
    unsigned char controlMask() const { return checkX ? 1 : 0; }

    // A test function (LAM, status) at subaddress a: its answer, or nothing when the
    // transfer failed, which also fails the poll that asked.
    std::optional<bool> test(unsigned char a, unsigned char f)
    {
        bool answer = false;
        if (camac.Test(a, f, station, readMask(), answer))
            return answer;
        this->pollFailed();
        return std::nullopt;
    }

    Camac& camac;
    unsigned char station;
    T preset;
    bool lamUse;
    bool checkX;
};

} // namespace Scaler
