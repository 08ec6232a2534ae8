#include "helper/UninstallerCheck.h"

#include <sys/stat.h>

#include <boost/filesystem.hpp>

#include "platform/SystemPaths.h"

namespace Korvane::Helper
{

namespace
{
namespace fs = boost::filesystem;

const char* const kShell = "/bin/sh";

bool TrustedOwner(const struct stat& status, unsigned trustedUid)
{
    return status.st_uid == 0 || status.st_uid == trustedUid;
}

bool WritableByOthers(const struct stat& status)
{
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Checks the folder at path, whose entry on the way to the script is child.
bool IsTrustedFolder(const std::string& path, const struct stat& child, unsigned trustedUid,
                     std::string& reason)
{
    struct stat status
    {
    };
    if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    {
        reason = "the uninstaller's folder " + path + " is not a folder";
        return false;
    }
    if (!TrustedOwner(status, trustedUid))
    {
        reason = "the uninstaller's folder " + path + " is not owned by root";
        return false;
    }
    // In a shared folder with the sticky bit only an entry's owner may rename or
    // remove it, so an entry of root's there is as safe as in root's own folder.
    const bool stickyGuardsChild = (status.st_mode & S_ISVTX) && TrustedOwner(child, trustedUid);
    if (WritableByOthers(status) && !stickyGuardsChild)
    {
        reason = "the uninstaller's folder " + path + " is writable by others";
        return false;
    }
    return true;
}
}  // namespace

unsigned TrustedOwnerUid()
{
    const std::string sandbox = Platform::SandboxFolder();
    struct stat status
    {
    };
    if (sandbox.empty() || stat(sandbox.c_str(), &status) != 0)
        return 0;
    return status.st_uid;
}

bool IsTrustedUninstaller(const std::string& script, unsigned trustedUid, std::string& resolved,
                          std::string& reason)
{
    const fs::path path(script);
    const fs::path name = path.filename();
    if (!path.is_absolute() || name.empty() || name == "." || name == "..")
    {
        reason = "the uninstaller is not a file path";
        return false;
    }
    boost::system::error_code error;
    const fs::path folder = fs::canonical(path.parent_path(), error);
    if (error)
    {
        reason = "the uninstaller's folder cannot be resolved";
        return false;
    }
    const std::string file = (folder / name).string();
    struct stat status
    {
    };
    if (lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    {
        reason = "the uninstaller " + file + " is not a regular file";
        return false;
    }
    if (!TrustedOwner(status, trustedUid) || WritableByOthers(status))
    {
        reason = "the uninstaller " + file + " is not owned by root alone";
        return false;
    }
    // From the script's own folder up to "/", each checked with the entry below it.
    struct stat child = status;
    for (fs::path current = folder; !current.empty(); current = current.parent_path())
    {
        if (!IsTrustedFolder(current.string(), child, trustedUid, reason))
            return false;
        lstat(current.c_str(), &child);
        if (current == current.root_path())
            break;
    }
    resolved = file;
    return true;
}

bool CheckUninstallerRun(PermittedCommand& command, std::string& reason)
{
    if (command.arguments.empty() || command.arguments[0] != kShell)
        return true;
    std::string resolved;
    if (!IsTrustedUninstaller(command.arguments.back(), TrustedOwnerUid(), resolved, reason))
        return false;
    command.arguments.back() = resolved;
    return true;
}

}  // namespace Korvane::Helper
