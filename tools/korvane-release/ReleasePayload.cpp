/*
 * Turns a payload folder into a checked, sorted list of entries, then hands out its files for
 * packing and proves that they stayed the same. ScanPayload walks the tree depth first through
 * open descriptors, judging each entry as it is met, and tests the links only once the whole list
 * is known. The stat record taken during the walk ties the phases together: OpenPayloadFile
 * compares a freshly opened file with it, and CheckPayloadFileUnchanged compares the same
 * descriptor again after the reading. The Payload must outlive the packing, since files are opened
 * relative to its root descriptor.
 */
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
#include "packages/PayloadRules.h"

namespace Korvane::Release
{

namespace fs = boost::filesystem;

namespace
{
Packages::PayloadEntryType TypeOf(const struct stat& status)
{
    using Type = Packages::PayloadEntryType;
    // The link count matters for regular files only: a folder commonly has a count of two or more
    // through its "." entry and its subfolders.
    if (S_ISREG(status.st_mode))
        return status.st_nlink > 1 ? Type::HardLink : Type::File;
    if (S_ISDIR(status.st_mode))
        return Type::Folder;
    if (S_ISLNK(status.st_mode))
        return Type::Link;
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
        return Type::Device;
    if (S_ISFIFO(status.st_mode))
        return Type::Fifo;
    return S_ISSOCK(status.st_mode) ? Type::Socket : Type::Unknown;
}

// What the maker can do about a refusal of the installer's rules.
const char* Remedy(Packages::PayloadEntryType type)
{
    switch (type)
    {
        case Packages::PayloadEntryType::HardLink:
            return "packages hold no hard links, copy the file";
        case Packages::PayloadEntryType::Device:
        case Packages::PayloadEntryType::Fifo:
        case Packages::PayloadEntryType::Socket:
        case Packages::PayloadEntryType::Unknown:
            return "packages hold only files, folders and links";
        default:
            return "rename it";
    }
}

[[noreturn]] void Refuse(const std::string& refusal, const char* remedy)
{
    throw std::runtime_error(refusal + "; " + remedy);
}

std::string LinkText(int folder, const std::string& name, const std::string& relative)
{
    std::string text(PATH_MAX, '\0');
    const ssize_t got = readlinkat(folder, name.c_str(), text.data(), text.size());
    // readlinkat cuts a long target silently and adds no terminator, so a completely filled buffer
    // is treated as a failure. The longest target accepted is PATH_MAX - 1 bytes.
    if (got < 0 || static_cast<size_t>(got) >= text.size())
        throw std::runtime_error("cannot read payload link " + relative);
    text.resize(static_cast<size_t>(got));
    return text;
}

// The entry name of folder, at relative below the payload's root, judged
// by the installer's rules. Read through the folder's descriptor, so that a
// name too long for the whole path to reach it is refused for its name, not
// by the walk.
PayloadEntry EntryFor(int folder, const std::string& name, const std::string& relative)
{
    PayloadEntry entry;
    entry.path = relative;
    struct stat status;
    // Without AT_SYMLINK_NOFOLLOW a link would be described as the thing it points to, and would
    // never be classed as a link.
    if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("cannot read payload file " +
                                 Packages::ShownEntryName(entry.path));
    const Packages::PayloadEntryType type = TypeOf(status);
    if (type == Packages::PayloadEntryType::Link)
        entry.linkTarget = LinkText(folder, name, Packages::ShownEntryName(entry.path));
    const std::string refusal = Packages::PayloadEntryRefusal(relative, type, entry.linkTarget);
    if (!refusal.empty())
        Refuse(refusal, Remedy(type));
    // Both masks drop the set-id and sticky bits; the second also drops write for group and
    // others. A file found as 0664 keeps 0664 here and gets 0644 as its package permissions.
    entry.foundPermissions = status.st_mode & 0777;
    entry.permissions = status.st_mode & 0755;
    if (type == Packages::PayloadEntryType::Folder)
        entry.kind = PayloadEntry::Kind::Folder;
    else if (type == Packages::PayloadEntryType::Link)
        entry.kind = PayloadEntry::Kind::Link;
    else
    {
        // Kind stays at its default, File. Only this branch fills size and seen, so the later
        // comparisons with seen make sense for files alone.
        entry.size = static_cast<unsigned long long>(status.st_size);
        entry.seen = status;
    }
    return entry;
}

// Every link, followed through the payload's other links as the installer
// follows them below the target. An absolute link could only name the
// maker's machine, so it is refused here whatever the target.
void CheckLinks(const std::vector<PayloadEntry>& entries)
{
    // All links are gathered before the first is judged, because one link's path may lead through
    // another that sorts after it.
    Packages::PayloadLinks links;
    for (const auto& entry : entries)
        if (entry.kind == PayloadEntry::Kind::Link)
            links[entry.path] = entry.linkTarget;
    for (const auto& [path, text] : links)
    {
        if (!text.empty() && text[0] == '/')
            Refuse(Packages::LinkOutsideRefusal(path) + " (to " + text + ")",
                   "make it relative to a file of the payload");
        if (!Packages::LinkStaysInside(path, text, links, "/"))
            Refuse(Packages::LinkOutsideRefusal(path), "make it relative to a file of the payload");
    }
}

std::vector<std::string> Names(int folder, const std::string& relative)
{
    // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate and
    // the caller's folder stays usable for the fstatat and openat calls that follow.
    DIR* listing = fdopendir(fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!listing)
        throw std::runtime_error("cannot read payload folder " +
                                 (relative.empty() ? std::string(".") : relative));
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    closedir(listing);
    // readdir promises no order; sorting makes the walk, and so the first entry refused, the same
    // on each run.
    std::sort(names.begin(), names.end());
    return names;
}

// Every name is checked before the walk goes below it, so the walk never
// goes deeper than a name the package may hold.
void Walk(int folder, const std::string& relative, std::vector<PayloadEntry>& entries)
{
    for (const auto& name : Names(folder, relative))
    {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        entries.push_back(EntryFor(folder, name, path));
        if (entries.back().kind != PayloadEntry::Kind::Folder)
            continue;
        // The entry was a folder when EntryFor looked, but may have been swapped since. O_NOFOLLOW
        // with O_DIRECTORY makes the open fail if a link or a file now has that name.
        const Descriptor below(
            openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (below.Get() < 0)
            throw std::runtime_error("cannot read payload folder " + path);
        Walk(below.Get(), path, entries);
    }
}
bool SameTime(const timespec& a, const timespec& b)
{
    // Nanoseconds count too, so that a rewrite within the same second can still show.
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SameFile(const struct stat& now, const struct stat& seen)
{
    // Device and inode identify the file; the rest shows whether it was touched. The change time
    // is compared as well because a program can set the modification time back after writing,
    // which itself updates the change time. A link count of 1 matches the walk, where a higher
    // count is classed as a hard link.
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
    // Links in the path to the payload folder itself are resolved here; the rule against following
    // links applies below the root.
    payload.path = fs::canonical(folder).string();
    payload.root = Descriptor(open(payload.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!payload.root.Valid())
        throw std::runtime_error("cannot read payload folder " + folder);
    auto& entries = payload.entries;
    // The walk puts a folder's contents straight after it, giving "a", "a/b", "a.txt". Path order
    // is "a", "a.txt", "a/b", since '.' sorts before '/', hence the second sort below.
    Walk(payload.root.Get(), "", entries);
    // A link counts as content, so a payload with one link and no regular file passes, while a
    // tree of empty folders is refused.
    const bool anyFile =
        std::any_of(entries.begin(), entries.end(),
                    [](const PayloadEntry& e) { return e.kind != PayloadEntry::Kind::Folder; });
    if (!anyFile)
        throw std::runtime_error("payload folder " + folder + " holds no files");
    // Byte order of the paths puts every folder before what it holds.
    std::sort(entries.begin(), entries.end(),
              [](const PayloadEntry& a, const PayloadEntry& b) { return a.path < b.path; });
    CheckLinks(entries);
    return payload;
}

Descriptor OpenPayloadFile(const Payload& payload, const PayloadEntry& entry)
{
    // "bin/tool" splits into folder "bin" and name "tool"; "readme" has no slash, so its folder is
    // the empty path, the root itself.
    const auto slash = entry.path.rfind('/');
    const Descriptor folder = OpenFolderBeneath(
        payload.root.Get(), slash == std::string::npos ? "" : entry.path.substr(0, slash), false);
    const std::string name = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place; SameFile then
    // refuses it as not regular.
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
    // The check is made on the open descriptor, not on the path, so a later swap of the name
    // cannot change which file is read.
    if (fstat(file.Get(), &now) != 0 || !SameFile(now, entry.seen))
        Changed(entry, "it is not the file that was checked");
    return file;
}

void CheckPayloadFileUnchanged(int file, const PayloadEntry& entry)
{
    struct stat now
    {
    };
    // Call this after the last read, with the descriptor that was read from. OpenPayloadFile
    // vouches only for the moment of opening; this second comparison covers the time spent
    // reading.
    if (fstat(file, &now) != 0 || !SameFile(now, entry.seen))
        Changed(entry, "it was written while it was packed");
}

}  // namespace Korvane::Release
