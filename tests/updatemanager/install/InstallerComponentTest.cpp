/*
 * Checks how a product delivered in pieces is judged, without installing anything. AddComponent
 * gives a piece its state from its address, path and hashes, and UsesComponents decides from
 * silence and the pieces whether the product is handled piece by piece. UpdateState then combines
 * the pieces with the files and confirm files on disk into the product's state and its byte count.
 * Tests of that last step write a file first, confirm it next and evaluate last, because a
 * confirmation holds only for the file as it was when confirmed.
 */
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include "support/TestSupport.h"
#include "updatemanager/install/ConfirmFile.h"
#include "updatemanager/install/Installer.h"

using namespace Korvane::UpdateManager;
using Korvane::Test::TempDir;
using Korvane::Test::WriteFile;

// The rules in order: equal hashes, even two empty ones, mean UpToDate; so does an expected hash
// among the shared ones; then a piece with both address and path needs the update; anything else
// is Unknown. The second row shows that equal hashes win although address and path are missing.
TEST(EvaluateComponent, FirstMatchingRuleDecides)
{
    struct Case
    {
        const char* url;
        const char* path;
        const char* installedHash;
        const char* expectedHash;
        ProductState expected;
    };
    const Case cases[] = {
        {"http://h/a", "/d/a", "h1", "h1", ProductState::UpToDate},
        {"", "", "", "", ProductState::UpToDate},
        {"http://h/a", "/d/a", "", "shared", ProductState::UpToDate},
        {"http://h/a", "/d/a", "h0", "h1", ProductState::UpdateNeeded},
        {"", "/d/a", "h0", "h1", ProductState::Unknown},
        {"http://h/a", "", "h0", "h1", ProductState::Unknown},
    };
    Installer installer;
    // Has to come before the pieces, whose states are read as soon as they are added.
    installer.AddSharedHash("shared");
    for (const Case& c : cases)
    {
        installer.AddComponent(c.url, c.path, c.installedHash, c.expectedHash, false);
        // The one installer collects the pieces of all rows, so back() is the piece just added.
        EXPECT_EQ(installer.GetComponents().back().GetState(), c.expected)
            << c.url << "|" << c.path << "|" << c.installedHash << "|" << c.expectedHash;
    }
}

TEST(UsesComponents, NeedsSilenceAddressesAndASettledPiece)
{
    Installer installer;
    EXPECT_FALSE(installer.UsesComponents());
    installer.AddComponent("http://h/a", "/d/a", "h0", "h1", false);
    installer.SetSilent(true);
    // Every piece still to download: the single installer does the job.
    EXPECT_FALSE(installer.UsesComponents());
    // Equal hashes make this piece settled, so one piece is done and one is left, and the product
    // changes to piecewise handling.
    installer.AddComponent("http://h/b", "/d/b", "h2", "h2", false);
    EXPECT_TRUE(installer.UsesComponents());
    installer.SetSilent(false);
    EXPECT_FALSE(installer.UsesComponents());
    installer.SetSilent(true);
    // This piece is up to date but has no address, and a single such piece is enough to rule out
    // piecewise handling.
    installer.AddComponent("", "/d/c", "h3", "h3", false);
    EXPECT_FALSE(installer.UsesComponents());
}

