// The sandbox relocates every system location, the carried files are found
// in it, the private folders refuse what another user could have chosen, and
// the translated-process query answers like a native process.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <functional>

#include "platform/CarriedFiles.h"
#include "platform/ServiceManager.h"
#include "platform/SystemPaths.h"
#include "platform/ToolPaths.h"
#include "platform/Translation.h"
#include "tests/support/OtherUser.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TestSupport.h"

using namespace Korvane::Platform;
namespace fs = boost::filesystem;
namespace kt = Korvane::Test;

namespace
{
constexpr uid_t kOtherUid = kt::kNobodyUid - 1;

// The volumes folder as the user nobody finds it outside the sandbox, with
// the given HOME and XDG_RUNTIME_DIR (empty: unset); "<refused>" when empty.
std::string VolumesFolderAsNobody(const std::string& home, const std::string& runtime)
{
    int answer[2];
    if (pipe(answer) != 0)
        return "<no pipe>";
    kt::RunAsUser(kt::kNobodyUid,
                  [&]
                  {
                      unsetenv("KORVANE_SANDBOX");
                      home.empty() ? unsetenv("HOME") : setenv("HOME", home.c_str(), 1);
                      runtime.empty() ? unsetenv("XDG_RUNTIME_DIR")
                                      : setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
                      const std::string folder = VolumesFolder();
                      const std::string text = folder.empty() ? "<refused>" : folder;
                      return write(answer[1], text.data(), text.size()) > 0 ? 0 : 1;
                  });
    close(answer[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(answer[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(answer[0]);
    return text;
}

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
    ASSERT_EQ(stat(VolumesFolder().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST(VolumesFolder, WithNeitherXdgRuntimeDirNorHomeItIsRefused)
{
    const bool sharedFallbackExisted = fs::exists("/tmp/.cache/korvane");
    EXPECT_EQ(VolumesFolderAsNobody("", ""), "<refused>");
    EXPECT_EQ(VolumesFolderAsNobody("relative/home", ""), "<refused>");
    if (!sharedFallbackExisted)
    {
        EXPECT_FALSE(fs::exists("/tmp/.cache/korvane"));
    }
}

TEST(VolumesFolder, RefusesEveryFolderOnTheWayThatAnotherUserControls)
{
    const uid_t nobody = kt::kNobodyUid;
    const struct
    {
        const char* name;
        std::function<void(const std::string& base)> prepare;
        const char* runtime;   // XDG_RUNTIME_DIR below the base, or none
        const char* expected;  // below the base, or "<refused>"
    } cases[] = {
        {"a private home", [](const std::string&) {}, "", "home/.cache/korvane/volumes"},
        {"a private runtime folder",
         [&](const std::string& b) { MakeFolder(b + "/run", nobody, 0700); }, "run",
         "run/korvane-volumes"},
        {"a runtime folder of another user falls back to home",
         [&](const std::string& b) { MakeFolder(b + "/run", kOtherUid, 0700); }, "run",
         "home/.cache/korvane/volumes"},
        {"a home of another user",
         [&](const std::string& b) { MakeFolder(b + "/home", kOtherUid, 0755); }, "", "<refused>"},
        {"a home everybody may write",
         [&](const std::string& b) { MakeFolder(b + "/home", nobody, 0777); }, "", "<refused>"},
        {"a cache folder of another user",
         [&](const std::string& b) { MakeFolder(b + "/home/.cache", kOtherUid, 0777); }, "",
         "<refused>"},
        {"a link in place of the cache folder",
         [&](const std::string& b)
         {
             MakeFolder(b + "/elsewhere", nobody, 0700);
             fs::create_symlink(b + "/elsewhere", b + "/home/.cache");
             ASSERT_EQ(lchown((b + "/home/.cache").c_str(), nobody, nobody), 0);
         },
         "", "<refused>"},
        {"a link in place of the volumes folder",
         [&](const std::string& b)
         {
             MakeFolder(b + "/home/.cache/korvane", nobody, 0700);
             MakeFolder(b + "/elsewhere", nobody, 0700);
             fs::create_symlink(b + "/elsewhere", b + "/home/.cache/korvane/volumes");
             ASSERT_EQ(lchown((b + "/home/.cache/korvane/volumes").c_str(), nobody, nobody), 0);
         },
         "", "<refused>"},
        {"a volumes folder its group may write",
         [&](const std::string& b)
         { MakeFolder(b + "/home/.cache/korvane/volumes", nobody, 0770); },
         "", "<refused>"},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.name);
        kt::TempDir base;
        fs::permissions(base.Path(), fs::perms(0755));
        MakeFolder(base / "home", nobody, 0700);
        item.prepare(base.Path());
        const std::string runtime = *item.runtime ? base / item.runtime : std::string();
        const std::string expected = item.expected[0] == '<' ? item.expected : base / item.expected;
        EXPECT_EQ(VolumesFolderAsNobody(base / "home", runtime), expected);
        EXPECT_FALSE(fs::exists(base / "elsewhere/korvane")) << "created through a link";
        EXPECT_FALSE(fs::exists(base / "elsewhere/volumes")) << "created through a link";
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
    EXPECT_EQ(FindCarriedFile("../approval"), "");
    EXPECT_EQ(FindCarriedFile(""), "");
}

TEST(CarriedFiles, WithoutSandboxResourcesTheyAreBesideTheExecutable)
{
    Korvane::Test::Sandbox sandbox;
    const fs::path executable = fs::canonical("/proc/self/exe");
    EXPECT_EQ(CarriedFilesFolder(),
              (executable.parent_path().parent_path() / "libexec/korvane").string());
}

TEST(Translation, NativeProcessHasNoSuchEntryAndTheSeamAnswersTranslated)
{
    int32_t value = 42;
    EXPECT_EQ(QueryProcessTranslated(value), ENOENT);
    EXPECT_EQ(value, 42);

    SetTranslatedAnswerForTesting(TranslatedAnswer{0, 1});
    EXPECT_EQ(QueryProcessTranslated(value), 0);
    EXPECT_EQ(value, 1);

    SetTranslatedAnswerForTesting(TranslatedAnswer{EPERM, 0});
    value = 42;
    EXPECT_EQ(QueryProcessTranslated(value), EPERM);
    EXPECT_EQ(value, 42);

    SetTranslatedAnswerForTesting(std::nullopt);
    EXPECT_EQ(QueryProcessTranslated(value), ENOENT);
}
