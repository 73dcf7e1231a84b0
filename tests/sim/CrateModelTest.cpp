/*
 * Tests the crate model and the DirectCamac controller that drives it. Commands go to the module
 * inserted at a station, and the crate trims data to 24 bits and passes clock advances on to the
 * modules. Station 30 holds the controller's inhibit and status registers, station 28 gives Z and
 * C to the modules, and a dead direct line fails every call.
 */
#include "sim/CrateModel.h"
#include "sim/DirectCamac.h"

#include <gtest/gtest.h>

namespace {

// Remembers the last word written and counts Z, C and clock advances.
class ScratchModule : public sim::CamacModule {
public:
    // F16 stores the word at any subaddress. Only A0 F0 answers Q and returns it, and every other
    // command gets X without Q.
    sim::CamacAnswer command(unsigned a, unsigned f, std::uint32_t data) override
    {
        if (f == 16)
            word = data;
        if (a == 0 && f == 0)
            return {true, true, word};
        return {true, false, 0};
    }
    void advance(std::chrono::nanoseconds dt) override { advanced += dt; }
    void initialise() override { ++zs; }
    void clear() override { ++cs; }
    std::uint32_t word = 0;
    std::chrono::nanoseconds advanced{0};
    int zs = 0, cs = 0;
};

TEST(CrateModel, EmptyStationAnswersNoXNoQ)
{
    sim::CrateModel crate;
    const auto answer = crate.execute(5, 0, 0, 0);
    EXPECT_FALSE(answer.x);
    EXPECT_FALSE(answer.q);
}

// ScratchModule stores whatever it is given, so the 0x1ABCDEF written here reads back as 0xABCDEF
// only if the crate drops the bits above 24.
TEST(CrateModel, ModulesSeeTwentyFourBitWordsAndClock)
{
    sim::CrateModel crate;
    auto module = std::make_shared<ScratchModule>();
    crate.insert(3, module);
    crate.execute(3, 0, 16, 0x1ABCDEF);
    const auto answer = crate.execute(3, 0, 0, 0);
    EXPECT_TRUE(answer.x && answer.q);
    EXPECT_EQ(answer.data, 0xABCDEFu);
    crate.advance(std::chrono::milliseconds(250));
    EXPECT_EQ(module->advanced, std::chrono::milliseconds(250));
    EXPECT_EQ(crate.clock(), std::chrono::milliseconds(250));
}

TEST(CrateModel, ControllerRegistersAndDatawayCommands)
{
    sim::CrateModel crate;
    auto module = std::make_shared<ScratchModule>();
    crate.insert(1, module);
    sim::DirectCamac camac(crate);

    // The inhibit is reported as set at power-up. The test then resets it, sets it with F26, tests
    // it with F27 and clears it with F24 at station 30, and F27 gets Q only while it is set.
    EXPECT_TRUE(camac.GetInhibit(true)); // set at power-up
    EXPECT_TRUE(camac.SetResetInhibit(true));
    EXPECT_FALSE(crate.inhibit());
    EXPECT_FALSE(camac.Control(9, 27, 30, 2));
    EXPECT_TRUE(camac.Control(9, 26, 30, 3));
    EXPECT_TRUE(camac.Control(9, 27, 30, 2));
    EXPECT_TRUE(camac.Control(9, 24, 30, 3));
    EXPECT_FALSE(crate.inhibit());

    // F19 sets the selected bits of the status register and F23 clears them, so 0x1000 toggles
    // only that bit.
    EXPECT_TRUE(camac.setData(0, 19, 30, 0x1000, 3));
    EXPECT_EQ(crate.statusRegister() & 0x1000, 0x1000u);
    EXPECT_TRUE(camac.setData(0, 23, 30, 0x1000, 3));
    EXPECT_EQ(crate.statusRegister() & 0x1000, 0u);

    crate.setPData(0x42);
    unsigned int pdata = 0;
    EXPECT_TRUE(camac.getData(1, 0, 30, pdata, 3));
    EXPECT_EQ(pdata, 0x42u);

    EXPECT_TRUE(camac.Reset());
    // The controller resets with two control-register writes, 0 and then 2.
    EXPECT_EQ(crate.controlWrites(), (std::vector<std::uint32_t>{0, 2}));

    // The Z and the C at station 28 each reach the module once. The inhibit is set again
    // afterwards.
    EXPECT_TRUE(camac.Control(8, 26, 28, 3));
    EXPECT_TRUE(camac.Control(9, 26, 28, 3));
    EXPECT_EQ(module->zs, 1);
    EXPECT_EQ(module->cs, 1);
    EXPECT_TRUE(crate.inhibit());
}

TEST(CrateModel, DeadDirectLineFailsLikeASerialCrate)
{
    sim::CrateModel crate;
    sim::DirectCamac camac(crate);
    camac.setDead(true);
    unsigned int data = 0;
    // A dead line fails the read and leaves 0xFFFFFFFE in the data. setdata reports 0.
    EXPECT_FALSE(camac.getData(0, 1, 30, data, 1));
    EXPECT_EQ(data, 0xFFFFFFFEu);
    EXPECT_FALSE(camac.Control(9, 27, 30, 2));
    EXPECT_EQ(camac.setdata(0, 17, 30, 0), 0);
}

} // namespace