namespace
{
// One piece is installed already, so the product is handled piece by piece.
class ComponentModeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        installer_.SetSilent(true);
        // Equal hashes settle the base piece at index 0. The pieces one and two, at index 1 and 2,
        // have no installed hash and are still needed.
        installer_.AddComponent("http://h/base", dir_ / "base.pkg", "b", "b", false);
        installer_.AddComponent("http://h/one", dir_ / "one.pkg", "", "1", false);
        installer_.AddComponent("http://h/two", dir_ / "two.pkg", "", "2", false);
        // Comes after the pieces, so they already count when Init works out the product's first
        // state.
        installer_.Init({"SKU"}, "http://h/p.dmg", dir_ / "p.dmg", "", ProductState::Unknown, "0.0",
                        "2.0");
    }

    // Repeats the judgement with the versions given to Init, so a changed result can come only
    // from the disk or from a state set by the test.
    void Evaluate() { installer_.UpdateState("0.0", "2.0"); }

    ProductState EntryState(size_t index) const
    {
        return installer_.GetComponents().at(index).GetState();
    }

    void Download(const std::string& name, size_t size)
    {
        // Replaces an existing file, so a second call with another size stands for a piece that
        // changed.
        WriteFile(dir_ / name, std::string(size, 'x'));
    }

    void Confirm(const std::string& name)
    {
        // Call it after Download: the confirmation is written beside the piece, with ".confirm"
        // added to its name, and goes stale when the piece changes.
        WriteConfirmFile(installer_, "sum", ".pkg", dir_ / name);
    }

    TempDir dir_;
    Installer installer_;
};
}  // namespace

TEST_F(ComponentModeTest, NothingOnDiskNeedsTheUpdate)
{
    ASSERT_TRUE(installer_.UsesComponents());
    EXPECT_EQ(installer_.GetState(), ProductState::UpdateNeeded);
    EXPECT_EQ(installer_.GetBytesOnDisk(), 0);
}

// Bytes without a confirmation count as a partial download: 100 and 30 make 130, the product is
// paused, and the piece itself still needs the update.
TEST_F(ComponentModeTest, UnconfirmedPiecesArePausedWithTheirBytes)
{
    Download("one.pkg", 100);
    Download("two.pkg", 30);
    Evaluate();
    EXPECT_EQ(installer_.GetState(), ProductState::DownloadPaused);
    EXPECT_EQ(installer_.GetBytesOnDisk(), 130);
    EXPECT_EQ(EntryState(1), ProductState::UpdateNeeded);
}

TEST_F(ComponentModeTest, SomeConfirmedPiecesKeepTheirConfirmationAndBytes)
{
    Download("one.pkg", 100);
    Confirm("one.pkg");
    Download("two.pkg", 30);
    // Set beforehand to show that evaluating an unfinished download keeps the interrupted state
    // instead of turning it into DownloadPaused.
    installer_.SetState(ProductState::DownloadInterrupted);
    Evaluate();
    EXPECT_EQ(installer_.GetState(), ProductState::DownloadInterrupted);
    // Confirmed and unconfirmed pieces count alike: 100 from the first and 30 from the second.
    EXPECT_EQ(installer_.GetBytesOnDisk(), 130);
    EXPECT_EQ(EntryState(1), ProductState::InstallerAvailable);
    EXPECT_EQ(EntryState(2), ProductState::UpdateNeeded);
    EXPECT_TRUE(boost::filesystem::exists(dir_ / "one.pkg.confirm"));
}

TEST_F(ComponentModeTest, AllNeededPiecesConfirmedMakeTheInstallerAvailable)
{
    Download("one.pkg", 100);
    Download("two.pkg", 30);
    Confirm("one.pkg");
    Confirm("two.pkg");
    Evaluate();
    EXPECT_EQ(installer_.GetState(), ProductState::InstallerAvailable);
    EXPECT_EQ(installer_.GetBytesOnDisk(), 130);
    // The base piece has no file on disk, yet does not hold the product back, because only needed
    // pieces must be confirmed.
    EXPECT_EQ(EntryState(0), ProductState::UpToDate);
    EXPECT_EQ(EntryState(1), ProductState::InstallerAvailable);
    EXPECT_EQ(EntryState(2), ProductState::InstallerAvailable);

    // A piece that changed after its confirmation sends the product back.
    Download("two.pkg", 31);
    // The file now has 31 bytes where 30 were confirmed. The stale confirm file is removed, and
    // one unconfirmed piece is enough to take the product out of InstallerAvailable.
    Evaluate();
    EXPECT_EQ(installer_.GetState(), ProductState::DownloadPaused);
    EXPECT_EQ(EntryState(2), ProductState::UpdateNeeded);
    EXPECT_FALSE(boost::filesystem::exists(dir_ / "two.pkg.confirm"));
}
