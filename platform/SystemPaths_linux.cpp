#include "platform/SystemPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <boost/algorithm/string/join.hpp>

#include "basictools/CLog.h"
#include "platform/PrivateFolder.h"

namespace Korvane::Platform
{

const char* const kHelperConfigurationFileName = "InstallHelper.json";

namespace
{
const char* const kPrivilegedServiceFolder = "/run/korvane";
// Not the carried-files folder of an installed updater (<prefix>/libexec/korvane):
// the helper's root-owned home must never be the tree it is blessed from.
const char* const kHelperInstallFolder = "/usr/local/libexec/korvane-helper";
const char* const kReceiptsFolder = "/usr/local/libexec/korvane-receipts";
// The Debian package's programs and its helper's home. Receipts stay in the
// one folder above whichever helper installed them, so that a package and a
// blessing never keep two records of what is installed.
const char* const kPackagedProgramsFolder = "/usr/libexec/korvane";
const char* const kPackagedUpdater = "/usr/bin/updater";
const char* const kPackagedHelperHome = "/var/lib/korvane-updater";

std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    // An unset variable and an empty one give the same result, so setting KORVANE_SANDBOX to
    // nothing means no sandbox.
    return value ? value : "";
}

// $XDG_RUNTIME_DIR/<runtimeName>, else ~/.cache/korvane/<cacheName>, made
// private on the way; empty when neither is usable. There is deliberately no
// shared fallback such as the temporary folder.
std::string UserPrivateFolder(const std::string& runtimeName, const std::string& cacheName)
{
    std::vector<std::string> refusals;
    const std::string folder =
        FirstPrivateFolder({{Environment("XDG_RUNTIME_DIR"), {runtimeName}, "XDG_RUNTIME_DIR"},
                            {Environment("HOME"), {".cache", "korvane", cacheName}, "HOME"}},
                           refusals);
    // The refusals of all candidates go into one log entry; the caller sees only the empty path.
    if (folder.empty())
        CLog::GetInstance()->Log("install", CLog::Error, "No private folder for ", cacheName,
                                 ": neither XDG_RUNTIME_DIR nor HOME names a folder that this user "
                                 "owns and nobody else may write (",
                                 boost::algorithm::join(refusals, "; "), ")");
    return folder;
}
}  // namespace

std::string SandboxFolder()
{
    return Environment("KORVANE_SANDBOX");
}

std::string ServiceFolder(bool privileged)
{
    const std::string sandbox = SandboxFolder();
    // In a sandbox, privileged and per-user services share one folder, so privileged makes no
    // difference here.
    if (!sandbox.empty())
        return sandbox + "/services";
    if (privileged)
        return kPrivilegedServiceFolder;
    return UserPrivateFolder("korvane-services", "services");
}

unsigned PrivilegedListenerUid()
{
    // Connection compares this uid with that of the listener: root normally, and the current user
    // in a sandbox, where the listener need not run as root.
    return SandboxFolder().empty() ? 0 : static_cast<unsigned>(getuid());
}

HelperLayout BlessedHelperLayout()
{
    const std::string sandbox = SandboxFolder();
    HelperLayout layout;
    layout.home = sandbox.empty() ? kHelperInstallFolder : sandbox + "/helper";
    layout.executable = layout.home + "/com.Korvane.InstallHelper";
    layout.propertyList = layout.home + "/com.Korvane.InstallHelper.plist";
    layout.installer = layout.home + "/installer";
    layout.packageKeys = layout.home + "/package-keys.pem";
    return layout;
}

HelperLayout PackagedHelperLayout()
{
    const std::string sandbox = SandboxFolder();
    const std::string root = sandbox.empty() ? "" : sandbox + "/packaged";
    const std::string programs = root + kPackagedProgramsFolder;
    HelperLayout layout;
    layout.home = sandbox.empty() ? kPackagedHelperHome : root + "/state";
    layout.executable = programs + "/InstallHelper";
    layout.propertyList = programs + "/InstallHelper-Info.plist";
    layout.installer = programs + "/installer";
    layout.packageKeys = programs + "/package-keys.pem";
    return layout;
}

std::string PackagedUpdaterPath()
{
    const std::string sandbox = SandboxFolder();
    return (sandbox.empty() ? "" : sandbox + "/packaged") + kPackagedUpdater;
}

bool PackagedHelperInstalled()
{
    const HelperLayout packaged = PackagedHelperLayout();
    struct stat status
    {
    };
    return access(packaged.executable.c_str(), X_OK) == 0 &&
           stat(packaged.Configuration().c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

HelperLayout InstalledHelperLayout()
{
    return PackagedHelperInstalled() ? PackagedHelperLayout() : BlessedHelperLayout();
}

std::string HelperHomeOfInstaller(const std::string& installerFolder)
{
    const HelperLayout packaged = PackagedHelperLayout();
    if (installerFolder + "/installer" == packaged.installer)
        return packaged.home;
    return installerFolder;
}

std::string HelperInstallFolder()
{
    return InstalledHelperLayout().home;
}

std::string HelperExecutablePath()
{
    return InstalledHelperLayout().executable;
}

std::string HelperPropertyListPath()
{
    return InstalledHelperLayout().propertyList;
}

std::string HelperConfigurationPath()
{
    return InstalledHelperLayout().Configuration();
}

std::string HelperPidPath()
{
    const std::string sandbox = SandboxFolder();
    return sandbox.empty() ? std::string(kPrivilegedServiceFolder) + "/InstallHelper.pid"
                           : sandbox + "/helper.pid";
}

std::string ReceiptsFolder()
{
    const std::string sandbox = SandboxFolder();
    return sandbox.empty() ? kReceiptsFolder : sandbox + "/receipts";
}

std::string InstallTarget()
{
    const std::string sandbox = SandboxFolder();
    return sandbox.empty() ? "/" : sandbox + "/target";
}

std::string VolumesFolder()
{
    const std::string sandbox = SandboxFolder();
    // Outside a sandbox, asking for the path also creates the folder and may log an error.
    if (sandbox.empty())
        return UserPrivateFolder("korvane-volumes", "volumes");
    const PrivateFolderCandidate inSandbox{sandbox, {"volumes"}, "KORVANE_SANDBOX"};
    // MakePrivateFolder returns an empty text on success, so empty here means that the folder can
    // be used.
    return MakePrivateFolder(inSandbox).empty() ? inSandbox.Path() : std::string();
}

std::string PrivateDownloadFolder(std::vector<std::string>& refusals)
{
    // Unlike UserPrivateFolder this logs nothing; the refusals go back to the caller to report.
    return FirstPrivateFolder(
        {{Environment("XDG_CACHE_HOME"), {"korvane", "downloads"}, "XDG_CACHE_HOME"},
         {Environment("HOME"), {".cache", "korvane", "downloads"}, "HOME"}},
        refusals);
}

std::string AttachedVolumesRecordPath()
{
    const std::string folder = VolumesFolder();
    // The suffix extends the folder's own name, so the record lies beside the folder and not among
    // the volumes: "volumes" gives "volumes.attached".
    return folder.empty() ? std::string() : folder + ".attached";
}

std::string OpenedRecordPath()
{
    const std::string sandbox = SandboxFolder();
    // Empty outside a sandbox, which callers must take as no record at all.
    return sandbox.empty() ? std::string() : sandbox + "/opened";
}

std::string ApprovalPath()
{
    const std::string sandbox = SandboxFolder();
    // As with the opened record, there is an approval path only in a sandbox.
    return sandbox.empty() ? std::string() : sandbox + "/approval";
}

}  // namespace Korvane::Platform
