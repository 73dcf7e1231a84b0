/*
 * Base of the instruments. It holds a caller-set selection flag for each channel and a buffer with
 * one value per channel, which the derived class's getTempHW fills. Temperature reads the whole
 * instrument once and returns only the selected values, and testThermometer exercises this
 * selection path from outside.
 */
#include "thermo/Thermometer.h"

#include <algorithm>
#include <iostream>

// Every channel starts unselected, with a buffered value of NO_VALUE.
Thermometer::Thermometer(int channelCount)
    : channels(static_cast<std::size_t>(channelCount), false), count(static_cast<std::size_t>(channelCount)),
      temps(std::make_unique<double[]>(count))
{
    for (int i = 0; i < channelCount; ++i)
        temps[i] = NO_VALUE;
}

Thermometer::~Thermometer() = default;

std::vector<double> Thermometer::Temperature()
{
    std::vector<double> values;
    // The selection is the caller's: flags beyond the instrument's channels select nothing.
    const std::size_t n = std::min(count, channels.size());
    bool any = false;
    for (std::size_t i = 0; i < n; ++i)
        any = any || channels[i];
    // No exchange happens without a selection, so the first call after construction returns empty.
    if (!any)
        return values;
    getTempHW(temps.get());
    for (std::size_t i = 0; i < n; ++i)
        if (channels[i])
            values.push_back(temps[i]);
    return values;
}

void testThermometer(Thermometer* t)
{
    std::cout << "Now, testing the methods of the base class" << std::endl;
    const std::size_t count = t->channels.size();
    std::cout << "Number of available temperature channels: " << count << std::endl;
    const auto first = t->Temperature();
    std::cout << "The number of available datasets for first trial: " << (first.empty() ? "0 -OK" : "ERROR")
              << std::endl;
    std::cout << "Get the values of each channel: " << std::endl;
    // Selects one channel at a time and clears the previous one, so each call returns at most that
    // channel's value.
    for (std::size_t i = 0; i < count; ++i) {
        t->channels[i] = true;
        if (i > 0)
            t->channels[i - 1] = false;
        const auto values = t->Temperature();
        std::cout << "Channel no. " << i << ": ";
        if (!values.empty())
            std::cout << values.front();
        std::cout << std::endl;
    }
    std::cout << std::endl << "Now, print out all of the datasets: " << std::endl;
    for (std::size_t i = 0; i < count; ++i)
        t->channels[i] = true;
    const auto all = t->Temperature();
    std::cout << "The number of datasets: " << all.size() << std::endl;
    for (std::size_t i = 0; i < all.size(); ++i)
        std::cout << "Channel no. " << i << ": " << all[i] << std::endl;
}
