/*
 * Locates files that are installed with the program. FindCarriedFile looks only in the folder that
 * CarriedFilesFolder picks: the sandbox's resources if that folder exists, otherwise one placed
 * relative to the executable.
 */
#include "platform/CarriedFiles.h"

#include <boost/filesystem.hpp>

#include "basictools/Resources.h"
#include "platform/SystemPaths.h"

namespace Korvane::Platform
{

const char* const kHelperExecutableName = "InstallHelper";
const char* const kHelperPropertyListName = "InstallHelper-Info.plist";
const char* const kPackageKeysName = "package-keys.pem";

namespace
{
std::string ExecutableFolder()
{
    const std::string module = GetModuleFullPath();
    if (module.empty())
        return {};
    boost::system::error_code error;
    // Links are resolved so that a program started through a link finds the files beside its real
    // location.
    const auto resolved = boost::filesystem::canonical(module, error);
    return error ? GetParentFolder(module) : resolved.parent_path().string();
}
}  // namespace

std::string CarriedFilesFolder()
{
    const std::string sandbox = SandboxFolder();
    boost::system::error_code error;
    if (!sandbox.empty() && boost::filesystem::is_directory(sandbox + "/resources", error))
        return sandbox + "/resources";
    const std::string folder = ExecutableFolder();
    if (folder.empty())
        return {};
    // "/opt/k/bin/app" leads to "/opt/k/libexec/korvane", which is returned without a test that it
    // exists.
    const auto carried = boost::filesystem::path(folder).parent_path() / "libexec" / "korvane";
    return carried.lexically_normal().string();
}

std::string FindCarriedFile(const std::string& name)
{
    const std::string folder = CarriedFilesFolder();
    // Refusing a slash keeps the lookup to names directly in the folder.
    if (folder.empty() || name.empty() || name.find('/') != std::string::npos)
        return {};
    const std::string path = folder + "/" + name;
    boost::system::error_code error;
    return boost::filesystem::is_regular_file(path, error) ? path : std::string();
}

}  // namespace Korvane::Platform
