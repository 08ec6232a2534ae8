// Archives made at test time with libarchive: ISO 9660 disk images and tar
// packages (plain or gzip-compressed), including hostile entries (".." paths,
// links out of the folder, device nodes, FIFOs, hard links, set-id files),
// and read back, to be changed and written again.
// A package's first entry is its manifest: WithManifest puts one first.
// Header-only so that only the suites that link libarchive pay for it.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "packages/PackageManifest.h"

namespace Korvane::Test
{

struct ArchiveEntry
{
    enum class Kind
    {
        File,
        Folder,
        Link,
        HardLink,
        Fifo,
        CharacterDevice,
        BlockDevice,
    };
    std::string path;
    std::string content;  // a file's bytes, or a link's target
    Kind kind = Kind::File;
    unsigned mode = 0;  // permission bits; 0 for the kind's usual ones
};

enum class ArchiveFormat
{
    Iso9660,
    Tar,
    TarGzip,
};

// The manifest entry that a package of that product and version begins with.
inline ArchiveEntry ManifestEntry(const std::string& sku, const std::string& version,
                                  const std::vector<std::string>& uninstallers = {})
{
    Packages::PackageManifest manifest;
    manifest.sku = sku;
    manifest.version = version;
    manifest.uninstallers = uninstallers;
    return {Packages::kManifestEntryName, Packages::FormatPackageManifest(manifest)};
}

// The payload with a manifest before it.
inline std::vector<ArchiveEntry> WithManifest(const std::vector<ArchiveEntry>& payload,
                                              const std::string& sku = "KORVANE",
                                              const std::string& version = "1.0",
                                              const std::vector<std::string>& uninstallers = {})
{
    std::vector<ArchiveEntry> entries = {ManifestEntry(sku, version, uninstallers)};
    entries.insert(entries.end(), payload.begin(), payload.end());
    return entries;
}

inline void SetEntryType(archive_entry* entry, const ArchiveEntry& item)
{
    switch (item.kind)
    {
        case ArchiveEntry::Kind::Folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, item.mode ? item.mode : 0755);
            return;
        case ArchiveEntry::Kind::Link:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_perm(entry, 0777);
            archive_entry_set_symlink(entry, item.content.c_str());
            return;
        case ArchiveEntry::Kind::HardLink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_entry_set_hardlink(entry, item.content.c_str());
            return;
        case ArchiveEntry::Kind::Fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            archive_entry_set_perm(entry, 0644);
            return;
        case ArchiveEntry::Kind::CharacterDevice:
        case ArchiveEntry::Kind::BlockDevice:
            archive_entry_set_filetype(
                entry, item.kind == ArchiveEntry::Kind::BlockDevice ? AE_IFBLK : AE_IFCHR);
            archive_entry_set_perm(entry, 0666);
            archive_entry_set_rdevmajor(entry, 1);
            archive_entry_set_rdevminor(entry, 3);
            return;
        case ArchiveEntry::Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, item.mode ? item.mode : 0644);
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
            return;
    }
}

inline void WriteArchive(const std::string& file, const std::vector<ArchiveEntry>& entries,
                         ArchiveFormat format)
{
    archive* writer = archive_write_new();
    if (format == ArchiveFormat::Iso9660)
        archive_write_set_format_iso9660(writer);
    else
        archive_write_set_format_pax_restricted(writer);
    if (format == ArchiveFormat::TarGzip)
        archive_write_add_filter_gzip(writer);
    if (archive_write_open_filename(writer, file.c_str()) != ARCHIVE_OK)
    {
        archive_write_free(writer);
        throw std::runtime_error("cannot create archive " + file);
    }
    for (const auto& item : entries)
    {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        archive_entry_set_mtime(entry, 1700000000, 0);
        SetEntryType(entry, item);
        archive_write_header(writer, entry);
        if (item.kind == ArchiveEntry::Kind::File && !item.content.empty())
            archive_write_data(writer, item.content.data(), item.content.size());
        archive_entry_free(entry);
    }
    const bool closed = archive_write_close(writer) == ARCHIVE_OK;
    archive_write_free(writer);
    if (!closed)
        throw std::runtime_error("cannot finish archive " + file);
}

// The files, folders and links of an archive, in order, with their
// permission bits, as WriteArchive takes them back; any other entry is
// refused.
inline std::vector<ArchiveEntry> ReadArchiveEntries(const std::string& file)
{
    archive* reader = archive_read_new();
    archive_read_support_format_all(reader);
    archive_read_support_filter_all(reader);
    std::vector<ArchiveEntry> entries;
    std::string failure;
    archive_entry* header = nullptr;
    if (archive_read_open_filename(reader, file.c_str(), 1 << 16) != ARCHIVE_OK)
        failure = "cannot open archive " + file;
    while (failure.empty() && archive_read_next_header(reader, &header) == ARCHIVE_OK)
    {
        ArchiveEntry entry;
        entry.path = archive_entry_pathname(header);
        entry.mode = archive_entry_perm(header);
        switch (archive_entry_filetype(header))
        {
            case AE_IFDIR:
                entry.kind = ArchiveEntry::Kind::Folder;
                break;
            case AE_IFLNK:
                entry.kind = ArchiveEntry::Kind::Link;
                entry.content = archive_entry_symlink(header);
                break;
            case AE_IFREG:
                break;
            default:
                failure = "archive " + file + " holds an entry of another kind: " + entry.path;
        }
        char buffer[1 << 16];
        for (la_ssize_t got; (got = archive_read_data(reader, buffer, sizeof buffer)) > 0;)
            entry.content.append(buffer, static_cast<size_t>(got));
        entries.push_back(entry);
    }
    archive_read_free(reader);
    if (!failure.empty())
        throw std::runtime_error(failure);
    return entries;
}

}  // namespace Korvane::Test
