// The monitor's counting runs over the real serial path: SerialCamac on a pty, the
// virtual instrument's serial crate controller on its master side, on virtual time.
#include "camac/SerialCamac.h"
#include "sim/SerialCrateServer.h"
#include "tests/scaler/MonitorRuns.h"

#include <memory>

using namespace std::chrono_literals;

namespace {

sim::SerialCrateServer::Options lineOptions()
{
    sim::SerialCrateServer::Options options;
    options.commandTime = 20ms; // about a transaction of the serial crate controller
    return options;
}

class SerialRig : public MonitorRig {
public:
    SerialRig()
    {
        if (server.open() && server.start())
            line = std::make_unique<SerialCamac>(server.slaveName(), 1, "", 0.05, 9600, 7, 'O', 2);
    }
    ~SerialRig() override
    {
        line.reset();
        server.stop();
    }
    Camac& camac() override { return *line; }
    void setDead(bool dead) override { server.setSilent(dead); }

private:
    platform::VirtualTimeScope scope{[this](platform::Pause::Duration d) { crate.advance(d); }};
    sim::SerialCrateServer server{crate, lineOptions()};
    std::unique_ptr<SerialCamac> line;
};

} // namespace

INSTANTIATE_TEST_SUITE_P(SerialLine, MonitorRuns,
                         testing::Values(RigKind{"Pty", [] { return std::make_unique<SerialRig>(); }}),
                         [](const auto& info) { return info.param.name; });
