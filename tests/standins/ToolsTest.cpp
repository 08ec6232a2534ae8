// The stand-in tools run as real processes on images and packages made at
// test time: attach extracts read-only and records, detach removes only what
// was attached, and no entry of an image or package lands outside its folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <set>

#include "platform/SystemPaths.h"
#include "platform/ToolPaths.h"
#include "support/Archives.h"
#include "support/OtherUser.h"
#include "support/PackageSignatures.h"
#include "support/ReleaseRecords.h"
#include "support/Requirements.h"
#include "support/Sandbox.h"
#include "support/TestSupport.h"

namespace fs = boost::filesystem;
namespace kt = Korvane::Test;
using kt::ArchiveEntry;
using kt::ArchiveFormat;
using namespace Korvane::Platform;

namespace
{
// Each test builds its images or packages in the fixture's own sandbox, runs a tool as a child
// process, and judges it by its exit status and by what it leaves on disk. Attach and Detach name
// the volume by the same mount point, which is how a detach finds what an earlier attach recorded.
// EscapingEntries feeds both the attach and the installer tests, so the two tools face the same
// hostile paths.
class ToolsTest : public ::testing::Test
{
protected:
    void SetUp() override { sandbox.CarryBuildFiles(); }

    int Attach(const std::string& image, const std::string& mountPoint)
    {
        return kt::RunProcess(DiskImageToolPath(),
                              {"hdiutil", "attach", image, "-mountpoint", mountPoint})
            .exitStatus;
    }

    int Detach(const std::string& mountPoint)
    {
        return kt::RunProcess(UnmountToolPath(), {"umount", "-f", mountPoint}).exitStatus;
    }

    // Images that try to put a file named "escaped" outside their folder.
    std::vector<std::vector<ArchiveEntry>> EscapingEntries() const
    {
        // The four cases are a plain parent step, parent steps that outnumber the folders before
        // them (inner/../../escaped comes down to ../escaped), an absolute path, and a file
        // written through a link made by the entry before it. In the last, the link must come
        // first. The escaping entry ends each list, since callers use entries.back().path to name
        // the case.
        return {
            {{"../escaped", "x"}},
            {{"inner/../../escaped", "x"}},
            {{sandbox / "escaped", "x"}},
            {{"link", sandbox.Path(), ArchiveEntry::Kind::Link}, {"link/escaped", "x"}},
        };
    }

    kt::Sandbox sandbox;
};
}  // namespace

TEST_F(ToolsTest, AttachExtractsReadOnlyAndDetachRemovesIt)
{
    const std::string image = sandbox / "Product Installer.dmg";
    kt::WriteArchive(image,
                     {{"Read Me.txt", "read me"},
                      {"Product.pkg", "package"},
                      {"Sub", "", ArchiveEntry::Kind::Folder},
                      {"Sub/inner.txt", "inner"}},
                     ArchiveFormat::Iso9660);
    const std::string mountPoint = VolumesFolder() + "/updatemanager";
    ASSERT_EQ(Attach(image, mountPoint), 0);
    EXPECT_EQ(kt::ReadFile(mountPoint + "/Read Me.txt"), "read me");
    EXPECT_EQ(kt::ReadFile(mountPoint + "/Sub/inner.txt"), "inner");
    struct stat status
    {
    };
    ASSERT_EQ(stat((mountPoint + "/Product.pkg").c_str(), &status), 0);
    // 0222 covers the write bits of owner, group and others, so a file of mode 0644 would leave
    // 0200 and fail. Looking at the mode, not trying a write, gives the same answer when the tests
    // run as root.
    EXPECT_EQ(status.st_mode & 0222, 0u);
    ASSERT_EQ(stat(mountPoint.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0222, 0u);
    // The newline ties the match to the end of a record line, so a longer path such as
    // updatemanager2 would not count.
    EXPECT_NE(kt::ReadFile(AttachedVolumesRecordPath()).find(mountPoint + "\n"), std::string::npos);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(mountPoint))
        names.insert(entry.path().filename().string());
    // Comparing the whole set also catches any extra file the tool might leave at the top of the
    // volume.
    EXPECT_EQ(names, (std::set<std::string>{"Read Me.txt", "Product.pkg", "Sub"}));

    EXPECT_NE(Attach(image, mountPoint), 0) << "attached twice at one folder";
    ASSERT_EQ(Detach(mountPoint), 0);
    EXPECT_FALSE(fs::exists(mountPoint));
    EXPECT_EQ(kt::ReadFile(AttachedVolumesRecordPath()).find(mountPoint), std::string::npos);
    // The folder and its record line are both gone by now, so a repeated detach has to fail.
    EXPECT_NE(Detach(mountPoint), 0);
}

TEST_F(ToolsTest, AttachRefusesEntriesThatEscapeTheMountPoint)
{
    for (const auto& entries : EscapingEntries())
    {
        SCOPED_TRACE(entries.back().path);
        const std::string image = sandbox / "hostile.dmg";
        // Tar can store parent steps and absolute paths as entry names. Each round overwrites the
        // same image and reuses the mount point, which relies on the failed attach before it
        // having left no folder.
        kt::WriteArchive(image, entries, ArchiveFormat::Tar);
        const std::string mountPoint = VolumesFolder() + "/updatemanager";
        EXPECT_NE(Attach(image, mountPoint), 0);
        EXPECT_FALSE(fs::exists(mountPoint));
        // The two relative cases would land here, beside the mount point; the absolute path and
        // the link lead to the sandbox folder checked next.
        EXPECT_FALSE(fs::exists(VolumesFolder() + "/escaped"));
        EXPECT_FALSE(fs::exists(sandbox / "escaped"));
    }
}

