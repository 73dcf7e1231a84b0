#pragma once

#include <memory>
#include <vector>

// The common face of the temperature instruments on serial lines: a fixed number of
// channels, of which a caller selects some and reads fresh values of those.
class Thermometer {
public:
    // A channel without a valid value reads this.
    static constexpr double NO_VALUE = -5000.0;

    // Values of the selected channels, in channel order, read from the instrument now;
    // empty (and no exchange) when no channel is selected.
    std::vector<double> Temperature();
    // Reads every channel into values (one per channel), NO_VALUE where none is valid.
    virtual void getTempHW(double* values) = 0;

    int channelCount() const { return static_cast<int>(count); }

    // The caller's selection, one flag per channel.
    std::vector<bool> channels;

protected:
    explicit Thermometer(int channelCount);
    // Owners destroy a thermometer through its concrete class: the destructor is not
    // virtual, so it is not public here.
    ~Thermometer();
    Thermometer(const Thermometer&) = delete;
    Thermometer& operator=(const Thermometer&) = delete;

private:
    std::size_t count;
    std::unique_ptr<double[]> temps;
};

// A console self-test of the interface on any thermometer; leaves every channel selected.
void testThermometer(Thermometer* t);
