/*
 * Walks the entries of a package held in memory and builds a table of what it would install, keyed
 * by normalised path. VisitPackageEntries owns the archive reader, the damage checks and the limit
 * on entries, and hands each entry after the first to a callback. ReadPackageContents is such a
 * callback's owner: it records kind, permissions, link text, and for files the size and SHA-256,
 * under a limit on the unpacked bytes of the whole package.
 */
#include "korvane-release/PackageContents.h"

#include <stdexcept>
#include <vector>

#include "packages/PackageArchive.h"
#include "packages/PackageManifest.h"
#include "packages/Sha256.h"

namespace Korvane::Release
{

namespace
{
constexpr size_t kBlock = 1 << 16;

// Anything but a file, folder or link, such as a device or a FIFO, ends the reading with an
// exception, so no item of an unknown kind reaches the table.
PackageItem::Kind KindOf(archive_entry* entry, const std::string& shown, const std::string& path)
{
    switch (Packages::PayloadTypeOf(entry))
    {
        case Packages::PayloadEntryType::File:
            return PackageItem::Kind::File;
        case Packages::PayloadEntryType::Folder:
            return PackageItem::Kind::Folder;
        case Packages::PayloadEntryType::Link:
            return PackageItem::Kind::Link;
        default:
            break;
    }
    throw std::runtime_error(shown + ": entry \"" + Packages::ShownEntryName(path) +
                             "\" is no file, folder or link");
}
}  // namespace

// The reader and entry passed to visit are good only during the call, since the next header reuses
// them. A visitor that wants a file's data must read it before it returns; an exception from it
// ends the walk.
void VisitPackageEntries(const unsigned char* bytes, size_t size, const std::string& shown,
                         const EntryVisit& visit)
{
    std::string error;
    Packages::PackageReader reader = Packages::OpenPackageReader(bytes, size, error);
    if (!reader)
        throw std::runtime_error(shown + ": " + error);
    archive_entry* entry = nullptr;
    for (size_t index = 0;; ++index)
    {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            return;
        // Warnings are let through, because ARCHIVE_WARN lies above the codes for failed and fatal
        // reads.
        if (status < ARCHIVE_WARN)
            throw std::runtime_error(shown + " is damaged: " +
                                     Packages::ArchiveError(reader.get(), "unreadable header"));
        // Index 0 is the skipped first entry, so the limit applies to those after it: with a limit
        // of 3, indexes 1 to 3 are visited and index 4 is refused.
        if (index > kMaxContentsEntries)
            throw std::runtime_error(shown + " holds more than " +
                                     std::to_string(kMaxContentsEntries) + " entries");
        if (index == 0)
            continue;
        const char* name = archive_entry_pathname(entry);
        visit(Packages::NormalEntryName(name ? name : ""), reader.get(), entry);
    }
}

PackageContents ReadPackageContents(const unsigned char* bytes, size_t size,
                                    const std::string& shown)
{
    PackageContents contents;
    uint64_t total = 0;
    std::vector<char> buffer(kBlock);
    VisitPackageEntries(
        bytes, size, shown,
        [&](const std::string& path, archive* reader, archive_entry* entry)
        {
            PackageItem item;
            item.kind = KindOf(entry, shown, path);
            // Drops set-id and sticky bits and write permission for group and others: 04775
            // becomes 0755, and 0664 becomes 0644.
            item.permissions = static_cast<unsigned>(archive_entry_perm(entry)) & 0755;
            if (item.kind == PackageItem::Kind::Link)
                item.link = Packages::LinkTextOf(entry);
            if (item.kind == PackageItem::Kind::File)
            {
                Packages::Sha256 digest;
                la_ssize_t got = 0;
                while ((got = archive_read_data(reader, buffer.data(), buffer.size())) > 0)
                {
                    digest.Add(buffer.data(), static_cast<size_t>(got));
                    item.size += static_cast<uint64_t>(got);
                    // The total runs across all files and counts bytes as they are unpacked, so a
                    // small package that expands hugely is stopped midway.
                    if ((total += static_cast<uint64_t>(got)) > kMaxContentsBytes)
                        throw std::runtime_error(shown + " holds more than " +
                                                 std::to_string(kMaxContentsBytes >> 30) +
                                                 " GiB of files");
                }
                if (got < 0)
                    throw std::runtime_error(shown + " is damaged: " +
                                             Packages::ArchiveError(reader, "unreadable entry"));
                item.sha256 = digest.HexDigest();
            }
            // When two entries normalise to the same path, the later item replaces the earlier
            // one, though the bytes of both count towards the total.
            contents[path] = std::move(item);
        });
    return contents;
}

}  // namespace Korvane::Release
