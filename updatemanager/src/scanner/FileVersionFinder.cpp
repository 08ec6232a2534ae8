/*
 * Looks for a bundle at a path and then reads the version from the property list inside it. The
 * found flag and the return value are separate answers: a bundle that exists without a usable
 * version sets found and returns false.
 */
#include "scanner/FileVersionFinder.h"

#include <boost/filesystem/operations.hpp>

#include "basictools/CLog.h"
#include "scanner/BundleVersion.h"
#include "scanner/PathMacros.h"

namespace Korvane::UpdateManager
{

FileVersionFinder::FileVersionFinder(const std::string& path) : path_(ExpandPathMacros(path)) {}

bool FileVersionFinder::PathExists() const
{
    boost::system::error_code error;
    // symlink_status does not follow links, so a link whose target is gone still counts as
    // existing.
    const auto status = boost::filesystem::symlink_status(path_, error);
    return !error && boost::filesystem::exists(status);
}

bool FileVersionFinder::FindVersion(std::string& version, bool& found)
{
    found = PathExists();
    if (!found)
        return false;
    if (!ReadPropertyListVersion(path_ + "/Contents/Info.plist", version))
        return false;
    if (version.empty())
        return false;
    CLog::GetInstance()->Log("update_manager", CLog::Debug, "FileVersion: Found version ", version,
                             " for item ", path_);
    return true;
}

}  // namespace Korvane::UpdateManager
