#include "platform/SystemPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "basictools/CLog.h"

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

std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A folder owned by this user that nobody else may write: nobody else can
// then add, remove or replace anything inside it.
bool IsPrivateFolder(int fd)
{
    struct stat status
    {
    };
    return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Creates or reuses base/components..., each one a real folder (links are
// not followed) that IsPrivateFolder accepts, starting from a base that it
// accepts too; the last one is made 0700. The chain from a private base is
// what keeps another user from choosing where the folder lands.
bool MakePrivateFolder(const std::string& base, const std::vector<std::string>& components)
{
    if (base.empty() || base[0] != '/')
        return false;
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool usable = fd >= 0 && IsPrivateFolder(fd);
    for (size_t i = 0; usable && i < components.size(); ++i)
    {
        const char* name = components[i].c_str();
        if (mkdirat(fd, name, 0700) != 0 && errno != EEXIST)
            usable = false;
        const int next =
            usable ? openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        close(fd);
        fd = next;
        usable = fd >= 0 && IsPrivateFolder(fd);
    }
    if (usable)
        usable = fchmod(fd, 0700) == 0;
    if (fd >= 0)
        close(fd);
    return usable;
}

std::string JoinPath(const std::string& base, const std::vector<std::string>& components)
{
    std::string path = base;
    for (const auto& component : components)
        path += "/" + component;
    return path;
}

// $XDG_RUNTIME_DIR/<runtimeName>, else ~/.cache/korvane/<cacheName>, made
// private on the way; empty when neither is usable. There is deliberately no
// shared fallback such as the temporary folder.
std::string UserPrivateFolder(const std::string& runtimeName, const std::string& cacheName)
{
    const std::vector<std::pair<std::string, std::vector<std::string>>> candidates = {
        {Environment("XDG_RUNTIME_DIR"), {runtimeName}},
        {Environment("HOME"), {".cache", "korvane", cacheName}},
    };
    for (const auto& [base, components] : candidates)
    {
        if (MakePrivateFolder(base, components))
            return JoinPath(base, components);
    }
    CLog::GetInstance()->Log("install", CLog::Error, "No private folder for ", cacheName,
                             ": neither XDG_RUNTIME_DIR nor HOME names a folder that this user "
                             "owns and nobody else may write");
    return {};
}
}  // namespace

std::string SandboxFolder()
{
    return Environment("KORVANE_SANDBOX");
}

std::string ServiceFolder(bool privileged)
{
    const std::string sandbox = SandboxFolder();
    if (!sandbox.empty())
        return sandbox + "/services";
    if (privileged)
        return kPrivilegedServiceFolder;
    return UserPrivateFolder("korvane-services", "services");
}

unsigned PrivilegedListenerUid()
{
    return SandboxFolder().empty() ? 0 : static_cast<unsigned>(getuid());
}

std::string HelperInstallFolder()
{
    const std::string sandbox = SandboxFolder();
    return sandbox.empty() ? kHelperInstallFolder : sandbox + "/helper";
}

std::string HelperExecutablePath()
{
    return HelperInstallFolder() + "/com.Korvane.InstallHelper";
}

std::string HelperPropertyListPath()
{
    return HelperInstallFolder() + "/com.Korvane.InstallHelper.plist";
}

std::string HelperConfigurationPath()
{
    return HelperInstallFolder() + "/" + kHelperConfigurationFileName;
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
    if (sandbox.empty())
        return UserPrivateFolder("korvane-volumes", "volumes");
    return MakePrivateFolder(sandbox, {"volumes"}) ? sandbox + "/volumes" : std::string();
}

std::string AttachedVolumesRecordPath()
{
    const std::string folder = VolumesFolder();
    return folder.empty() ? std::string() : folder + ".attached";
}

std::string OpenedRecordPath()
{
    const std::string sandbox = SandboxFolder();
    return sandbox.empty() ? std::string() : sandbox + "/opened";
}

std::string ApprovalPath()
{
    const std::string sandbox = SandboxFolder();
    return sandbox.empty() ? std::string() : sandbox + "/approval";
}

}  // namespace Korvane::Platform
