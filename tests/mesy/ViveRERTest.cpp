/*
 * Checks how the ViveRER store base packs active tubes, parameters and trigger cells into dense
 * indices across modules. It also checks how the Register calls reach the check_*_and_store hooks
 * that RecordingStore records, and how write_raw and write_raw_as name per-tube raw files and
 * report failures. The fixture builds two modules from the StoreTables helpers.
 */
#include "mesy/ViveRER.h"
#include "mesy/DiscriminatedHistograms.h"
#include "tests/mesy/RecordingStore.h"
#include "tests/mesy/StoreTables.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using Mesy::ViveRER;
using Strings = std::vector<std::string>;

constexpr auto U = Mesy::PARAMETER_UNUSED;

// Module 0: tubes 0, 9, 29, parameters 0 and 2, cells 1 and 6; module 1: tubes 3, 63,
// parameter 3, cell 0.
class ViveRERTest : public ::testing::Test {
protected:
    // Empty base name; tests that write files build their own stores.
    ViveRERTest() : store(active(), sources(), cellsOfTwoModules(), "") {}

    static ViveRER::ActiveTable active() { return {tubes({0, 9, 29}), tubes({3, 63})}; }
    static ViveRER::SourceTable sources()
    {
        // Unused slots are U, so module 0 feeds parameter slots 0 and 2, and module 1 feeds slot
        // 3.
        return {{Mesy::PARAMETER_MONITOR_0, U, Mesy::PARAMETER_MONITOR_2, U}, {U, U, U, Mesy::PARAMETER_MASTER_CLOCK}};
    }

    RecordingStore store;
};

TEST_F(ViveRERTest, NumbersTubesParametersAndCellsDenselyAcrossModules)
{
    // Three tubes in module 0 and two in module 1 give five.
    EXPECT_EQ(store.GetActiveCount(), 5u);
    EXPECT_EQ(store.GetModuleCount(), 2);
    // Each row is module, tube and dense index: indices run in module order, then tube order, so
    // module 1 tube 3 follows module 0's three tubes and gets 3; an inactive tube gives -1.
    const int expectedTubes[][3] = {{0, 0, 0}, {0, 9, 1}, {0, 29, 2}, {0, 1, -1}, {1, 3, 3}, {1, 63, 4}, {1, 0, -1}};
    for (const auto& t : expectedTubes)
        EXPECT_EQ(store.GetTubeIndex(t[0], t[1]), t[2]) << t[0] << "/" << t[1];
    EXPECT_EQ(store.GetParameterIndex(0, 0), 0);
    EXPECT_EQ(store.GetParameterIndex(0, 1), -1);
    EXPECT_EQ(store.GetParameterIndex(0, 2), 1);
    EXPECT_EQ(store.GetParameterIndex(1, 3), 2);
    // Cells are numbered the same way: module 0's cells 1 and 6 take 0 and 1, and module 1's cell
    // 0 takes 2.
    EXPECT_EQ(store.GetTriggerIndex(0, 1), 0);
    EXPECT_EQ(store.GetTriggerIndex(0, 6), 1);
    EXPECT_EQ(store.GetTriggerIndex(1, 0), 2);
    EXPECT_EQ(store.GetTriggerIndex(1, 1), -1);
    EXPECT_EQ(store.GetActiveDetectors(), active());
    EXPECT_TRUE(store.NeutronsEnabled());
}

TEST_F(ViveRERTest, DispatchesWithDenseIndicesAndDropsWhatHasNone)
{
    // Module 0's slots 0 and 2 pass 11 and 13 as parameters 0 and 1, module 1's slot 3 passes 24
    // as parameter 2, and module 2 lies past the table and dispatches nothing.
    store.RegisterParams({11, 12, 13, 14}, 100, 0);
    store.RegisterParams({21, 22, 23, 24}, 200, 1);
    store.RegisterParams({31, 32, 33, 34}, 300, 2);
    // The trigger index comes from the input's cell: module 0's INPUT_MONITOR_1 is index 0 and
    // module 1's INPUT_MONITOR_0 is index 2, while module 0 has no cell for INPUT_MONITOR_2 or
    // input 8, so those are dropped.
    store.RegisterTriggerEvent(Mesy::TRIGGER_COMPARE, Mesy::INPUT_MONITOR_1, 77, 400, 0);
    store.RegisterTriggerEvent(Mesy::TRIGGER_REAR_DIGITAL_0, Mesy::INPUT_MONITOR_0, 78, 401, 1);
    store.RegisterTriggerEvent(Mesy::TRIGGER_COMPARE, Mesy::INPUT_MONITOR_2, 79, 402, 0);
    store.RegisterTriggerEvent(Mesy::TRIGGER_COMPARE, static_cast<Mesy::INPUT_TYP>(8), 80, 403, 0);
    // Tube 29 of module 0 is index 2 and tube 63 of module 1 is index 4. Tube 1 is inactive, 64
    // lies past a module's 8 x 8 tubes, and module -1 is invalid, so those three are dropped.
    store.RegisterNeutronEvent(29, 500, 600, 700, 0);
    store.RegisterNeutronEvent(63, 501, 601, 701, 1);
    store.RegisterNeutronEvent(1, 502, 602, 702, 0);
    store.RegisterNeutronEvent(64, 503, 603, 703, 1);
    store.RegisterNeutronEvent(3, 504, 604, 704, -1);
    EXPECT_EQ(store.calls,
              (Strings{"parameter 0 11 @100", "parameter 1 13 @100", "parameter 2 24 @200", "trigger 0 7 77 @400",
                       "trigger 2 5 78 @401", "neutron 2 500 600 @700", "neutron 4 501 601 @701"}));
}

