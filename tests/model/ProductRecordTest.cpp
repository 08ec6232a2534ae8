/*
 * Checks how products are ordered, what a new record contains and how a record chooses its
 * uninstaller. UpdateUninstaller looks for the candidate paths on disk and stores a found flag and
 * an index, which UninstallerPath turns back into a path. The two must be read together, because a
 * path is returned even when no candidate exists. The tests therefore build real files in a
 * temporary folder and check flag, index and path.
 */
#include <gtest/gtest.h>

#include <map>

#include "model/ProductRecord.h"
#include "support/TestSupport.h"

using namespace Korvane::UpdateManager;
using Korvane::Test::TempDir;
using Korvane::Test::WriteFile;

TEST(ProductIdentity, OrdersByKeyThenType)
{
    // The key decides first: "A" sorts before "AB" although "soft" sorts after "firmware".
    EXPECT_LT(ProductIdentity("A", "soft"), ProductIdentity("AB", "firmware"));
    EXPECT_LT(ProductIdentity("A", "firmware"), ProductIdentity("A", "soft"));
    // An identity must not sort before itself, or std::map could not recognise equal keys.
    EXPECT_FALSE(ProductIdentity("A", "soft") < ProductIdentity("A", "soft"));
    // Bytes compare unsigned: a UTF-8 lead byte sorts after ASCII.
    EXPECT_LT(ProductIdentity("z"), ProductIdentity("\xc3\xa9"));
    EXPECT_EQ(ProductIdentity("A"), ProductIdentity("A", "soft"));
    EXPECT_NE(ProductIdentity("A", "soft"), ProductIdentity("A", "manual"));

    // The values number the entries in their expected order, while the list itself is shuffled, so
    // the loop must meet 1, 2, 3 and 4.
    std::map<ProductIdentity, int> products{
        {{"B", "soft"}, 4}, {{"A", "soft"}, 2}, {{"A", "firmware"}, 1}, {{"AB", "firmware"}, 3}};
    int expected = 1;
    for (const auto& entry : products)
        EXPECT_EQ(entry.second, expected++);
}

TEST(ProductRecord, StartsWithDefaultsAndCopiesDeeply)
{
    ProductRecord record({"SKU", "soft"}, "Name", "0.0");
    EXPECT_TRUE(record.getResources);
    EXPECT_FALSE(record.macArmPatchNeeded);
    EXPECT_FALSE(record.uninstallerFound);
    EXPECT_EQ(record.uninstallerIndex, 0u);
    EXPECT_TRUE(record.properties.empty());
    // With no candidates at all the path is empty, although the index is 0.
    EXPECT_EQ(record.UninstallerPath(), "");

    // The dot separates levels, so this creates a nested value. Changing it in the copy shows that
    // the copy shares no inner nodes.
    record.properties.put("links.first_64bit_only", "3.0");
    ProductRecord copy = record;
    copy.properties.put("links.first_64bit_only", "4.0");
    EXPECT_EQ(record.properties.get<std::string>("links.first_64bit_only"), "3.0");
}

class UpdateUninstallerTest : public ::testing::Test
{
protected:
    ProductRecord MakeRecord(std::vector<std::string> paths)
    {
        ProductRecord record({"SKU", "soft"}, "SKU", "1.9");
        record.uninstallerPaths = std::move(paths);
        return record;
    }

    TempDir dir_;
};

TEST_F(UpdateUninstallerTest, PicksTheFirstExistingCandidate)
{
    WriteFile(dir_ / "b", "x");
    // The second and third candidates both exist, so index 1 shows that the earlier one wins.
    ProductRecord record = MakeRecord({dir_ / "a", dir_ / "b", dir_.Path()});
    record.UpdateUninstaller();
    EXPECT_TRUE(record.uninstallerFound);
    EXPECT_EQ(record.uninstallerIndex, 1u);
    EXPECT_EQ(record.UninstallerPath(), dir_ / "b");
}

TEST_F(UpdateUninstallerTest, AcceptsAFolderAsCandidate)
{
    ProductRecord record = MakeRecord({dir_ / "missing", dir_.Path()});
    record.UpdateUninstaller();
    EXPECT_TRUE(record.uninstallerFound);
    EXPECT_EQ(record.uninstallerIndex, 1u);
}

TEST_F(UpdateUninstallerTest, NoExistingCandidateResetsTheIndex)
{
    WriteFile(dir_ / "b", "x");
    ProductRecord record = MakeRecord({dir_ / "a", dir_ / "b"});
    record.UpdateUninstaller();
    // The index must first be something other than 0, or the reset below would not show.
    ASSERT_EQ(record.uninstallerIndex, 1u);

    record.uninstallerPaths = {dir_ / "c", dir_ / "d"};
    record.UpdateUninstaller();
    EXPECT_FALSE(record.uninstallerFound);
    EXPECT_EQ(record.uninstallerIndex, 0u);
    // The path falls back to the first candidate although that file does not exist.
    EXPECT_EQ(record.UninstallerPath(), dir_ / "c");
}

TEST_F(UpdateUninstallerTest, InstalledVersionBelowTheMinimumIgnoresCandidates)
{
    WriteFile(dir_ / "a", "x");
    ProductRecord record = MakeRecord({dir_ / "a"});
    // MakeRecord gives the installed version 1.9, which is below 2.0, so the existing file is
    // ignored. The second half shows that an equal version is enough.
    record.uninstallerMinVersion = "2.0";
    record.UpdateUninstaller();
    EXPECT_FALSE(record.uninstallerFound);

    record.installedVersion = "2.0";
    record.UpdateUninstaller();
    EXPECT_TRUE(record.uninstallerFound);
}

TEST_F(UpdateUninstallerTest, UnreachablePathCountsAsMissing)
{
    WriteFile(dir_ / "file", "x");
    // A path below a regular file makes the query fail with ENOTDIR.
    ProductRecord record = MakeRecord({dir_ / "file/sub", dir_ / "file"});
    // The failed query must not end the search: the next candidate is still tried and found.
    record.UpdateUninstaller();
    EXPECT_TRUE(record.uninstallerFound);
    EXPECT_EQ(record.uninstallerIndex, 1u);
}

TEST(ProductRecord, UninstallerPathFallsBackToTheFirstCandidate)
{
    ProductRecord record({"SKU", "soft"}, "SKU", "1.0");
    record.uninstallerPaths = {"/first", "/second"};
    // The index lies outside the list of two, so the first entry is returned instead of reading
    // past the end.
    record.uninstallerIndex = 5;
    EXPECT_EQ(record.UninstallerPath(), "/first");
}
