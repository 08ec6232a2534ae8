// Archives made at test time with libarchive: ISO 9660 disk images and tar
// packages, including hostile entries (".." paths, links out of the folder).
// Header-only so that only the suites that link libarchive pay for it.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace Korvane::Test
{

// One item of an archive. For a folder the content is not used.
struct ArchiveEntry
{
    enum class Kind
    {
        File,
        Folder,
        Link,
    };
    std::string path;
    std::string content;  // a file's bytes, or a link's target
    Kind kind = Kind::File;
};

enum class ArchiveFormat
{
    Iso9660,
    Tar,
};

// Writes the entries in the order given and passes their paths on as they stand, so a caller can
// place a link before a file that leads through it. Throws std::runtime_error when the file cannot
// be opened or the archive cannot be finished.
inline void WriteArchive(const std::string& file, const std::vector<ArchiveEntry>& entries,
                         ArchiveFormat format)
{
    archive* writer = archive_write_new();
    if (format == ArchiveFormat::Iso9660)
        archive_write_set_format_iso9660(writer);
    else
        archive_write_set_format_pax_restricted(writer);
    if (archive_write_open_filename(writer, file.c_str()) != ARCHIVE_OK)
    {
        archive_write_free(writer);
        throw std::runtime_error("cannot create archive " + file);
    }
    for (const auto& item : entries)
    {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        // A fixed time keeps the clock of the test run out of the entries.
        archive_entry_set_mtime(entry, 1700000000, 0);
        if (item.kind == ArchiveEntry::Kind::Folder)
        {
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
        }
        else if (item.kind == ArchiveEntry::Kind::Link)
        {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_perm(entry, 0777);
            archive_entry_set_symlink(entry, item.content.c_str());
        }
        else
        {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            // The size belongs to the header, so it must be set before archive_write_header; the
            // data written afterwards has to fit it.
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        }
        archive_write_header(writer, entry);
        if (item.kind == ArchiveEntry::Kind::File && !item.content.empty())
            archive_write_data(writer, item.content.data(), item.content.size());
        archive_entry_free(entry);
    }
    // Closing writes out what libarchive still holds, so a failure may show only here. The result
    // is kept so that the writer is freed before the throw.
    const bool closed = archive_write_close(writer) == ARCHIVE_OK;
    archive_write_free(writer);
    if (!closed)
        throw std::runtime_error("cannot finish archive " + file);
}

}  // namespace Korvane::Test
