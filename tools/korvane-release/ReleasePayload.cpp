#include "korvane-release/ReleasePayload.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <stdexcept>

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
    target = fs::read_symlink(link).string();
    if (fs::path(target).is_absolute())
        throw std::runtime_error("payload link " + relative + " points out of the payload (to " +
                                 target + "); make it relative to a file of the payload");
    boost::system::error_code error;
    const fs::path resolved = fs::weakly_canonical(link.parent_path() / target, error);
    if (error || !IsInside(root, resolved))
        throw std::runtime_error("payload link " + relative + " points out of the payload (to " +
                                 target + ")");
}

PayloadEntry EntryFor(const fs::path& root, const fs::path& path)
{
    PayloadEntry entry;
    entry.source = path.string();
    entry.path = path.lexically_relative(root).generic_string();
    if (entry.path == kManifestName)
        throw std::runtime_error(std::string("the payload holds ") + kManifestName +
                                 ", the name of the package's own manifest; rename it");
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        throw std::runtime_error("cannot read payload file " + entry.path);
    entry.foundPermissions = status.st_mode & 0777;
    entry.permissions = status.st_mode & 0755;
    if (S_ISDIR(status.st_mode))
        entry.kind = PayloadEntry::Kind::Folder;
    else if (S_ISLNK(status.st_mode))
    {
        entry.kind = PayloadEntry::Kind::Link;
        CheckLink(root, path, entry.path, entry.linkTarget);
    }
    else if (S_ISREG(status.st_mode))
    {
        if (status.st_nlink > 1)
            throw std::runtime_error("payload file " + entry.path + " is a hard link (" +
                                     std::to_string(status.st_nlink) +
                                     " names); packages hold no hard links, copy the file");
        entry.size = static_cast<unsigned long long>(status.st_size);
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
}  // namespace

std::vector<PayloadEntry> ScanPayload(const std::string& folder)
{
    boost::system::error_code error;
    if (!fs::is_directory(folder, error))
        throw std::runtime_error("payload folder " + folder + " does not exist");
    const fs::path root = fs::canonical(folder);
    std::vector<PayloadEntry> entries;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
        entries.push_back(EntryFor(root, it->path()));
    const bool anyFile =
        std::any_of(entries.begin(), entries.end(),
                    [](const PayloadEntry& e) { return e.kind != PayloadEntry::Kind::Folder; });
    if (!anyFile)
        throw std::runtime_error("payload folder " + folder + " holds no files");
    // Byte order of the paths puts every folder before what it holds.
    std::sort(entries.begin(), entries.end(),
              [](const PayloadEntry& a, const PayloadEntry& b) { return a.path < b.path; });
    return entries;
}

}  // namespace Korvane::Release
