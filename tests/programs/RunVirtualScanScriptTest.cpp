// The demonstration script's own options; it refuses the others before it builds anything.
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The script is taken from the source tree.
const std::string SCRIPT = std::string(KAVEL_SOURCE_DIR) + "/run-virtual-scan.sh";

TEST(RunVirtualScanScript, UnknownOptionIsRefusedWithTheUsageAndHelpShowsIt)
{
    TempDir dir;
    // Run through /bin/bash, so the script's executable bit does not matter.
    Process bogus({"/bin/bash", SCRIPT, "--bogus"}, dir.path().string());
    ASSERT_TRUE(bogus.wait(10s));
    EXPECT_EQ(bogus.exitStatus(), 2);
    // The refusal starts with the unknown option, followed by the usage, on stderr.
    EXPECT_EQ(bogus.err().rfind("run-virtual-scan.sh: unknown option --bogus\nusage: run-virtual-scan.sh ", 0), 0u)
        << bogus.err();
    EXPECT_EQ(bogus.out(), "");

    Process help({"/bin/bash", SCRIPT, "--help"}, dir.path().string());
    ASSERT_TRUE(help.wait(10s));
    EXPECT_EQ(help.exitStatus(), 0);
    // --help prints the usage on stdout instead and exits with status 0.
    EXPECT_EQ(help.out().rfind("usage: run-virtual-scan.sh [--interactive] [--help]\n", 0), 0u) << help.out();
}

} // namespace
