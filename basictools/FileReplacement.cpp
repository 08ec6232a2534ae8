/*
 * Replaces a file in one step: the new content is built under a temporary name in the same folder
 * and then renamed over the old name. Create or CreateAsLinkTo must come first and records the
 * device and inode of the new file. Commit compares them with what the names hold, before and
 * after the rename. Without a rename, the destructor removes the temporary name and the old file
 * stays.
 */
#include "basictools/FileReplacement.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "basictools/FileWrites.h"

namespace Korvane
{

namespace
{
constexpr size_t kRandomBytes = 12;
constexpr int kAttempts = 8;


// Hidden and beside the file, so that the rename stays on one file system
// and a listing shows whose temporary it is; a name too long for that gets a
// short one.
std::string TemporaryNameFor(const std::string& name)
{
    const std::string random = RandomLetters();
    if (random.empty())
        return {};
    const std::string full = "." + name + ".korvane-" + random;
    return full.size() <= NAME_MAX ? full : ".korvane-" + random;
}

// Callers pass errno as an argument, so it must still be that of the failed call.
std::string Reason(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}
}  // namespace

// Returns twelve characters, or an empty string with errno set if the system gives no random
// bytes. A short answer is continued until all bytes are there.
std::string RandomLetters()
{
    unsigned char bytes[kRandomBytes];
    size_t got = 0;
    while (got < sizeof bytes)
    {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        got += static_cast<size_t>(n);
    }
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string letters;
    for (unsigned char byte : bytes)
        letters += kLetters[byte % (sizeof kLetters - 1)];
    return letters;
}

// Walks down one part at a time and refuses links and the parts "", "." and "..", so the walk
// cannot leave the given folder. "/a" and "a//b" are refused, "a/" is accepted, and an empty path
// gives the folder itself.
Descriptor OpenFolderBeneath(int folder, const std::string& relative, bool create)
{
    // A duplicate is used so that the caller's descriptor stays open and remains the caller's.
    Descriptor current(fcntl(folder, F_DUPFD_CLOEXEC, 0));
    size_t start = 0;
    while (current.Valid() && start < relative.size())
    {
        size_t slash = relative.find('/', start);
        if (slash == std::string::npos)
            slash = relative.size();
        const std::string part = relative.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == "." || part == "..")
        {
            errno = EINVAL;
            return Descriptor();
        }
        // An existing entry is no error here; the open that follows tells whether it is a real
        // folder.
        if (create && mkdirat(current.Get(), part.c_str(), 0755) != 0 && errno != EEXIST)
            return Descriptor();
        current = Descriptor(
            openat(current.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return current;
}

// Only the folder's number is kept, so the caller must leave it open until this object is gone.
FileReplacement::FileReplacement(int folder, std::string name)
    : folder_(folder), name_(std::move(name))
{
}

FileReplacement::~FileReplacement()
{
    // After a successful rename the temporary name is no longer ours to remove.
    if (!temporary_.empty() && !committed_)
        unlinkat(folder_, temporary_.c_str(), 0);
}

// Expects make to return 0, or else to set errno. Only a name already taken leads to another try,
// up to kAttempts; any other error would come back with a new name as well.
bool FileReplacement::Reserve(const std::function<int(const char*)>& make, std::string& error)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt)
    {
        const std::string candidate = TemporaryNameFor(name_);
        if (candidate.empty())
        {
            error = Reason("cannot make a temporary name for " + name_, errno);
            return false;
        }
        if (make(candidate.c_str()) == 0)
        {
            temporary_ = candidate;
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    error = Reason("cannot make a temporary file for " + name_, errno);
    return false;
}

bool FileReplacement::Create(mode_t mode, std::string& error)
{
    const auto make = [this, mode](const char* candidate)
    {
        file_ = Descriptor(
            openat(folder_, candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        return file_.Valid() ? 0 : -1;
    };
    struct stat status
    {
    };
    if (!Reserve(make, error))
        return false;
    // If this fails, temporary_ is already set, so the destructor still removes the file.
    if (fstat(file_.Get(), &status) != 0)
    {
        error = Reason("cannot write " + name_, errno);
        return false;
    }
    device_ = status.st_dev;
    inode_ = status.st_ino;
    return true;
}

bool FileReplacement::CreateAsLinkTo(const std::string& source, std::string& error)
{
    struct stat status
    {
    };
    if (stat(source.c_str(), &status) != 0)
    {
        error = Reason("cannot read " + source, errno);
        return false;
    }
    // Taken from the source before linking: if another file appears at the source path in between,
    // Commit notices the difference and does not publish it.
    device_ = status.st_dev;
    inode_ = status.st_ino;
    // linkat without AT_SYMLINK_FOLLOW never follows the new name; the
    // source is followed as the one who named it meant.
    return Reserve(
        [&](const char* candidate)
        { return linkat(AT_FDCWD, source.c_str(), folder_, candidate, AT_SYMLINK_FOLLOW); },
        error);
}

// A link at the name is looked at itself and not followed, so one that points to the right file
// does not match either.
bool FileReplacement::Holds(const std::string& name) const
{
    struct stat status
    {
    };
    return fstatat(folder_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           status.st_dev == device_ && status.st_ino == inode_;
}

// Whoever may write the folder may also rename the temporary file away and
// put something else at its name; the rename would publish that, so the name
// is checked before it and after it.
bool FileReplacement::Commit(std::string& error)
{
    if (temporary_.empty())
    {
        error = "nothing was written for " + name_;
        return false;
    }
    // The content must reach the disk before the rename, or a crash could leave the final name on
    // incomplete data. A file made by CreateAsLinkTo has no descriptor here and skips this.
    if (file_.Valid() && fsync(file_.Get()) != 0)
    {
        error = Reason("cannot write " + name_, errno);
        return false;
    }
    const std::string replaced = name_ + " was replaced by another file while it was written";
    if (!Holds(temporary_))
    {
        error = replaced;
        return false;
    }
    if (renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0)
    {
        error = Reason("cannot rename " + temporary_ + " to " + name_, errno);
        return false;
    }
    // Set as soon as the rename is done, even if the last check fails, since the temporary name is
    // used up. In that case false is returned although the name has already changed.
    committed_ = true;
    // Asks for the rename itself to be stored on disk; its result does not affect the outcome.
    fsync(folder_);
    if (Holds(name_))
        return true;
    error = replaced;
    return false;
}

bool ReplaceFile(int folder, const std::string& name, const std::string& bytes, mode_t mode,
                 std::string& error)
{
    // Each early return below leaves the removal of the temporary file to this object's
    // destructor.
    FileReplacement file(folder, name);
    if (!file.Create(mode, error))
        return false;
    if (!WriteAll(file.Get(), bytes.data(), bytes.size()))
    {
        error = Reason("cannot write " + name, errno);
        return false;
    }
    return file.Commit(error);
}

// Reads by position from 0, so it neither depends on the descriptor's offset nor moves it. On
// failure, bytes may hold the part read so far.
bool ReadWhole(int file, std::string& bytes)
{
    bytes.clear();
    char buffer[1 << 16];
    for (off_t at = 0;;)
    {
        const ssize_t got = pread(file, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0;
        bytes.append(buffer, static_cast<size_t>(got));
        at += got;
    }
}

}  // namespace Korvane
