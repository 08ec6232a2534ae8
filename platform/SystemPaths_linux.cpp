#include "platform/SystemPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdlib>

namespace Korvane::Platform
{

const char* const kHelperConfigurationFileName = "InstallHelper.json";

namespace
{
const char* const kPrivilegedServiceFolder = "/run/korvane";
// Not the carried-files folder of an installed updater (<prefix>/libexec/korvane):
// the helper's root-owned home must never be the tree it is blessed from.
const char* const kHelperInstallFolder = "/usr/local/libexec/korvane-helper";

std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string Home()
{
    std::string home = Environment("HOME");
    return home.empty() ? "/tmp" : home;
}

std::string UserRuntimeFolder(const std::string& runtimeName, const std::string& cacheName)
{
    const std::string runtime = Environment("XDG_RUNTIME_DIR");
    if (!runtime.empty())
        return runtime + "/" + runtimeName;
    return Home() + "/.cache/korvane/" + cacheName;
}

bool MakePrivateFolder(const std::string& folder)
{
    boost::system::error_code error;
    boost::filesystem::create_directories(folder, error);
    if (error || !boost::filesystem::is_directory(folder, error))
        return false;
    return chmod(folder.c_str(), 0700) == 0;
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
    return UserRuntimeFolder("korvane-services", "services");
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

std::string InstallTarget()
{
    const std::string sandbox = SandboxFolder();
    return sandbox.empty() ? "/" : sandbox + "/target";
}

std::string VolumesFolder()
{
    const std::string sandbox = SandboxFolder();
    const std::string folder =
        sandbox.empty() ? UserRuntimeFolder("korvane-volumes", "volumes") : sandbox + "/volumes";
    return MakePrivateFolder(folder) ? folder : std::string();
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
