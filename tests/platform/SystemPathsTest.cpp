// The sandbox relocates every system location, the carried files are found
// in it, and the translated-process query answers like a native process.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <cerrno>

#include "platform/CarriedFiles.h"
#include "platform/SystemPaths.h"
#include "platform/ToolPaths.h"
#include "platform/Translation.h"
#include "tests/support/Sandbox.h"

using namespace Korvane::Platform;
namespace fs = boost::filesystem;

TEST(SystemPaths, SandboxRelocatesEverySystemLocation)
{
    Korvane::Test::Sandbox sandbox;
    const std::string root = sandbox.Path() + "/";
    for (const std::string& path :
         {ServiceFolder(true), ServiceFolder(false), HelperInstallFolder(),
          HelperConfigurationPath(), HelperPidPath(), InstallTarget(), VolumesFolder(),
          AttachedVolumesRecordPath(), ApprovalPath(), OpenedRecordPath(), InstallerPath()})
    {
        EXPECT_EQ(path.compare(0, root.size(), root), 0) << path;
    }
    struct stat status
    {
    };
    ASSERT_EQ(stat(VolumesFolder().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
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
