/*
 * Checks the table that turns state numbers into display names and the three predicates that sort
 * states into download, install and uninstall. The name lookup takes plain numbers as well as enum
 * values, and both must give the same texts for 0 to 15 and one fallback text beyond. The
 * predicates are compared with literal number ranges, so renumbering a state breaks these tests
 * even if its name moves along with it.
 */
#include <gtest/gtest.h>

#include <set>

#include "model/ProductState.h"

using namespace Korvane::UpdateManager;

TEST(ProductState, DisplayNamesCoverTheTableAndNothingBeyond)
{
    EXPECT_EQ(ProductStateName(0u), "unknown");
    EXPECT_EQ(ProductStateName(ProductState::UpdateNeeded), "update needed");
    EXPECT_EQ(ProductStateName(ProductState::WaitingForOtherDownloads),
              "waiting for other downloads");
    EXPECT_EQ(ProductStateName(ProductState::InstallerAvailable), "installer available");
    EXPECT_EQ(ProductStateName(ProductState::UninstallComplete), "uninstall complete");
    EXPECT_EQ(ProductStateName(15u), "error");
    // 16 is the first value past the table and 4294967295 the largest 32-bit one, so both ends of
    // the out-of-range values are covered.
    EXPECT_EQ(ProductStateName(16u), "<error state unknown>");
    EXPECT_EQ(ProductStateName(4294967295u), "<error state unknown>");
    // A raw value read from another thread may be anything.
    EXPECT_EQ(ProductStateName(static_cast<ProductState>(-1)), "<error state unknown>");
    EXPECT_EQ(ProductStateName(static_cast<ProductState>(16)), "<error state unknown>");
}

TEST(ProductState, EveryStateHasItsOwnName)
{
    // These texts reach log lines that support reads; they are fixed.
    const char* const expected[] = {"unknown",
                                    "up-to-date",
                                    "update needed",
                                    "waiting for other downloads",
                                    "download in progress",
                                    "download paused",
                                    "download interrupted",
                                    "download error",
                                    "installer available",
                                    "installer start",
                                    "install in progress",
                                    "install complete",
                                    "uninstaller start",
                                    "uninstall in progress",
                                    "uninstall complete",
                                    "error"};
    // Two states sharing a text would collapse into one element and leave the set smaller than 16.
    std::set<std::string> names;
    for (uint32_t value = 0; value < 16; ++value)
    {
        EXPECT_EQ(ProductStateName(value), expected[value]) << value;
        names.insert(ProductStateName(value));
    }
    EXPECT_EQ(names.size(), 16u);
    EXPECT_EQ(names.count("<error state unknown>"), 0u);
}

TEST(ProductState, PredicatesSelectTheirClasses)
{
    // Runs on to 19 so that the numbers just past the last state are shown to belong to no class.
    // Within the table, 0 to 3, 8 (installer available) and 15 (error) belong to none either.
    for (uint32_t value = 0; value < 20; ++value)
    {
        EXPECT_EQ(IsDownloadState(value), value >= 4 && value <= 7) << value;
        EXPECT_EQ(IsInstallState(value), value >= 9 && value <= 11) << value;
        EXPECT_EQ(IsUninstallState(value), value >= 12 && value <= 14) << value;
    }
    EXPECT_TRUE(IsDownloadState(ProductState::DownloadPaused));
    EXPECT_FALSE(IsInstallState(ProductState::InstallerAvailable));
    EXPECT_TRUE(IsUninstallState(ProductState::UninstallerStart));
    EXPECT_FALSE(IsDownloadState(4294967295u));
}
