#include "updatemanager/DownloadFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <vector>

#include "basictools/CLog.h"
#include "basictools/Descriptor.h"
#include "basictools/FailureTexts.h"
#include "basictools/StringUtils.h"
#include "platform/SystemPaths.h"

namespace Korvane::UpdateManager
{

namespace
{
constexpr mode_t kPrivateMode = S_IRWXU;

// st_mode also carries the file type, so that is masked off first. 0700 passes; 0750 leaves 0050
// and fails, and so does 01700, whose sticky bit is left over. Fewer owner bits, as in 0500, pass.
bool IsPrivate(mode_t mode)
{
    return (mode & ~S_IFMT & ~kPrivateMode) == 0;
}

std::string UseRefusal(const std::string& path, const std::string& reason)
{
    return FailureText(Failure::DownloadFolderUnusable,
                       {{"DIR", EscapedForQuotes(path)}, {"WHY", reason}});
}

}  // namespace

// Tries the shared folder, then the platform's private one, then a sibling named after the
// effective user: "/tmp/dl" becomes "/tmp/dl-1000" for user 1000. The sibling is neither tested
// nor created here; Check does both once the path has been set.
std::string DownloadFolder::ForThisUser(const std::string& shared)
{
    const std::string unusable = SharedFolderProblem(shared);
    if (unusable.empty())
        return shared;
    std::vector<std::string> refusals;
    const std::string own = Platform::PrivateDownloadFolder(refusals);
    if (!own.empty())
    {
        CLog::GetInstance()->Log("update_manager", CLog::Info, "Download dir ", QuotedPath(shared),
                                 " ", unusable, "; using ", QuotedPath(own));
        return own;
    }
    const std::string beside = shared + "-" + std::to_string(geteuid());
    CLog::GetInstance()->Log("update_manager", CLog::Warning, "Download dir ", QuotedPath(shared),
                             " ", unusable, ", and there is no private folder (",
                             stlutils::join(refusals.begin(), refusals.end(), "; "), "); using ",
                             QuotedPath(beside));
    return beside;
}

// Empty when the shared folder is missing (it is created when a download
// starts) or is a real folder of this user's; otherwise why it is not.
std::string DownloadFolder::SharedFolderProblem(const std::string& shared)
{
    struct stat info
    {
    };
    // lstat looks at the name itself, so a link is seen as a link and not as the folder it leads
    // to.
    if (lstat(shared.c_str(), &info) != 0)
        return errno == ENOENT ? "" : std::string("cannot be read: ") + std::strerror(errno);
    if (S_ISLNK(info.st_mode))
        return "is a link";
    if (!S_ISDIR(info.st_mode))
        return "is not a folder";
    if (info.st_uid != geteuid())
        return "belongs to another user";
    return {};
}

void DownloadFolder::SetPath(std::string path)
{
    path_ = std::move(path);
    // Forgetting the old refusal makes the first one for the new path count as a change, so it is
    // logged even under OnChange.
    lastRefusal_.clear();
}

bool DownloadFolder::Prepare(Reporting reporting)
{
    const std::string refusal = Check();
    Report(refusal, reporting);
    return refusal.empty();
}

void DownloadFolder::Report(const std::string& refusal, Reporting reporting)
{
    // Compared before lastRefusal_ is overwritten. A usable folder stores an empty text, so the
    // same refusal coming back later is logged again.
    const bool changed = refusal != lastRefusal_;
    lastRefusal_ = refusal;
    if (refusal.empty() || (reporting == Reporting::OnChange && !changed))
        return;
    CLog::GetInstance()->Log("update_manager", CLog::Error, refusal);
}

// Empty when the folder is usable; otherwise the line that says why not.
std::string DownloadFolder::Check()
{
    if (path_.empty())
        return UseRefusal(path_, "no folder is set");
    struct stat info
    {
    };
    if (lstat(path_.c_str(), &info) != 0)
    {
        if (errno != ENOENT)
            return UseRefusal(path_, std::strerror(errno));
        const std::string failure = CreateMissing();
        if (!failure.empty())
            return failure;
        // Looked at again because CreateMissing also accepts a name that somebody else created
        // meanwhile; that entry has to pass the same tests below.
        if (lstat(path_.c_str(), &info) != 0)
            return UseRefusal(path_, std::strerror(errno));
    }
    if (S_ISLNK(info.st_mode))
        return UseRefusal(path_, "it is a link");
    if (!S_ISDIR(info.st_mode))
        return UseRefusal(path_, "it is not a folder");
    if (info.st_uid != geteuid())
        return UseRefusal(path_, "it belongs to another user");
    // The usual case on every update pass: nothing to change, so nothing to
    // open.
    if (IsPrivate(info.st_mode))
        return {};
    return Tighten();
}

std::string DownloadFolder::CreateMissing()
{
    // The umask can only take bits away from this mode, so a new folder is never wider than 0700.
    if (mkdir(path_.c_str(), kPrivateMode) == 0 || errno == EEXIST)
        return {};
    return FailureText(Failure::DownloadFolderUncreatable,
                       {{"DIR", EscapedForQuotes(path_)}, {"ERROR", std::strerror(errno)}});
}

// Works on the opened folder, so that what is checked is what is changed.
std::string DownloadFolder::Tighten()
{
    // If the name has become a link or a non-folder since Check's lstat, these flags make the open
    // fail.
    const Descriptor folder(open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.Get() < 0)
        return UseRefusal(path_, std::strerror(errno));
    struct stat info
    {
    };
    if (fstat(folder.Get(), &info) != 0)
        return UseRefusal(path_, std::strerror(errno));
    if (info.st_uid != geteuid())
        return UseRefusal(path_, "it belongs to another user");
    if (IsPrivate(info.st_mode))
        return {};
    if (fchmod(folder.Get(), kPrivateMode) != 0)
        return UseRefusal(path_, std::strerror(errno));
    CLog::GetInstance()->Log("update_manager", CLog::Info, "Download dir ", QuotedPath(path_),
                             " was open to others; it is now private to its owner");
    return {};
}

// Unlinked while still locked, so that an updater that opens it meanwhile
// finds it held; only while the name still leads to the file locked here.
DownloadFolder::~DownloadFolder()
{
    for (const auto& [file, lock] : claims_)
    {
        const std::string lockPath = file + ".lock";
        struct stat held
        {
        };
        struct stat named
        {
        };
        // Device and inode together identify the file. The descriptors in claims_ are destroyed
        // only after this body, so the lock is still held during the unlink.
        if (fstat(lock.Get(), &held) == 0 && lstat(lockPath.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            unlink(lockPath.c_str());
    }
}

// False only when another holder has the lock. A refused folder gives true, because LaunchDownload
// calls Prepare itself later and refuses there. A file already claimed returns early: a second
// open of its lock file would conflict with the lock held here.
bool DownloadFolder::Claim(const std::string& file, std::string& refusal)
{
    if (file.empty() || claims_.count(file) != 0 || !Prepare(Reporting::OnChange))
        return true;
    const std::string lockPath = file + ".lock";
    Descriptor lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.Valid() && flock(lock.Get(), LOCK_EX | LOCK_NB) == 0)
    {
        // Moving the descriptor into claims_ keeps the lock beyond this call.
        claims_.emplace(file, std::move(lock));
        return true;
    }
    // With a valid descriptor, errno comes from flock, and EWOULDBLOCK means that the lock is held
    // elsewhere. Other failures only warn, so a file system without locks does not stop downloads.
    if (lock.Valid() && errno == EWOULDBLOCK)
    {
        refusal = FailureText(Failure::DownloadClaimed, {{"PATH", file}});
        CLog::GetInstance()->Log("update_manager", CLog::Error, refusal);
        return false;
    }
    CLog::GetInstance()->Log("update_manager", CLog::Warning, "Cannot lock ", QuotedPath(lockPath),
                             ": ", std::strerror(errno),
                             "; another updater could change the download meanwhile");
    return true;
}

}  // namespace Korvane::UpdateManager
