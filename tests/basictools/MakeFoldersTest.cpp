// MakeFolders on real folders: what it makes, at which mode, and what it
// leaves as it found it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "basictools/MakeFolders.h"
#include "support/OtherUser.h"
#include "support/Requirements.h"
#include "support/TestSupport.h"

using Korvane::MakeFolders;
using Korvane::Test::TempDir;
using Korvane::Test::WriteFile;

namespace
{
// Gives the permission bits of a folder, or 0 when the path is missing or is no folder. lstat does
// not follow a link, so a link to a folder gives 0 too.
mode_t ModeOf(const std::string& path)
{
    struct stat status
    {
    };
    return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) ? status.st_mode & 07777
                                                                        : 0;
}

// Set for one case, put back after it.
class ScopedUmask
{
public:
    // umask returns the mask it replaces, which is the only way the old one is learned; the mask
    // belongs to the whole process.
    explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
    ~ScopedUmask() { umask(saved_); }

private:
    mode_t saved_;
};
}  // namespace

TEST(MakeFolders, MakesTheMissingFoldersAboveAtTheModeGivenWhateverTheUmask)
{
    const TempDir folder;
    // Under this mask a plain mkdir with 0755 would leave 0700, so the modes expected below show
    // that the umask took nothing away.
    const ScopedUmask mask(077);
    const std::string deepest = folder / "libexec/korvane-receipts";
    ASSERT_TRUE(MakeFolders(deepest, 0755)) << std::strerror(errno);
    EXPECT_EQ(ModeOf(folder / "libexec"), 0755u);
    EXPECT_EQ(ModeOf(deepest), 0755u);
    // Again: there already, which is no failure.
    EXPECT_TRUE(MakeFolders(deepest, 0755));
}

TEST(MakeFolders, FoldersThatWereThereKeepTheirModes)
{
    const TempDir folder;
    const std::string there = folder / "libexec";
    ASSERT_EQ(mkdir(there.c_str(), 0700), 0);
    // The umask may trim mkdir's mode but not chmod's; 0711 differs from the 0755 asked for next,
    // so a changed mode would show.
    ASSERT_EQ(chmod(there.c_str(), 0711), 0);
    ASSERT_TRUE(MakeFolders(there + "/korvane-receipts", 0755));
    EXPECT_EQ(ModeOf(there), 0711u);
    EXPECT_EQ(ModeOf(there + "/korvane-receipts"), 0755u);
}

TEST(MakeFolders, WhatCannotBeMadeIsAFailureWithItsReason)
{
    const TempDir folder;
    WriteFile(folder / "file", "");
    const struct
    {
        std::string path;
        int error;
    } cases[] = {
        {folder / "file/below", ENOTDIR},
        {folder / "file/below/deeper", ENOTDIR},
        {"", EINVAL},
        {"relative/below", EINVAL},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.path);
        // Cleared so that the ENOTDIR or EINVAL of the case before cannot pass for this one's.
        errno = 0;
        EXPECT_FALSE(MakeFolders(item.path, 0755));
        EXPECT_EQ(errno, item.error);
    }
    // A relative path, if accepted, would have left this folder in the working directory.
    EXPECT_EQ(ModeOf("relative"), 0u);
}

// The reason of a folder below "/" itself, which nobody but root may make.
TEST(MakeFolders, WhatAnotherUserCannotMakeBelowTheRootIsRefusedWithItsReason)
{
    KORVANE_REQUIRE_ROOT();
    const std::string folder = "/korvane-make-folders-test";
    // The reason comes back as the returned status, where 0 would mean that the folder was made.
    const int status = Korvane::Test::RunAsUser(
        Korvane::Test::kNobodyUid, [&] { return MakeFolders(folder, 0755) ? 0 : errno; });
    EXPECT_EQ(status, EACCES);
    EXPECT_EQ(ModeOf(folder), 0u);
}
