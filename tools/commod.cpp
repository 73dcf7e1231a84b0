// The monochromator scan tool: set up the monochromator crystal by scanning one motor
// and counting the beam monitor at every point.
#include "tools/MonochromatorScan.h"
#include "tools/ScanProgram.h"

#include <iostream>

int main(int argc, char** argv)
{
    MonochromatorScan::installStopHandlers();
    return ScanProgram().run(std::vector<std::string>(argv + 1, argv + argc), std::cin, std::cout);
}
