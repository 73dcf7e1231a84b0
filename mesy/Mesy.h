#pragma once

// Words that the detector commands and data buffers carry; the values are the MCPD's.
namespace Mesy {

// An input cell of the MCPD; cells 6 and 7 are the analog inputs.
enum INPUT_TYP : unsigned short {
    INPUT_MONITOR_0 = 0,
    INPUT_MONITOR_1 = 1,
    INPUT_MONITOR_2 = 2,
    INPUT_MONITOR_3 = 3,
    INPUT_REAR_DIGITAL_0 = 4,
    INPUT_REAR_DIGITAL_1 = 5,
    INPUT_ANALOG_0 = 6,
    INPUT_ANALOG_1 = 7,
};

// What triggers an event of an input cell.
enum TRIGGER_SRC : unsigned short {
    TRIGGER_NONE = 0,
    TRIGGER_TIMER_0 = 1,
    TRIGGER_TIMER_1 = 2,
    TRIGGER_TIMER_2 = 3,
    TRIGGER_TIMER_3 = 4,
    TRIGGER_REAR_DIGITAL_0 = 5,
    TRIGGER_REAR_DIGITAL_1 = 6,
    TRIGGER_COMPARE = 7,
};

// The counter cell whose value a buffer header parameter carries.
enum PARAMETER_SRC : unsigned short {
    PARAMETER_MONITOR_0 = 0,
    PARAMETER_MONITOR_1 = 1,
    PARAMETER_MONITOR_2 = 2,
    PARAMETER_MONITOR_3 = 3,
    PARAMETER_REAR_DIGITAL_0 = 4,
    PARAMETER_REAR_DIGITAL_1 = 5,
    PARAMETER_ALL_INPUTS = 6,
    PARAMETER_EVENT_COUNTER = 7,
    PARAMETER_MASTER_CLOCK = 8,
    PARAMETER_UNUSED = 9,
};

} // namespace Mesy