// Outside the sandbox, as a user whose record of attached folders has been
// replaced by a link to a file of theirs: attaching fails and the file stays.
TEST_F(ToolsTest, AttachNeverWritesTheRecordThroughALink)
{
    // Giving files to another user and running a process as that user both need root.
    KORVANE_REQUIRE_ROOT();
    kt::TempDir base;
    // The other user has to pass through this folder to reach home, which is itself closed to
    // everyone else below.
    fs::permissions(base.Path(), fs::perms(0755));
    const std::string home = base / "home";
    const std::string volumes = home + "/.cache/korvane/volumes";
    fs::create_directories(volumes);
    kt::WriteFile(home + "/.profile", "profile\n");
    kt::WriteArchive(home + "/image.dmg", {{"Product.pkg", "package"}}, ArchiveFormat::Tar);
    // The record sits beside the volumes folder, not in it: volumes.attached.
    fs::create_symlink(home + "/.profile", volumes + ".attached");
    // lchown changes the link itself, where chown would follow it to .profile. The iterator does
    // not visit home, so that folder is handed over separately afterwards.
    for (fs::recursive_directory_iterator it(home), end; it != end; ++it)
        ASSERT_EQ(lchown(it->path().c_str(), kt::kNobodyUid, kt::kNobodyUid), 0);
    ASSERT_EQ(chown(home.c_str(), kt::kNobodyUid, kt::kNobodyUid), 0);
    ASSERT_EQ(chmod(home.c_str(), 0700), 0);

    const std::string tool = kt::BuildPath("libexec/korvane/hdiutil");
    const std::string mountPoint = volumes + "/updatemanager";
    const int status =
        kt::RunAsUser(kt::kNobodyUid,
                      [&]
                      {
                          std::string homeEntry = "HOME=" + home;
                          // The tool gets HOME and nothing else, so no sandbox setting in the
                          // test's environment can reach it. homeEntry is a named string because
                          // envp points into its buffer until the exec.
                          char* envp[] = {homeEntry.data(), nullptr};
                          execle(tool.c_str(), "hdiutil", "attach", (home + "/image.dmg").c_str(),
                                 "-mountpoint", mountPoint.c_str(), nullptr, envp);
                          // Reached only when execle fails. As 127 differs from the 1 expected
                          // below, a tool that never started cannot pass for one that refused.
                          return 127;
                      });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(kt::ReadFile(home + "/.profile"), "profile\n");
    EXPECT_FALSE(fs::exists(mountPoint));
}

TEST_F(ToolsTest, DetachRefusesAFolderItDidNotAttach)
{
    const std::string folder = VolumesFolder() + "/updatemanager";
    fs::create_directories(folder);
    kt::WriteFile(folder + "/keep.txt", "keep");
    EXPECT_NE(Detach(folder), 0);
    EXPECT_NE(Detach(sandbox.Path()), 0);
    EXPECT_EQ(kt::ReadFile(folder + "/keep.txt"), "keep");
}

TEST_F(ToolsTest, InstallerExtractsThePackageBelowTheTargetOnly)
{
    fs::create_directories(InstallTarget());
    const std::string installer = kt::InstallPackageInstaller();
    const std::string package = sandbox / "Product.pkg";
    kt::WriteArchive(package,
                     kt::WithManifest({{"Applications", "", ArchiveEntry::Kind::Folder},
                                       {"Applications/Product.txt", "payload"}}),
                     ArchiveFormat::Tar);
    // Written after the archive, and again after each rewrite in the loop below, so that the
    // record belongs to the package being installed.
    kt::WriteReleaseRecord(package);
    const auto run = [&](const std::string& pkg)
    {
        return kt::RunProcess(installer, {"installer", "-verboseR", "-target", InstallTarget(),
                                          "-pkg", pkg, "-release", pkg + ".release"});
    };
    const auto installed = run(package);
    EXPECT_EQ(installed.exitStatus, 0) << installed.err;
    EXPECT_EQ(kt::ReadFile(InstallTarget() + "/Applications/Product.txt"), "payload");

    for (const auto& entries : EscapingEntries())
    {
        SCOPED_TRACE(entries.back().path);
        kt::WriteArchive(package, kt::WithManifest(entries), ArchiveFormat::Tar);
        kt::WriteReleaseRecord(package);
        const auto refused = run(package);
        EXPECT_NE(refused.exitStatus, 0);
        // A refusal over the release record would prove nothing about paths, so the error must not
        // mention it.
        EXPECT_EQ(refused.err.find("release record"), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(sandbox / "escaped"));
    }
}

TEST_F(ToolsTest, OpenOnlyRecordsThePathInTheSandbox)
{
    // The quotes, semicolon and $(id) would be altered or run if the path went through a shell;
    // the exact match below shows it arrives unchanged. No file is created at this path, so the
    // tool has to succeed without one.
    const std::string path = sandbox / "Product \"Pro\"; $(id).dmg";
    EXPECT_EQ(kt::RunProcess(OpenToolPath(), {"open", "-W", path}).exitStatus, 0);
    EXPECT_EQ(kt::ReadFile(OpenedRecordPath()), path + "\n");
}
