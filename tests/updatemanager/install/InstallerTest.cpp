/*
 * Checks how an Installer derives its state from the installed and latest versions, the installer
 * file and the ".confirm" file beside it. Most tests put files into a temporary folder, have the
 * state evaluated, then read back the state and the bytes on disk. The fixture first calls Init
 * while the folder is still empty, so files written later count only after another evaluation. A
 * confirmation that does not match is deleted during evaluation, so tests that go on must write a
 * new one.
 */
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include "support/TestSupport.h"
#include "updatemanager/install/Installer.h"

using namespace Korvane::UpdateManager;
using Korvane::Test::TempDir;
using Korvane::Test::WriteFile;

namespace
{
bool Exists(const std::string& path)
{
    return boost::filesystem::exists(path);
}

// The size is passed as text and stored as a JSON string, so it must match the file's length in
// decimal digits. Checksum and extension stay empty.
std::string Confirmation(const std::string& size)
{
    return "{\n    \"size\": \"" + size +
           "\",\n    \"checksum\": \"\",\n    \"extension\": \"\"\n}\n";
}

class InstallerStateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The path has to be set before Init, which receives it and evaluates the state at once.
        file_ = dir_ / "Product_1_2.dmg";
        installer_.Init({"SKU", "soft"}, "http://host/Product_1_2.dmg", file_, "",
                        ProductState::Unknown, "0.0", "1.2");
    }

    // Uses the same versions as Init, with an update due, so that a change of state comes from the
    // files or from a state set by the test.
    void Evaluate() { installer_.UpdateState("0.0", "1.2"); }

    TempDir dir_;
    std::string file_;
    Installer installer_;
};
}  // namespace

TEST(Installer, StartsUninitialisedInErrorWithUnmeasurableProgress)
{
    Installer installer;
    EXPECT_FALSE(installer.IsInitialised());
    EXPECT_EQ(installer.GetState(), ProductState::Error);
    EXPECT_EQ(installer.GetInstallProgress(), -1.0);
    EXPECT_FALSE(installer.IsSilent());
    EXPECT_EQ(installer.GetBytesOnDisk(), 0);
}

TEST(Installer, VersionsDecideBeforeAnyFile)
{
    struct Case
    {
        const char* installed;
        const char* latest;
        ProductState expected;
    };
    const Case cases[] = {
        {"0.0", "", ProductState::Unknown},
        {"0.0", "abc", ProductState::Unknown},
        {"9.9", "abc", ProductState::Unknown},
        {"1.2.0", "1.2.0", ProductState::UpToDate},
        {"1.10", "1.9", ProductState::UpToDate},
        {"1.9", "1.10", ProductState::UpdateNeeded},
        {"not_installed", "1.0", ProductState::UpdateNeeded},
        {"0.0", "0.0.0.1", ProductState::UpdateNeeded},
    };
    TempDir dir;
    const std::string file = dir / "setup.dmg";
    // The content is 8 bytes long, as the confirmation says, so the file counts as a complete
    // installer.
    WriteFile(file, "complete");
    WriteFile(file + ".confirm", Confirmation("8"));
    for (const Case& c : cases)
    {
        Installer installer;
        installer.Init({"SKU"}, "http://host/setup.dmg", file, "", ProductState::Unknown,
                       c.installed, c.latest);
        // The file only matters once the versions call for an update, and then UpdateNeeded
        // becomes InstallerAvailable. In the other cases the state stays as the versions decided,
        // despite the complete file.
        const bool onDisk = c.expected == ProductState::UpdateNeeded;
        EXPECT_EQ(installer.GetState(), onDisk ? ProductState::InstallerAvailable : c.expected)
            << c.installed << " -> " << c.latest;
        EXPECT_TRUE(installer.IsInitialised());
    }
}

TEST_F(InstallerStateTest, NoFileNeedsTheUpdate)
{
    // No Evaluate is needed, since Init in SetUp has already found the folder empty.
    EXPECT_EQ(installer_.GetState(), ProductState::UpdateNeeded);
    EXPECT_EQ(installer_.GetBytesOnDisk(), 0);
}

TEST_F(InstallerStateTest, PartialFileIsAPausedDownload)
{
    WriteFile(file_, std::string(1000, 'x'));
    Evaluate();
    EXPECT_EQ(installer_.GetState(), ProductState::DownloadPaused);
    EXPECT_EQ(installer_.GetBytesOnDisk(), 1000);
}

TEST_F(InstallerStateTest, InterruptedDownloadStaysInterrupted)
{
    WriteFile(file_, std::string(1000, 'x'));
    // The same partial file gives DownloadPaused from the initial state; only the state set
    // beforehand makes the difference.
    installer_.SetState(ProductState::DownloadInterrupted);
    Evaluate();
    EXPECT_EQ(installer_.GetState(), ProductState::DownloadInterrupted);
    EXPECT_EQ(installer_.GetBytesOnDisk(), 1000);
}

TEST_F(InstallerStateTest, RunningDownloadIsNotReevaluated)
{
    WriteFile(file_, std::string(1000, 'x'));
    Evaluate();
    // Makes sure the count was 1000 first, so that the 0 below is known to come from the second
    // evaluation.
    ASSERT_EQ(installer_.GetBytesOnDisk(), 1000);
    installer_.SetState(ProductState::DownloadInProgress);
    // An empty latest version would give Unknown if it were evaluated, so the unchanged state
    // shows that a running download is left alone. The byte count is reset all the same.
    installer_.UpdateState("0.0", "");
    EXPECT_EQ(installer_.GetState(), ProductState::DownloadInProgress);
    EXPECT_EQ(installer_.GetBytesOnDisk(), 0);
}

