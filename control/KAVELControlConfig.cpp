#include "control/KAVELControl.h"

// Placeholder until the configuration reader and writer land.
std::string KAVELControl::getNextRelevantLine(std::ifstream& in)
{
    std::string line;
    std::getline(in, line);
    return line;
}

bool KAVELControl::readCfgFile(std::ifstream&) { return false; }

bool KAVELControl::writeCfgFile(std::ofstream&) { return false; }
