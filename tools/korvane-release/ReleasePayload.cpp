#include "korvane-release/ReleasePayload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "basictools/FileReplacement.h"
#include "packages/PackageManifest.h"

namespace Korvane::Release
{

namespace fs = boost::filesystem;

namespace
{
const char* const kManifestName = "+MANIFEST";

bool IsInside(const fs::path& root, const fs::path& path)
{
    auto rootPart = root.begin();
    auto part = path.begin();
    for (; rootPart != root.end(); ++rootPart, ++part)
    {
        if (part == path.end() || *part != *rootPart)
            return false;
    }
    return true;
}

// The link's target resolved as the file system resolves it (through the
// payload's other links), not by its text.
void CheckLink(const fs::path& root, const fs::path& link, const std::string& relative,
               std::string& target)
{
    if (fs::path(target).is_absolute())
        throw std::runtime_error("payload link " + relative + " points out of the payload (to " +
                                 target + "); make it relative to a file of the payload");
    boost::system::error_code error;
    const fs::path resolved = fs::weakly_canonical(link.parent_path() / target, error);
    if (error || !IsInside(root, resolved))
        throw std::runtime_error("payload link " + relative + " points out of the payload (to " +
                                 target + ")");
}

std::string LinkText(int folder, const std::string& name, const std::string& relative)
{
    std::string text(PATH_MAX, '\0');
    const ssize_t got = readlinkat(folder, name.c_str(), text.data(), text.size());
    if (got < 0 || static_cast<size_t>(got) >= text.size())
        throw std::runtime_error("cannot read payload link " + relative);
    text.resize(static_cast<size_t>(got));
    return text;
}

// The entry name of folder, at relative below the payload's root. Read
// through the folder's descriptor, so that a name too long for the whole
// path to reach it is refused for its name, not by the walk.
PayloadEntry EntryFor(const fs::path& root, int folder, const std::string& name,
                      const std::string& relative)
{
    PayloadEntry entry;
    entry.path = relative;
    if (entry.path == kManifestName)
        throw std::runtime_error(std::string("the payload holds ") + kManifestName +
                                 ", the name of the package's own manifest; rename it");
    const std::string fault = Packages::EntryNameFault(relative);
    if (!fault.empty())
        throw std::runtime_error("payload file " + Packages::ShownEntryName(relative) +
                                 " cannot be installed: " + fault + "; rename it");
    struct stat status;
    if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("cannot read payload file " + entry.path);
    entry.foundPermissions = status.st_mode & 0777;
    entry.permissions = status.st_mode & 0755;
    if (S_ISDIR(status.st_mode))
        entry.kind = PayloadEntry::Kind::Folder;
    else if (S_ISLNK(status.st_mode))
    {
        entry.kind = PayloadEntry::Kind::Link;
        entry.linkTarget = LinkText(folder, name, entry.path);
        CheckLink(root, root / relative, entry.path, entry.linkTarget);
    }
    else if (S_ISREG(status.st_mode))
    {
        if (status.st_nlink > 1)
            throw std::runtime_error("payload file " + entry.path + " is a hard link (" +
                                     std::to_string(status.st_nlink) +
                                     " names); packages hold no hard links, copy the file");
        entry.size = static_cast<unsigned long long>(status.st_size);
        entry.seen = status;
    }
    else
    {
        const char* kind = S_ISFIFO(status.st_mode)   ? "a FIFO"
                           : S_ISSOCK(status.st_mode) ? "a socket"
                                                      : "a device file";
        throw std::runtime_error("payload file " + entry.path + " is " + kind +
                                 "; packages hold only files, folders and links");
    }
    return entry;
}

std::vector<std::string> Names(int folder, const std::string& relative)
{
    DIR* listing = fdopendir(fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!listing)
        throw std::runtime_error("cannot read payload folder " +
                                 (relative.empty() ? std::string(".") : relative));
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    closedir(listing);
    return names;
}

// Every name is checked before the walk goes below it, so the walk never
// goes deeper than a name the package may hold.
void Walk(const fs::path& root, int folder, const std::string& relative,
          std::vector<PayloadEntry>& entries)
{
    for (const auto& name : Names(folder, relative))
    {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        entries.push_back(EntryFor(root, folder, name, path));
        if (entries.back().kind != PayloadEntry::Kind::Folder)
            continue;
        const Descriptor below(
            openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (below.Get() < 0)
            throw std::runtime_error("cannot read payload folder " + path);
        Walk(root, below.Get(), path, entries);
    }
}
bool SameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SameFile(const struct stat& now, const struct stat& seen)
{
    return now.st_dev == seen.st_dev && now.st_ino == seen.st_ino && S_ISREG(now.st_mode) &&
           now.st_nlink == 1 && now.st_size == seen.st_size &&
           SameTime(now.st_mtim, seen.st_mtim) && SameTime(now.st_ctim, seen.st_ctim);
}

[[noreturn]] void Changed(const PayloadEntry& entry, const std::string& how)
{
    throw std::runtime_error("payload file " + entry.path +
                             " changed while the release was made (" + how +
                             "); release again once nothing writes to the payload");
}
}  // namespace

Payload ScanPayload(const std::string& folder)
{
    boost::system::error_code error;
    if (!fs::is_directory(folder, error))
        throw std::runtime_error("payload folder " + folder + " does not exist");
    Payload payload;
    payload.path = fs::canonical(folder).string();
    payload.root = Descriptor(open(payload.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!payload.root.Valid())
        throw std::runtime_error("cannot read payload folder " + folder);
    auto& entries = payload.entries;
    Walk(payload.path, payload.root.Get(), "", entries);
    const bool anyFile =
        std::any_of(entries.begin(), entries.end(),
                    [](const PayloadEntry& e) { return e.kind != PayloadEntry::Kind::Folder; });
    if (!anyFile)
        throw std::runtime_error("payload folder " + folder + " holds no files");
    // Byte order of the paths puts every folder before what it holds.
    std::sort(entries.begin(), entries.end(),
              [](const PayloadEntry& a, const PayloadEntry& b) { return a.path < b.path; });
    return payload;
}

Descriptor OpenPayloadFile(const Payload& payload, const PayloadEntry& entry)
{
    const auto slash = entry.path.rfind('/');
    const Descriptor folder = OpenFolderBeneath(
        payload.root.Get(), slash == std::string::npos ? "" : entry.path.substr(0, slash), false);
    const std::string name = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
    Descriptor file(folder.Valid() ? openat(folder.Get(), name.c_str(),
                                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                                   : -1);
    if (!file.Valid())
        Changed(entry, errno == ELOOP || errno == ENOTDIR
                           ? "it or a folder on its way was replaced"
                           : std::string("it cannot be opened: ") + std::strerror(errno));
    struct stat now
    {
    };
    if (fstat(file.Get(), &now) != 0 || !SameFile(now, entry.seen))
        Changed(entry, "it is not the file that was checked");
    return file;
}

void CheckPayloadFileUnchanged(int file, const PayloadEntry& entry)
{
    struct stat now
    {
    };
    if (fstat(file, &now) != 0 || !SameFile(now, entry.seen))
        Changed(entry, "it was written while it was packed");
}

}  // namespace Korvane::Release
