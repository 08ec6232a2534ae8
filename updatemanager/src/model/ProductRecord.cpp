/*
 * Builds product records and picks the uninstaller to offer: the first candidate path that exists
 * on disk, provided the installed version is recent enough.
 */
#include "model/ProductRecord.h"

#include <boost/filesystem/operations.hpp>

#include "packages/VersionToNumber.h"

namespace Korvane::UpdateManager
{

using Packages::VersionToNumber;

namespace
{
// A failing query counts as "not there": the uninstaller is then not offered.
bool PathExists(const std::string& path)
{
    boost::system::error_code error;
    return boost::filesystem::exists(path, error) && !error;
}
}  // namespace

ProductRecord::ProductRecord(ProductIdentity productIdentity, std::string productName,
                             std::string productInstalledVersion)
    : identity(std::move(productIdentity)),
      name(std::move(productName)),
      installedVersion(std::move(productInstalledVersion))
{
}

void ProductRecord::UpdateUninstaller()
{
    // Reset first, so every early return leaves "not found" with index 0.
    uninstallerIndex = 0;
    uninstallerFound = false;
    if (uninstallerPaths.empty())
        return;
    if (!uninstallerMinVersion.empty() &&
        VersionToNumber(installedVersion) < VersionToNumber(uninstallerMinVersion))
        return;
    for (size_t index = 0; index < uninstallerPaths.size(); ++index)
    {
        // List order is the preference: if only the third of three paths exists, the index becomes
        // 2.
        if (PathExists(uninstallerPaths[index]))
        {
            uninstallerFound = true;
            uninstallerIndex = static_cast<unsigned>(index);
            return;
        }
    }
}

// A path is returned even when no candidate was found, so only uninstallerFound tells whether it
// exists. The fallback covers an index left beyond a list that has since shrunk.
std::string ProductRecord::UninstallerPath() const
{
    if (uninstallerIndex < uninstallerPaths.size())
        return uninstallerPaths[uninstallerIndex];
    if (!uninstallerPaths.empty())
        return uninstallerPaths.front();
    return {};
}

}  // namespace Korvane::UpdateManager
