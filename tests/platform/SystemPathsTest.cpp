// The sandbox relocates every system location, the carried files are found
// in it, the private folders refuse what another user could have chosen, and
// the translated-process query answers like a native process.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <functional>

#include "platform/CarriedFiles.h"
#include "platform/ServiceManager.h"
#include "platform/SystemPaths.h"
#include "platform/ToolPaths.h"
#include "platform/Translation.h"
#include "support/OtherUser.h"
#include "support/Requirements.h"
#include "support/Sandbox.h"
#include "support/TestSupport.h"

using namespace Korvane::Platform;
namespace fs = boost::filesystem;
namespace kt = Korvane::Test;

namespace
{
// An owner that is neither nobody nor root, for folders that must count as someone else's.
constexpr uid_t kOtherUid = kt::kNobodyUid - 1;

// The private folders as the user nobody finds them outside the sandbox,
// with the given HOME, XDG_RUNTIME_DIR and XDG_CACHE_HOME (empty: unset):
// the volumes folder and the downloads' folder, "<refused>" for an empty one.
struct PrivateFolders
{
    std::string volumes;
    std::string downloads;
};

// The lookup has to run under nobody's user id and with a changed environment, so it runs through
// RunAsUser() and sends its answer back through a pipe, as two lines: volumes first, downloads
// second. Failures of the plumbing give other texts than "<refused>", so they cannot pass for a
// refusal.
PrivateFolders PrivateFoldersAsNobody(const std::string& home, const std::string& runtime,
                                      const std::string& cache = "")
{
    int answer[2];
    if (pipe(answer) != 0)
        return {"<no pipe>", "<no pipe>"};
    kt::RunAsUser(kt::kNobodyUid,
                  [&]
                  {
                      // With the sandbox still named, the folders would be relocated into it and
                      // the rules for real homes would not be tried.
                      unsetenv("KORVANE_SANDBOX");
                      const auto set = [](const char* name, const std::string& value)
                      { value.empty() ? unsetenv(name) : setenv(name, value.c_str(), 1); };
                      set("HOME", home);
                      set("XDG_RUNTIME_DIR", runtime);
                      set("XDG_CACHE_HOME", cache);
                      std::vector<std::string> refusals;
                      const std::string volumes = VolumesFolder();
                      const std::string downloads = PrivateDownloadFolder(refusals);
                      // An empty answer is replaced by a visible word, so that each of the two
                      // lines always has content.
                      const std::string text = (volumes.empty() ? "<refused>" : volumes) + '\n' +
                                               (downloads.empty() ? "<refused>" : downloads);
                      return write(answer[1], text.data(), text.size()) > 0 ? 0 : 1;
                  });
    // This end must be closed before reading: while any writer remains open, read() never reports
    // the end and the loop would hang.
    close(answer[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(answer[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(answer[0]);
    // Splits at the first line break: "/h/a\n<refused>" gives "/h/a" and "<refused>". No line
    // break means that the lookup never answered.
    const auto newline = text.find('\n');
    if (newline == std::string::npos)
        return {"<no answer>", "<no answer>"};
    return {text.substr(0, newline), text.substr(newline + 1)};
}

std::string VolumesFolderAsNobody(const std::string& home, const std::string& runtime)
{
    return PrivateFoldersAsNobody(home, runtime).volumes;
}

// Only the last folder of the path gets the owner and mode; missing parents are made with the
// caller's own. A test that needs every step to belong to nobody must therefore make them one by
// one. The mode is set by chmod() since the umask would cut down one given at creation.
void MakeFolder(const std::string& path, uid_t owner, int mode)
{
    fs::create_directories(path);
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
}
}  // namespace

TEST(SystemPaths, SandboxRelocatesEverySystemLocation)
{
    Korvane::Test::Sandbox sandbox;
    // The closing slash keeps a neighbour whose name merely starts like the sandbox's, such as
    // "/tmp/ab" beside "/tmp/a", from counting as inside.
    const std::string root = sandbox.Path() + "/";
    for (const std::string& path :
         {ServiceFolder(true), ServiceFolder(false), HelperInstallFolder(),
          HelperConfigurationPath(), HelperPidPath(), InstallTarget(), VolumesFolder(),
          AttachedVolumesRecordPath(), ApprovalPath(), OpenedRecordPath(), InstallerPath(),
          ReceiptsFolder(), UnitFolder()})
    {
        EXPECT_EQ(path.compare(0, root.size(), root), 0) << path;
    }
    struct stat status
    {
    };
    // No one else made the folder here: asking for its path is enough to create it. The mask below
    // leaves the permission bits without the file type.
    ASSERT_EQ(stat(VolumesFolder().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST(VolumesFolder, WithNeitherXdgRuntimeDirNorHomeItIsRefused)
{
    KORVANE_REQUIRE_ROOT();
    // A folder that was there before says nothing about this test, so its absence is checked only
    // if it was absent at the start.
    const bool sharedFallbackExisted = fs::exists("/tmp/.cache/korvane");
    EXPECT_EQ(VolumesFolderAsNobody("", ""), "<refused>");
    // A relative HOME would depend on the working folder, and it is refused like a missing one.
    EXPECT_EQ(VolumesFolderAsNobody("relative/home", ""), "<refused>");
    if (!sharedFallbackExisted)
    {
        EXPECT_FALSE(fs::exists("/tmp/.cache/korvane"));
    }
}

// One check serves both folders: every rule (a real folder, this user's,
// closed to its group, closed to everyone else) holds for each folder on the
// way, and each rule has a case that only it refuses.
TEST(PrivateFolders, RefuseEveryFolderOnTheWayThatAnotherUserControls)
{
    // Giving folders to other users and running as nobody both need root.
    KORVANE_REQUIRE_ROOT();
    const uid_t nobody = kt::kNobodyUid;
    const char* const kRefused = "<refused>";
    const char* const kHomeVolumes = "home/.cache/korvane/volumes";
    const char* const kHomeDownloads = "home/.cache/korvane/downloads";
    // Each folder of the way below home as nobody's own, then the last one
    // with the given mode.
    const auto ownWay = [](const std::string& b, const std::string& below, int mode)
    {
        std::string path = b + "/home";
        for (size_t start = 0; start < below.size();)
        {
            const size_t end = std::min(below.find('/', start), below.size());
            path += "/" + below.substr(start, end - start);
            MakeFolder(path, nobody, end == below.size() ? mode : 0700);
            start = end + 1;
        }
    };
    // The target is a flawless private folder of nobody's, and the link is nobody's too, so a
    // refusal can only be due to its being a link. lchown() is needed because chown() would change
    // the target instead.
    const auto link = [](const std::string& b, const std::string& at)
    {
        MakeFolder(b + "/elsewhere", nobody, 0700);
        fs::create_symlink(b + "/elsewhere", b + "/" + at);
        ASSERT_EQ(lchown((b + "/" + at).c_str(), nobody, nobody), 0);
    };
    // Each faulty case breaks one rule where it can: 0770 opens a folder to its group alone and
    // 0703 to everyone but the group, so a check that tests only one of the two sets of bits fails
    // a case. A bad runtime or cache folder falls back to home, but a bad folder below home has
    // nothing to fall back to.
    const struct
    {
        const char* name;
        std::function<void(const std::string& base)> prepare;
        const char* runtime;    // XDG_RUNTIME_DIR below the base, or none
        const char* cache;      // XDG_CACHE_HOME below the base, or none
        const char* volumes;    // expected, below the base, or "<refused>"
        const char* downloads;  // the same
    } cases[] = {
        {"a private home", [](const std::string&) {}, "", "", kHomeVolumes, kHomeDownloads},
        {"a private runtime folder",
         [&](const std::string& b) { MakeFolder(b + "/run", nobody, 0700); }, "run", "",
         "run/korvane-volumes", kHomeDownloads},
        {"a runtime folder of another user falls back to home",
         [&](const std::string& b) { MakeFolder(b + "/run", kOtherUid, 0700); }, "run", "",
         kHomeVolumes, kHomeDownloads},
        {"a private cache folder",
         [&](const std::string& b) { MakeFolder(b + "/cache", nobody, 0700); }, "", "cache",
         kHomeVolumes, "cache/korvane/downloads"},
        {"a cache folder of another user falls back to home",
         [&](const std::string& b) { MakeFolder(b + "/cache", kOtherUid, 0700); }, "", "cache",
         kHomeVolumes, kHomeDownloads},
        {"a home of another user",
         [&](const std::string& b) { MakeFolder(b + "/home", kOtherUid, 0755); }, "", "", kRefused,
         kRefused},
        {"a home everybody may write",
         [&](const std::string& b) { MakeFolder(b + "/home", nobody, 0777); }, "", "", kRefused,
         kRefused},
        {"a .cache folder of another user",
         [&](const std::string& b) { MakeFolder(b + "/home/.cache", kOtherUid, 0777); }, "", "",
         kRefused, kRefused},
        // Its owner may replace what lies inside at any time.
        {"a korvane folder of another user, closed to others",
         [&](const std::string& b)
         {
             ownWay(b, ".cache", 0700);
             // Only this middle folder has the wrong owner. The two inside it are nobody's own and
             // private, so a check of the last folder alone would accept them.
             MakeFolder(b + "/home/.cache/korvane", kOtherUid, 0755);
             MakeFolder(b + "/home/.cache/korvane/volumes", nobody, 0700);
             MakeFolder(b + "/home/.cache/korvane/downloads", nobody, 0700);
         },
         "", "", kRefused, kRefused},
        {"a .cache folder its group may write",
         [&](const std::string& b) { MakeFolder(b + "/home/.cache", nobody, 0770); }, "", "",
         kRefused, kRefused},
        {"a .cache folder everyone but its group may write",
         [&](const std::string& b) { MakeFolder(b + "/home/.cache", nobody, 0703); }, "", "",
         kRefused, kRefused},
        {"a link in place of the .cache folder",
         [&](const std::string& b) { link(b, "home/.cache"); }, "", "", kRefused, kRefused},
        {"a link in place of the korvane folder",
         [&](const std::string& b)
         {
             // .cache is made properly first, which leaves the link one level down as the only
             // fault.
             MakeFolder(b + "/home/.cache", nobody, 0700);
             link(b, "home/.cache/korvane");
         },
         "", "", kRefused, kRefused},
        {"a link in place of the volumes folder",
         [&](const std::string& b)
         {
             // The shared part of the way is sound and only the volumes folder is a link, so the
             // downloads must still be granted.
             ownWay(b, ".cache/korvane", 0700);
             link(b, "home/.cache/korvane/volumes");
         },
         "", "", kRefused, kHomeDownloads},
        {"a link in place of the downloads folder",
         [&](const std::string& b)
         {
             ownWay(b, ".cache/korvane", 0700);
             link(b, "home/.cache/korvane/downloads");
         },
         "", "", kHomeVolumes, kRefused},
        {"a volumes folder its group may write",
         [&](const std::string& b) { ownWay(b, ".cache/korvane/volumes", 0770); }, "", "", kRefused,
         kHomeDownloads},
        {"a downloads folder everyone may write",
         [&](const std::string& b) { ownWay(b, ".cache/korvane/downloads", 0707); }, "", "",
         kHomeVolumes, kRefused},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.name);
        kt::TempDir base;
        // Nobody has to be able to pass through the base folder, or each case would be refused for
        // that reason instead of its own.
        fs::permissions(base.Path(), fs::perms(0755));
        // Every case starts from a sound home; a case that needs a bad one calls MakeFolder() on
        // it again, which changes the owner and mode of the existing folder.
        MakeFolder(base / "home", nobody, 0700);
        item.prepare(base.Path());
        // An empty entry stays empty instead of becoming the base folder itself, so the variable
        // is unset in the lookup.
        const auto below = [&](const char* relative)
        { return *relative ? base / relative : std::string(); };
        // The refusal mark passes through as it is; anything else is a path below this round's
        // base.
        const auto expected = [&](const char* relative)
        { return relative[0] == '<' ? std::string(relative) : base / relative; };
        const PrivateFolders found =
            PrivateFoldersAsNobody(base / "home", below(item.runtime), below(item.cache));
        EXPECT_EQ(found.volumes, expected(item.volumes));
        EXPECT_EQ(found.downloads, expected(item.downloads));
        // A refusal that comes too late would already have left a folder in the link's target:
        // korvane if .cache was followed, volumes or downloads if korvane was.
        EXPECT_FALSE(fs::exists(base / "elsewhere/korvane")) << "created through a link";
        EXPECT_FALSE(fs::exists(base / "elsewhere/volumes")) << "created through a link";
        EXPECT_FALSE(fs::exists(base / "elsewhere/downloads")) << "created through a link";
    }
}

TEST(CarriedFiles, SandboxResourcesCarryTheHelperAndTools)
{
    Korvane::Test::Sandbox sandbox;
    sandbox.CarryBuildFiles();
    EXPECT_EQ(CarriedFilesFolder(), sandbox / "resources");
    EXPECT_EQ(FindCarriedFile(kHelperPropertyListName),
              sandbox / "resources/InstallHelper-Info.plist");
    EXPECT_EQ(FindCarriedFile(kHelperExecutableName), sandbox / "resources/InstallHelper");
    EXPECT_EQ(DiskImageToolPath(), sandbox / "resources/hdiutil");
    EXPECT_EQ(FindCarriedFile("missing.plist"), "");
    // A name that leads out of the folder finds nothing, and neither does an empty one, which
    // would otherwise name the folder itself.
    EXPECT_EQ(FindCarriedFile("../approval"), "");
    EXPECT_EQ(FindCarriedFile(""), "");
}

TEST(CarriedFiles, WithoutSandboxResourcesTheyAreBesideTheExecutable)
{
    Korvane::Test::Sandbox sandbox;
    // The sandbox here carries no files, so the lookup goes by the running program: one at
    // "/b/bin/t" leads to "/b/libexec/korvane".
    const fs::path executable = fs::canonical("/proc/self/exe");
    EXPECT_EQ(CarriedFilesFolder(),
              (executable.parent_path().parent_path() / "libexec/korvane").string());
}

TEST(Translation, NativeProcessHasNoSuchEntryAndTheSeamAnswersTranslated)
{
    // A value that neither answer uses, so the checks can tell an untouched variable from one that
    // was written.
    int32_t value = 42;
    EXPECT_EQ(QueryProcessTranslated(value), ENOENT);
    EXPECT_EQ(value, 42);

    SetTranslatedAnswerForTesting(TranslatedAnswer{0, 1});
    EXPECT_EQ(QueryProcessTranslated(value), 0);
    EXPECT_EQ(value, 1);

    // The error comes first and the value second. On an error the value, here 0, must not reach
    // the caller's variable.
    SetTranslatedAnswerForTesting(TranslatedAnswer{EPERM, 0});
    value = 42;
    EXPECT_EQ(QueryProcessTranslated(value), EPERM);
    EXPECT_EQ(value, 42);

    // The answer set for testing holds until it is cleared, so it is taken back here before other
    // tests in the process ask.
    SetTranslatedAnswerForTesting(std::nullopt);
    EXPECT_EQ(QueryProcessTranslated(value), ENOENT);
}
