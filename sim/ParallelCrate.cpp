/*
 * Builds crate 2 with a Harwell motor unit at station 6 and an output register at station 14, and
 * wires each change of the register's outputs to the unit's enable. The interface card is only put
 * on the simulated port I/O when attach() is called. attach() first detaches, and so does the
 * destructor.
 */
#include "sim/ParallelCrate.h"

namespace sim {

ParallelCrate::ParallelCrate()
    : model(CRATE), unit(std::make_shared<HarwellMotorModel>(HarwellMotorModel::Config{HARWELL_START})),
      output(std::make_shared<OutputRegisterModel>(false)), interface(model)
{
    // The lambda captures its own shared_ptr to the unit. Outputs 0x4000 enable the unit; 0x0000,
    // or any word without bit 14, disables it.
    output->setOnChange([u = unit](std::uint32_t outputs) { u->setEnabled((outputs & UNIT_ENABLE) != 0); });
    model.insert(HARWELL_MOTOR_STATION, unit);
    model.insert(OUTPUT_STATION, output);
}

ParallelCrate::~ParallelCrate()
{
    detach();
}

bool ParallelCrate::attach(std::uint32_t port)
{
    // Re-attaching to another port first releases the ports held before, so one card is never
    // registered twice.
    detach();
    attached = platform::PortIO::attach(port, ParallelCardModel::PORTS, interface);
    return attached;
}

void ParallelCrate::detach()
{
    if (attached)
        platform::PortIO::detach(interface);
    attached = false;
}

} // namespace sim
