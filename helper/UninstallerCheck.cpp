/*
 * Decides whether root may run an uninstaller script and rewrites the command to run a frozen copy
 * of it. CheckUninstallerRun reduces the script to a path relative to the target, looks up the
 * digest a receipt records for that path, and only then opens the file. The opened descriptor, not
 * the path, is checked for its file system and copied while it is hashed. Every refusal leaves the
 * command as it was and puts the cause in reason.
 */
#include "helper/UninstallerCheck.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>

#include "packages/PackageFiles.h"
#include "packages/PackageManifest.h"
#include "packages/PackageReceipt.h"
#include "packages/Sha256.h"
#include "platform/SystemPaths.h"

namespace Korvane::Helper
{

namespace
{
const char* const kShell = "/bin/sh";
// Where the shell finds the sealed copy: the runner puts it at descriptor 3.
const char* const kScriptInChild = "/proc/self/fd/3";

// The size test keeps the root target as "/" instead of stripping it to nothing; RelativeToTarget
// handles that case separately.
std::string NormalTarget(const std::string& target)
{
    std::string normal = boost::filesystem::path(target).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    return normal;
}

// The script's path relative to the target, or empty when it lies elsewhere
// or is not written in its one normal form.
std::string RelativeToTarget(const std::string& script, const std::string& target)
{
    // The added slash makes the match end at a folder boundary: with target "/opt/app",
    // "/opt/app/bin/rm.sh" gives "bin/rm.sh", while "/opt/application/rm.sh" does not match.
    const std::string prefix = target == "/" ? "/" : target + "/";
    if (script.compare(0, prefix.size(), prefix) != 0)
        return {};
    const std::string relative = script.substr(prefix.size());
    return Packages::IsNormalPayloadPath(relative) ? relative : std::string();
}

// The digest that a receipt of root's records for the uninstaller, or empty.
std::string RecordedDigest(const std::string& relative, std::string& reason)
{
    const std::string folder = Platform::ReceiptsFolder();
    struct stat status
    {
    };
    // lstat does not follow a link put in the folder's place, so such a link fails the directory
    // test. The owner must be the helper's own effective user, and group and others may not write,
    // or someone else could supply the digest.
    if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        reason = "there are no receipts that only root may write";
        return {};
    }
    for (const std::string& sku : Packages::ReceiptSkus(folder))
    {
        Packages::PackageReceipt receipt;
        std::string ignored;
        // An unreadable receipt is skipped, so one bad receipt does not block the uninstallers of
        // other products. The first receipt with a digest for the path decides. When none has one,
        // reason stays untouched and the caller gives the general refusal.
        if (!Packages::ReadReceipt(folder, sku, receipt, ignored, static_cast<long>(geteuid())))
            continue;
        const std::string digest = receipt.UninstallerDigest(relative);
        if (!digest.empty())
            return digest;
    }
    return {};
}

bool OnTargetFileSystem(int file, const std::string& target)
{
    struct stat fileStatus
    {
    }, targetStatus{};
    struct statfs system
    {
    };
    // Comparing device numbers rejects a file on another mounted file system below the target. The
    // type tests still matter when the target itself lies on procfs or sysfs, where the devices
    // would match.
    return fstat(file, &fileStatus) == 0 && stat(target.c_str(), &targetStatus) == 0 &&
           fstatfs(file, &system) == 0 && fileStatus.st_dev == targetStatus.st_dev &&
           system.f_type != PROC_SUPER_MAGIC && system.f_type != SYSFS_MAGIC;
}

// The script's bytes in a sealed memory file, with their digest; -1 when
// they cannot be read or are too many.
int SealedCopy(int script, std::string& digest)
{
    const int copy = memfd_create("uninstaller", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (copy < 0)
        return -1;
    digest = Packages::Sha256OfDescriptor(script, copy, kMaxUninstallerBytes);
    // Sealing has to follow the copying, since the write seal would block it. The seals fix both
    // size and content, and F_SEAL_SEAL fixes the set of seals itself.
    if (digest.empty() ||
        fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    {
        close(copy);
        return -1;
    }
    return copy;
}
}  // namespace

bool CheckUninstallerRun(PermittedCommand& command,
                         const Platform::HelperConfiguration& configuration, std::string& reason)
{
    // An installer command passes here with its script left null.
    if (command.arguments.empty() || command.arguments[0] != kShell)
        return true;
    const std::string script = command.arguments.back();
    const std::string target = NormalTarget(configuration.installTarget);
    const std::string relative = RelativeToTarget(script, target);
    if (relative.empty())
    {
        reason = "the uninstaller " + script + " is not a plain path below the target " + target;
        return false;
    }
    const std::string recorded = RecordedDigest(relative, reason);
    if (recorded.empty())
    {
        reason = "no receipt lists " + script + " as an uninstaller" +
                 (reason.empty() ? std::string() : " (" + reason + ")");
        return false;
    }
    std::string error;
    const int file = Packages::OpenRegularFileBeneath(target, relative, error);
    if (file < 0)
    {
        reason = "the uninstaller " + script + " cannot be used: " + error;
        return false;
    }
    if (!OnTargetFileSystem(file, target))
    {
        close(file);
        reason = "the uninstaller " + script + " is not on the target's file system";
        return false;
    }
    std::string digest;
    const int copy = SealedCopy(file, digest);
    // The original is no longer needed whether or not the copy succeeded, so one close serves both
    // outcomes.
    close(file);
    if (copy < 0 || digest != recorded)
    {
        if (copy >= 0)
            close(copy);
        reason = "the uninstaller " + script + " is not the file its receipt records";
        return false;
    }
    // The client's path is kept for log lines, because the arguments now name only a descriptor.
    // ScriptDescriptor takes over closing the copy.
    command.uninstaller = script;
    command.arguments = {kShell, "--", kScriptInChild};
    command.script = std::make_shared<ScriptDescriptor>(copy);
    return true;
}

}  // namespace Korvane::Helper
