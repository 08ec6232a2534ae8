// What a package installs, path by path, as the package installer leaves it:
// each file with its installed permissions, size and SHA-256, each link with
// its text, each folder; the last entry of a name is the one that counts, as
// it is the one that lands. Read from a package's bytes (one that passed
// CheckManifestAgainstEntries) with bounds on its entries and bytes, so that
// an old package in a catalog can cost no more than its real size allows.
// Caller's thread.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace Korvane::Release
{

// More entries, or more bytes of files, than a package is read for.
inline constexpr size_t kMaxContentsEntries = size_t(1) << 20;
inline constexpr uint64_t kMaxContentsBytes = uint64_t(64) << 30;

struct PackageItem
{
    enum class Kind
    {
        File,
        Folder,
        Link,
    };
    Kind kind = Kind::File;
    unsigned permissions = 0;  // as the installer gives them (0755 at most)
    uint64_t size = 0;         // a file's
    std::string sha256;        // a file's
    std::string link;          // a link's text
};

using PackageContents = std::map<std::string, PackageItem>;

// Throws std::runtime_error beginning with shown when the package cannot be
// read, holds an entry of another kind, or passes the bounds.
PackageContents ReadPackageContents(const unsigned char* bytes, size_t size,
                                    const std::string& shown);

// Calls visit for every entry after the manifest, in the package's order,
// with its normal name and the reader positioned before its data (which
// visit may read with archive_read_data). Throws as ReadPackageContents.
using EntryVisit = std::function<void(const std::string& path, archive* reader,
                                      archive_entry* entry)>;
void VisitPackageEntries(const unsigned char* bytes, size_t size, const std::string& shown,
                         const EntryVisit& visit);

}  // namespace Korvane::Release