TEST(ViveRER, WithoutTubesParametersOrTriggersNothingIsDispatched)
{
    // One module with no active tube, all parameter slots unused and an empty cell set.
    RecordingStore store({ViveRER::ActiveTable::value_type{}}, {{U, U, U, U}}, {Mesy::CellEvents()}, "");
    EXPECT_FALSE(store.NeutronsEnabled());
    store.RegisterParams({1, 2, 3, 4}, 0, 0);
    store.RegisterTriggerEvent(Mesy::TRIGGER_NONE, Mesy::INPUT_MONITOR_0, 0, 0, 0);
    store.RegisterNeutronEvent(0, 1, 1, 0, 0);
    EXPECT_TRUE(store.calls.empty());
}

TEST(ViveRER, ShortSourceAndCellTablesAreNotReadBeyondTheirEnd)
{
    // Two modules, but a source table for one and no cell table: module 1 gets no parameters or
    // triggers, while module 0 still dispatches slot 0.
    RecordingStore store({tubes({1}), tubes({2})}, {{Mesy::PARAMETER_MONITOR_0, U, U, U}}, {}, "");
    EXPECT_EQ(store.GetParameterIndex(1, 0), -1);
    store.RegisterParams({5, 6, 7, 8}, 9, 1);
    store.RegisterParams({5, 6, 7, 8}, 9, 0);
    store.RegisterTriggerEvent(Mesy::TRIGGER_COMPARE, Mesy::INPUT_MONITOR_0, 1, 2, 1);
    EXPECT_EQ(store.calls, (Strings{"parameter 0 5 @9"}));
}

TEST(ViveRER, WriteRawWritesOneFilePerActiveTube)
{
    TempDir dir(true);
    RecordingStore named({tubes({4, 5})}, {{U, U, U, U}}, {Mesy::CellEvents()}, "run");
    // File numbers start at 1, while the tube index written inside starts at 0; only active tubes
    // get a file.
    ASSERT_TRUE(named.write_raw());
    EXPECT_EQ(readFile(dir.file("run_raw1.dat")), "tube 0\n");
    EXPECT_EQ(readFile(dir.file("run_raw2.dat")), "tube 1\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("run_raw3.dat")));

    RecordingStore unnamed({tubes({4})}, {{U, U, U, U}}, {Mesy::CellEvents()}, "");
    // An empty base name still reports success but writes nothing, so only the two files above
    // remain.
    EXPECT_TRUE(unnamed.write_raw());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

// A file that is not written must not pass for written: the caller has to keep the data
// elsewhere, and the operator needs the system's reason.
TEST(ViveRER, WriteRawFailsWithTheSystemsReasonWhenAFileCannotBeOpenedOrWritten)
{
    TempDir dir;
    // A directory with the first raw file's name makes opening fail with "Is a directory";
    // /dev/full accepts the open but fails every write with "No space left on device".
    std::filesystem::create_directory(dir.file("run_raw1.dat"));
    const bool full = std::filesystem::exists("/dev/full");
    if (full)
        std::filesystem::create_symlink("/dev/full", dir.file("full_raw1.dat"));
    const struct {
        std::string base;
        bool opens;
        std::string reason;
    } cases[] = {
        {dir.file("no/such/dir/run"), false, "No such file or directory"},
        {dir.file("run"), false, "Is a directory"},
        {dir.file("full"), true, "No space left on device"},
    };
    for (const auto& c : cases) {
        if (!full && c.opens)
            continue;
        RecordingStore store({tubes({4, 5})}, {{U, U, U, U}}, {Mesy::CellEvents()}, c.base);
        const std::string file = c.base + "_raw1.dat";
        const std::string why = "\"" + file + "\": " + c.reason;
        std::string failure;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(store.write_raw_as(c.base, &failure)) << c.reason;
        // Only a failed open prints the opening line first; the reason line follows in every case,
        // and failure receives the same quoted path and reason.
        const std::string opening = c.opens ? "" : "ERROR(ViveRER::write_raw) at open the \"" + file + "\" to write!\n";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), opening + "ERROR(ViveRER::write_raw) " + why + "\n");
        EXPECT_EQ(failure, why);
        // write_raw stops at the same file.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(store.write_raw()) << c.reason;
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(std::filesystem::exists(c.base + "_raw2.dat")) << c.reason;
    }
    // A store that flushes line by line fails while it writes.
    if (full) {
        Mesy::DiscriminatedHistograms fixed({tubes({4})}, {{U, U, U, U}}, {Mesy::CellEvents()}, {{0, 1023}}, "");
        std::string failure;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(fixed.write_raw_as(dir.file("full"), &failure));
        testing::internal::GetCapturedStderr();
        // The failure names the first raw file, because only one tube is active.
        EXPECT_EQ(failure, "\"" + dir.file("full_raw1.dat") + "\": No space left on device");
    }
}

} // namespace
