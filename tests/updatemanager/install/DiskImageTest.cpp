// Disk images made at test time (ISO 9660 named .dmg), mounted through the
// real stand-in tools in a sandbox: unique mount folders, the package found,
// hostile names and entries, and the log lines of each failure.
#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "basictools/StringUtils.h"
#include "platform/SystemPaths.h"
#include "support/Archives.h"
#include "support/CapturedLog.h"
#include "support/Sandbox.h"
#include "support/TestSupport.h"
#include "updatemanager/install/DiskImage.h"

namespace fs = boost::filesystem;
namespace kt = Korvane::Test;
using namespace Korvane::UpdateManager;
using Korvane::QuotedPath;
using kt::ArchiveEntry;
using kt::ArchiveFormat;

namespace
{
// Shared ground for the mount tests. GoogleTest builds a new fixture for every test, so log lines
// and folders left by one test cannot satisfy the expectations of another.
class DiskImageTest : public ::testing::Test
{
protected:
    void SetUp() override { sandbox.CarryBuildFiles(); }

    // The name the unique paths grow from: the first free one is this path itself, then "-1", "-2"
    // and so on.
    std::string Base() const { return Korvane::Platform::VolumesFolder() + "/updatemanager"; }

    // Writes the entries into one archive in the sandbox and returns its path. Tests whose entries
    // include folders, links or a parent path ask for Tar instead of the default format.
    std::string Image(const std::string& name, const std::vector<ArchiveEntry>& entries,
                      ArchiveFormat format = ArchiveFormat::Iso9660) const
    {
        const std::string path = sandbox / name;
        kt::WriteArchive(path, entries, format);
        return path;
    }

    // The text file beside the package gives the search something to pass over. The name can be
    // changed so that one test can hold two images or try an awkward file name.
    std::string ProductImage(const std::string& name = "Product.dmg") const
    {
        return Image(name, {{"Read Me.txt", "read me"}, {"Product.pkg", "package"}});
    }

    // Members are destroyed in reverse order, so the log goes before the sandbox.
    kt::Sandbox sandbox;
    kt::CapturedLog log{"install", "update_manager"};
};
}  // namespace

TEST_F(DiskImageTest, UniquePathSkipsEverythingThatExists)
{
    EXPECT_EQ(MakeUniquePath(Base()), Base());
    fs::create_directory(Base());
    // A plain file blocks a name just as a folder does, so with the base and "-1" taken the answer
    // is "-2".
    kt::WriteFile(Base() + "-1", "a file");
    EXPECT_EQ(MakeUniquePath(Base()), Base() + "-2");
    // The link points at nothing, and an existence test that follows links would call the name
    // free. The link itself has to count as taken, which moves the result on to "-3".
    fs::create_symlink(sandbox / "nowhere", Base() + "-2");
    EXPECT_EQ(MakeUniquePath(Base()), Base() + "-3");
}

TEST_F(DiskImageTest, ImagesMountAtUniqueFoldersShowTheirPackageAndUnmount)
{
    const std::string first = MakeUniquePath(Base());
    ASSERT_TRUE(MountDiskImage(ProductImage(), first));
    // Choosing a path does not create it, so the second must be chosen after the first image is
    // mounted; asked earlier, both calls would give the same folder.
    const std::string second = MakeUniquePath(Base());
    EXPECT_EQ(second, Base() + "-1");
    ASSERT_TRUE(MountDiskImage(ProductImage("Other.dmg"), second));

    // The extension is passed without its dot here, while the result is the full path of the file
    // found.
    EXPECT_EQ(FindFileWithExtension(first, "pkg"), first + "/Product.pkg");
    EXPECT_EQ(kt::ReadFile(first + "/Read Me.txt"), "read me");
    EXPECT_TRUE(log.HasLine("install", "info", "Mounting installer."));
    EXPECT_TRUE(log.HasLine("install", "debug", "Returned 0"));
    EXPECT_TRUE(
        log.HasLine("install", "debug", QuotedPath(first) + " has been succesfully mounted."));
    EXPECT_TRUE(log.HasLine("install", "debug", first + "/Product.pkg has  the extension pkg"));

    // Unmounting also removes the mount folder, and that is what makes the base name free again
    // for the last expectation.
    for (const auto& mountPoint : {first, second})
    {
        UnmountDiskImage(mountPoint);
        EXPECT_FALSE(fs::exists(mountPoint));
        EXPECT_TRUE(
            log.HasLine("install", "debug", QuotedPath(mountPoint) + " unmounted succesfully"));
    }
    EXPECT_EQ(MakeUniquePath(Base()), Base());
}

TEST_F(DiskImageTest, OnlyARegularFileWithTheExactExtensionIsThePackage)
{
    // Every entry is a near miss for "pkg": a folder with the right name, a file in upper case, a
    // symbolic link, and a file called "pkg" without a dot. The search must therefore return an
    // empty string, while asking for "PKG" finds the upper case file.
    const std::string image = Image("Bundle.dmg",
                                    {{"Product.pkg", "", ArchiveEntry::Kind::Folder},
                                     {"Product.pkg/Contents", "", ArchiveEntry::Kind::Folder},
                                     {"Product.pkg/Contents/Info.plist", "bundle"},
                                     {"Other.PKG", "upper case"},
                                     {"Linked.pkg", "/etc/hostname", ArchiveEntry::Kind::Link},
                                     {"pkg", "no dot"}},
                                    ArchiveFormat::Tar);
    const std::string mountPoint = MakeUniquePath(Base());
    ASSERT_TRUE(MountDiskImage(image, mountPoint));
    EXPECT_EQ(FindFileWithExtension(mountPoint, "pkg"), "");
    EXPECT_TRUE(log.HasLine("install", "debug",
                            mountPoint + "/Other.PKG does not have  the extension pkg"));
    EXPECT_EQ(FindFileWithExtension(mountPoint, "PKG"), mountPoint + "/Other.PKG");
    // A folder that does not exist gives an empty result, not an exception.
    EXPECT_EQ(FindFileWithExtension(sandbox / "missing", "pkg"), "");
    UnmountDiskImage(mountPoint);
}