TEST_F(InstallerStateTest, MatchingConfirmationMakesTheInstallerAvailable)
{
    WriteFile(file_, std::string(1000, 'x'));
    WriteFile(file_ + ".confirm", Confirmation("1000"));
    Evaluate();
    EXPECT_EQ(installer_.GetState(), ProductState::InstallerAvailable);
    // The count covers partial downloads; a complete installer reports 0 although the file has
    // 1000 bytes.
    EXPECT_EQ(installer_.GetBytesOnDisk(), 0);
    EXPECT_TRUE(Exists(file_ + ".confirm"));
}

TEST_F(InstallerStateTest, SizeMismatchDeletesTheConfirmation)
{
    // One byte too many is enough to reject the confirmation, and the file then counts as a
    // partial download.
    WriteFile(file_, std::string(1001, 'x'));
    WriteFile(file_ + ".confirm", Confirmation("1000"));
    Evaluate();
    EXPECT_EQ(installer_.GetState(), ProductState::DownloadPaused);
    EXPECT_EQ(installer_.GetBytesOnDisk(), 1001);
    EXPECT_FALSE(Exists(file_ + ".confirm"));
}

TEST_F(InstallerStateTest, EmptyFileIsNeverConfirmed)
{
    WriteFile(file_, "");
    // The sizes agree, 0 and 0, but an empty file is still not accepted as an installer.
    WriteFile(file_ + ".confirm", Confirmation("0"));
    Evaluate();
    EXPECT_EQ(installer_.GetState(), ProductState::DownloadPaused);
    EXPECT_EQ(installer_.GetBytesOnDisk(), 0);
    EXPECT_FALSE(Exists(file_ + ".confirm"));
}

TEST_F(InstallerStateTest, SizesBeyondFourGigabytesAreComparedInFull)
{
    WriteFile(file_, "");
    // Growing the file by resizing avoids writing five billion bytes; file systems with sparse
    // files store next to nothing for it.
    boost::filesystem::resize_file(file_, 5000000000ull);
    // 5 000 000 000 modulo 2^32: a truncated comparison would accept this.
    WriteFile(file_ + ".confirm", Confirmation("705032704"));
    Evaluate();
    EXPECT_EQ(installer_.GetState(), ProductState::DownloadPaused);
    EXPECT_EQ(installer_.GetBytesOnDisk(), 5000000000ll);

    WriteFile(file_ + ".confirm", Confirmation("5000000000"));
    Evaluate();
    EXPECT_EQ(installer_.GetState(), ProductState::InstallerAvailable);
}

TEST_F(InstallerStateTest, UnreadableConfirmationIsRemoved)
{
    WriteFile(file_, std::string(10, 'x'));
    // Cut-off JSON, text after the number, an array instead of an object, a negative size and a
    // nested object. The file has 10 bytes, so a lenient reader that picked out the 10 would
    // wrongly accept three of these.
    const std::string broken[] = {"{\"size\": ", "{\"size\": \"10 bytes\"}", "[]",
                                  "{\"size\": \"-10\"}", "{\"size\": {\"n\": \"10\"}}"};
    for (const std::string& content : broken)
    {
        WriteFile(file_ + ".confirm", content);
        Evaluate();
        EXPECT_EQ(installer_.GetState(), ProductState::DownloadPaused) << content;
        EXPECT_FALSE(Exists(file_ + ".confirm")) << content;
    }
    // Surrounding white space and a JSON number are both read as the size.
    for (const char* content : {"{\"size\": \" 10 \"}", "{\"size\": 10}"})
    {
        WriteFile(file_ + ".confirm", content);
        Evaluate();
        EXPECT_EQ(installer_.GetState(), ProductState::InstallerAvailable) << content;
    }
}

TEST_F(InstallerStateTest, InstallerPathThatIsAFolderNeedsTheUpdate)
{
    // A folder at the installer's path is not taken for a partial download.
    boost::filesystem::create_directory(file_);
    Evaluate();
    EXPECT_EQ(installer_.GetState(), ProductState::UpdateNeeded);
    EXPECT_EQ(installer_.GetBytesOnDisk(), 0);
}

TEST_F(InstallerStateTest, UntestablePathCountsAsAbsent)
{
    WriteFile(dir_ / "plain", "x");
    // The parent of this path is a regular file, so looking it up fails with "not a directory"
    // instead of simply finding nothing. The evaluation must neither throw nor report a download.
    installer_.SetUrlAndInstallerFile("http://host/x", dir_ / "plain/x.dmg");
    Evaluate();
    EXPECT_EQ(installer_.GetState(), ProductState::UpdateNeeded);
}

TEST(Installer, CopiesCarryStateProgressAndComponents)
{
    Installer installer;
    installer.SetSilent(true);
    installer.AddComponent("http://host/a", "/tmp/a", "", "h1", false);
    installer.SetState(ProductState::InstallInProgress);
    installer.SetInstallProgress(0.5);
    // The component is changed in place through GetComponents, and the copy made afterwards must
    // carry that change.
    installer.GetComponents()[0].SetState(ProductState::InstallComplete);

    Installer copy = installer;
    EXPECT_EQ(copy.GetState(), ProductState::InstallInProgress);
    EXPECT_EQ(copy.GetInstallProgress(), 0.5);
    ASSERT_EQ(copy.GetComponents().size(), 1u);
    EXPECT_EQ(copy.GetComponents()[0].GetState(), ProductState::InstallComplete);
    EXPECT_TRUE(copy.IsSilent());

    // Changing the copy must leave the original's state alone, so the two share none.
    copy.SetState(ProductState::Error);
    EXPECT_EQ(installer.GetState(), ProductState::InstallInProgress);
}
