// The monochromator scan tool: set up the monochromator crystal by scanning one motor
// and counting the beam monitor at every point.
#include "camac/SerialCamac.h"
#include "tools/MonochromatorScan.h"

#include <iostream>

int main(int argc, char** argv)
{
    std::cout << "This program helps to set up monochromator crystal correct" << std::endl;
    if (argc != 2) {
        std::cerr << "kavel_monochromator_scan output_file" << std::endl;
        return 0;
    }
    int status = 0;
    {
        SerialCamac crate("camac_serial", 1, "", 0.5, 9600, 7, 'O', 2);
        crate.setData(0, 23, 30, 4, 3); // release the crate Inhibit
        MonochromatorScan scan(crate, argv[1], std::cin, std::cout);
        status = scan.run();
    }
    return status;
}