TEST_F(DiskImageTest, MountFailuresAreReportedAndLeaveNoFolder)
{
    // One mount point serves all the cases, which works only because each failed mount leaves no
    // folder behind.
    const std::string mountPoint = MakeUniquePath(Base());
    fs::create_directory(sandbox / "folder.dmg");
    // A regular file with no image in it gets past the check that rejects folders and missing
    // paths, so the failure comes from the mount step and its return code of 1.
    kt::WriteFile(sandbox / "damaged.dmg", std::string(4096, '\x5a'));
    // An empty line stands for the general message built in the loop, used when the mount itself
    // fails; the other cases name the message they expect.
    const struct
    {
        std::string image;
        std::string line;
    } cases[] = {
        {sandbox / "folder.dmg",
         QuotedPath(sandbox / "folder.dmg") + " is not a valid file and cannot be mounted"},
        {sandbox / "missing.dmg",
         QuotedPath(sandbox / "missing.dmg") + " is not a valid file and cannot be mounted"},
        {sandbox / "damaged.dmg", ""},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.image);
        EXPECT_FALSE(MountDiskImage(item.image, mountPoint));
        const std::string expected =
            item.line.empty() ? "Failed to mount " + QuotedPath(item.image) + " (returned 1)"
                              : item.line;
        EXPECT_TRUE(log.HasLine("install", "error", expected)) << log.Text();
        EXPECT_FALSE(fs::exists(mountPoint));
    }

    // The image is good this time, so the existing folder is the only reason to refuse. The folder
    // must also stay without the package, which shows that nothing was unpacked into it.
    fs::create_directory(mountPoint);
    EXPECT_FALSE(MountDiskImage(ProductImage(), mountPoint));
    EXPECT_TRUE(log.HasLine("install", "error",
                            "The target directory " + QuotedPath(mountPoint) + " already exists "));
    EXPECT_FALSE(fs::exists(mountPoint + "/Product.pkg"));
}

TEST_F(DiskImageTest, HostileFileNamesRunNoOtherCommand)
{
    // Mixes both kinds of quotes, a semicolon, an ampersand and two forms of command substitution.
    // The same text names the image and the mount folder, so mounting and unmounting both have to
    // pass it on as plain data.
    const std::string hostile =
        "Pro \"Installer\" 'v2'; touch pwned & $(touch pwned) `touch pwned`";
    const std::string image = ProductImage(hostile + ".dmg");
    const std::string mountPoint = Korvane::Platform::VolumesFolder() + "/" + hostile;
    ASSERT_TRUE(MountDiskImage(image, mountPoint));
    EXPECT_EQ(FindFileWithExtension(mountPoint, "pkg"), mountPoint + "/Product.pkg");
    UnmountDiskImage(mountPoint);
    EXPECT_FALSE(fs::exists(mountPoint));
    // The name "pwned" is relative, so a command that did run would leave its file in whatever
    // folder was current; the sandbox, the test's own working folder and the volumes folder are
    // each checked.
    EXPECT_FALSE(fs::exists(sandbox / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(Korvane::Platform::VolumesFolder() + "/pwned"));
}

TEST_F(DiskImageTest, AnEntryEscapingItsFolderIsRefused)
{
    // The package comes first and is valid, yet one bad entry must fail the whole mount and leave
    // no folder. From the mount folder, "../escaped" leads to the volumes folder, where the test
    // looks for it.
    const std::string image = Image(
        "escape.dmg", {{"Product.pkg", "package"}, {"../escaped", "outside"}}, ArchiveFormat::Tar);
    const std::string mountPoint = MakeUniquePath(Base());
    EXPECT_FALSE(MountDiskImage(image, mountPoint));
    EXPECT_FALSE(fs::exists(mountPoint));
    EXPECT_FALSE(fs::exists(Korvane::Platform::VolumesFolder() + "/escaped"));
    EXPECT_TRUE(
        log.HasLine("install", "error", "Failed to mount " + QuotedPath(image) + " (returned 1)"));
}

TEST_F(DiskImageTest, UnmountReportsAGoneFolderAndAFolderItDidNotMount)
{
    const std::string gone = Base() + "-7";
    UnmountDiskImage(gone);
    EXPECT_TRUE(log.HasLine(
        "install", "error",
        "Cannot unmount " + QuotedPath(gone) + " because the directory does not exist"));

    // This folder exists but was never mounted, so the existence check passes and the unmount step
    // itself returns 1. Its file must survive, so a failed unmount may not clear the folder.
    const std::string plain = Base();
    fs::create_directory(plain);
    kt::WriteFile(plain + "/keep.txt", "keep");
    UnmountDiskImage(plain);
    EXPECT_TRUE(log.HasLine("install", "error",
                            "Could not unmount " + QuotedPath(plain) + " (returned 1)"));
    EXPECT_EQ(kt::ReadFile(plain + "/keep.txt"), "keep");
}
