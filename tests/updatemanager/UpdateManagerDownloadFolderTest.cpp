/*
 * Drives the update manager and its DownloadFolder against real folders, links and files to see
 * which download folder is accepted, which one is chosen instead, and who may claim a file in it.
 * The first tests share a fixture that serves one product, FOO, and read the outcome from the
 * product's state, the folder's mode, the log and the requests the server received. The later ones
 * call DownloadFolder directly below a temporary folder. Cases that need a folder owned by
 * somebody else are skipped unless the tests run as root.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "UpdateManagerFixture.h"
#include "basictools/StringUtils.h"
#include "updatemanager/DownloadFolder.h"

using namespace Korvane::Test;
using Manager = Korvane::UpdateManager::UpdateManager;

namespace
{
// Differs from the text the server hands out, so the content of Foo.bin tells a planted file from
// a downloaded one.
const char* const kInstaller = "planted installer";

// lstat reports on a link itself, not on its target. The mask drops the file type and keeps the
// permission, set-id and sticky bits, so a private folder compares equal to 0700.
mode_t ModeOf(const std::string& path)
{
    struct stat info
    {
    };
    lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// A product whose confirmed installer already lies wherever the download
// folder leads.
class DownloadFolderCheck : public UpdateManagerFixture
{
protected:
    // MakeManager takes the server's address from server_, so the server has to run before a test
    // body makes its manager.
    void SetUp() override
    {
        Serve("Foo.bin", "served installer");
        Describe("soft", "FOO", Description("FOO", "1.0", "Foo.bin"));
        StartServer();
    }

    // The confirm file has to state the installer's real size: the text is 17 characters long, so
    // it says {"size": "17"}. Both files together make the product count as InstallerAvailable in
    // an accepted folder.
    static void PlantInstaller(const std::string& folder)
    {
        boost::filesystem::create_directories(folder);
        WriteFile(folder + "/Foo.bin", kInstaller);
        WriteFile(folder + "/Foo.bin.confirm",
                  "{\"size\": \"" + std::to_string(std::string(kInstaller).size()) + "\"}");
    }
};
}  // namespace

TEST_F(DownloadFolderCheck, UntrustedFolderIsRefusedAndItsFilesCountAsAbsent)
{
    const std::string elsewhere = root_ / "elsewhere";
    struct Case
    {
        const char* name;
        std::function<void()> prepare;
        const char* reason;
        // Giving a folder to another user takes root's rights, so such a case is passed over for
        // everyone else.
        bool needsRoot;
    };
    const Case cases[] = {
        {"link",
         [&]
         {
             // The link leads to a folder that would be accepted on its own, so the refusal can
             // only come from the link.
             PlantInstaller(elsewhere);
             boost::filesystem::create_symlink(elsewhere, Downloads());
         },
         "it is a link", false},
        {"file", [&] { WriteFile(Downloads(), "not a folder"); }, "it is not a folder", false},
        {"another user's folder",
         [&]
         {
             PlantInstaller(Downloads());
             ASSERT_EQ(chown(Downloads().c_str(), 65534, 65534), 0);
         },
         "it belongs to another user", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0)
            continue;
        // The previous case left a link or a plain file here. remove() takes the link and not its
        // target, which the checks after the loop rely on.
        boost::filesystem::remove(Downloads());
        boost::filesystem::remove_all(Downloads());
        c.prepare();
        // A new capture for each case, so that a reason logged by an earlier one can't satisfy the
        // check below.
        LogCapture log;
        auto manager = MakeManager();
        manager->AddProduct(Record("FOO"));
        // In the link and foreign-owner cases a confirmed installer can be reached through this
        // path, yet the product must still need its update.
        EXPECT_EQ(StateOf(*manager, "FOO"), ProductState::UpdateNeeded);

        EXPECT_FALSE(manager->LaunchDownload({"FOO", "soft"}, Manager::kRestart));
        EXPECT_TRUE(log.Contains("Can't use download dir " + Korvane::QuotedPath(Downloads()) +
                                 ": " + c.reason))
            << log.Text();
        EXPECT_TRUE(manager->CancelDownload({"FOO", "soft"}));
        EXPECT_TRUE(FileRequests("Foo.bin").empty());
    }
    // Refusing the link must not clean up through it: both planted files are still at its target.
    EXPECT_EQ(ReadFile(elsewhere + "/Foo.bin"), kInstaller);
    EXPECT_TRUE(boost::filesystem::exists(elsewhere + "/Foo.bin.confirm"));
}

TEST_F(DownloadFolderCheck, OwnFolderOpenToOthersIsClosedAndUsed)
{
    PlantInstaller(Downloads());
    // mkdir's mode is cut by the umask, so chmod is what makes the folder really open to everyone.
    chmod(Downloads().c_str(), 0777);
    auto manager = MakeManager();
    manager->AddProduct(Record("FOO"));

    EXPECT_EQ(ModeOf(Downloads()), 0700u);
    // The planted installer is accepted without any update pass, so tightening the mode keeps the
    // folder's content.
    EXPECT_EQ(StateOf(*manager, "FOO"), ProductState::InstallerAvailable);
}

TEST_F(DownloadFolderCheck, MissingFolderIsCreatedPrivate)
{
    auto manager = MakeManager();
    manager->AddProduct(Record("FOO"));
    ASSERT_TRUE(manager->LaunchDownload({"FOO", "soft"}, 0));
    // Checked before the first Update(), so the folder is already private when the transfer is
    // pumped.
    EXPECT_EQ(ModeOf(Downloads()), 0700u);
    ASSERT_TRUE(PumpUntil(
        *manager, [&] { return StateOf(*manager, "FOO") == ProductState::InstallerAvailable; }));
    EXPECT_EQ(ReadFile(DownloadPath("Foo.bin")), "served installer");
}

TEST(UpdateManagerDefaults, DownloadFolderIsTheFixedSharedOne)
{
    Manager manager("", "http://127.0.0.1:1", "mac", 0);
    EXPECT_EQ(manager.GetDownloadFolder(), "/tmp/Korvane");
    // Pins only the union of the three flags' bits, not which flag has which value.
    EXPECT_EQ(Manager::kRestart | Manager::kBypassQueue | Manager::kPriority, 7);
}

// Whoever makes the shared folder first owns it; a user who finds it taken,
// or finds a link or a file there, downloads into a private folder that
// nobody else can make, and beside the shared one only when there is none.
TEST(DownloadFolderChoice, AnUnusableSharedFolderGivesWayToThePrivateOne)
{
    using Korvane::UpdateManager::DownloadFolder;
    struct Case
    {
        const char* name;
        std::function<void(const std::string& base)> prepare;
        const char* expected;  // below the base; "<beside>": the shared folder + "-" + uid
        bool needsRoot;
    };
    // lchown changes the path itself even if it is a link. A failed ASSERT leaves only this
    // lambda, not the test.
    const auto giveAway = [](const std::string& path)
    { ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0); };
    const Case cases[] = {
        {"missing", [](const std::string&) {}, "shared", false},
        {"a folder of ours", [](const std::string& b) { mkdir((b + "/shared").c_str(), 0700); },
         "shared", false},
        {"another user's folder",
         [&](const std::string& b)
         {
             mkdir((b + "/shared").c_str(), 0700);
             giveAway(b + "/shared");
         },
         "cache/korvane/downloads", true},
        {"a link to a folder of ours",
         [](const std::string& b)
         {
             mkdir((b + "/ours").c_str(), 0700);
             boost::filesystem::create_symlink(b + "/ours", b + "/shared");
         },
         "cache/korvane/downloads", false},
        {"a file", [](const std::string& b) { WriteFile(b + "/shared", ""); },
         "cache/korvane/downloads", false},
        {"no usable cache folder either",
         [&](const std::string& b)
         {
             // Root could write into both folders anyway, so it is their owner that rules them
             // out. The case runs as uid 0 only, so the expected name ends in "shared-0".
             WriteFile(b + "/shared", "");
             giveAway(b + "/cache");
             giveAway(b + "/home");
         },
         "<beside>", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0)
            continue;
        TempDir base;
        // Both folders must exist before prepare runs, because one case gives them away.
        mkdir((base / "cache").c_str(), 0700);
        mkdir((base / "home").c_str(), 0700);
        const ScopedEnvironment environment(
            {{"XDG_CACHE_HOME", base / "cache"}, {"HOME", base / "home"}});
        c.prepare(base.Path());
        const std::string shared = base / "shared";
        LogCapture log;
        const std::string chosen = DownloadFolder::ForThisUser(shared);
        const std::string expected = std::string(c.expected) == "<beside>"
                                         ? shared + "-" + std::to_string(geteuid())
                                         : base / c.expected;
        EXPECT_EQ(chosen, expected);
        // Leaving the shared folder must be logged by its name; keeping it needs no line.
        if (chosen != shared)
        {
            EXPECT_TRUE(log.Contains("Download dir " + Korvane::QuotedPath(shared))) << log.Text();
        }
        if (expected == base / "cache/korvane/downloads")
        {
            EXPECT_EQ(ModeOf(chosen), 0700u);
        }
    }
}

// One claim of a download at a time, even within one process (a lock is
// held by its open file, not by the process): the second is refused with
// the line that names the file. The lock file goes with the claim, unless
// its name leads to another file by then, which stays; the file is free to
// claim again afterwards (the control).
TEST(DownloadClaim, OneClaimAtATimeAndTheLockGoesWithIt)
{
    using Korvane::UpdateManager::DownloadFolder;
    TempDir base;
    const std::string folder = base / "downloads";
    const std::string file = folder + "/Foo.dmg";
    const std::string lock = file + ".lock";
    std::string refusal;
    {
        // Nothing has made the folder yet, so DownloadFolder has to create it before the lock can
        // lie in it.
        DownloadFolder first(folder);
        ASSERT_TRUE(first.Claim(file, refusal));
        EXPECT_TRUE(boost::filesystem::exists(lock));
        EXPECT_TRUE(first.Claim(file, refusal)) << "the holder claims it again";
        DownloadFolder second(folder);
        EXPECT_FALSE(second.Claim(file, refusal));
        EXPECT_EQ(refusal, "another updater is already downloading or installing " + file);
    }
    EXPECT_FALSE(boost::filesystem::exists(lock));

    // Cleared so that a failure of the next claim doesn't print the earlier refusal.
    refusal.clear();
    {
        DownloadFolder again(folder);
        ASSERT_TRUE(again.Claim(file, refusal)) << refusal;
        WriteFile(folder + "/other", "someone else's lock");
        // The rename puts another file under the lock's name while the claim still holds the one
        // it opened. Releasing the claim must notice that and leave the new file alone.
        ASSERT_EQ(rename((folder + "/other").c_str(), lock.c_str()), 0);
    }
    EXPECT_EQ(ReadFile(lock), "someone else's lock");
}
