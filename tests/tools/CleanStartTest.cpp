// The start from settled lines: the interrupt register's latch emptied once the lines fell.
#include "tools/CleanStart.h"

#include "io/InterruptRegister.h"
#include "platform/Pause.h"
#include "sim/DirectCamac.h"
#include "sim/VirtualCrate.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

struct LineCase {
    const char* what;
    std::uint32_t before; // lines the killed tool had read
    std::uint32_t after;  // lines at the new start
    bool settled;
    std::uint32_t state; // the register's state after its first reset
};

class CleanStartLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(CleanStartLines, LeaveTheRegisterWithTheLinesTrueState)
{
    sim::VirtualCrate instrument;
    sim::DirectCamac camac(instrument.crate());
    camac.SetResetInhibit(true);
    platform::VirtualTimeScope time([&](std::chrono::nanoseconds d) { instrument.advance(d); });
    auto& lines = instrument.interrupts();
    // The killed tool's last read of the latch, then the lines move on.
    lines.setLineProvider(nullptr);
    lines.setLines(GetParam().before);
    unsigned int ignored = 0;
    camac.getData(1, 0, sim::VirtualCrate::INTERRUPT_STATION, ignored, 3);
    lines.setLines(GetParam().after);
    const auto start = platform::Pause::now();
    EXPECT_EQ(CleanStart::settleLines(camac, sim::VirtualCrate::INTERRUPT_STATION, 0x13, 1s), GetParam().settled);
    EXPECT_LE(platform::Pause::now() - start, 1100ms);
    IOOperation::InterruptRegister reg(camac, sim::VirtualCrate::INTERRUPT_STATION);
    ASSERT_TRUE(reg.reset(0x13));
    if (GetParam().settled) {
        EXPECT_EQ(reg.getState(), GetParam().state);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CleanStartLines,
                         ::testing::Values(LineCase{"all low before and after", 0, 0, true, 0},
                                           LineCase{"limit lines up when killed, low now", 0x3, 0, true, 0},
                                           LineCase{"air up when killed, low now", 0x13, 0, true, 0},
                                           LineCase{"lines still up", 0x3, 0x3, false, 0x3}),
                         [](const auto& info) {
                             std::string name = info.param.what;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             std::replace(name.begin(), name.end(), ',', '_');
                             return name;
                         });

} // namespace
