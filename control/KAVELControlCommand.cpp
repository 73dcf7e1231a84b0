#include "control/KAVELControl.h"

// Placeholder until the command interpreter lands.
std::string KAVELControl::CommandIP(std::string)
{
    return "0";
}

std::string KAVELControl::do_camac_operation(std::string, std::istringstream&)
{
    return "0";
}

std::string KAVELControl::do_motor_operation(std::string, std::istringstream&)
{
    return "0";
}

std::string KAVELControl::do_counter_operation(std::string, std::istringstream&)
{
    return "0";
}
