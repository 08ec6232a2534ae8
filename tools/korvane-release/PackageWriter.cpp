/*
 * Writes a package as a pax tar archive through libarchive: the manifest as the first entry, then
 * the payload's entries in the order of their list. WritePackage owns the writer and hands it down
 * to the helpers. An entry's header goes out before its data, since the size in it tells a reader
 * how many bytes follow. Errors from libarchive become exceptions through Fail. Owner, group and
 * time are set alike on all entries, so they tell nothing of the machine that built the package.
 */
#include "korvane-release/PackageWriter.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace Korvane::Release
{

namespace
{
// Frees the writer also when an exception leaves WritePackage. An error at this point goes unseen,
// so WritePackage closes the archive itself first.
struct WriterFree
{
    void operator()(archive* writer) const { archive_write_free(writer); }
};
struct EntryFree
{
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

using Entry = std::unique_ptr<archive_entry, EntryFree>;

Entry NewEntry(const std::string& path, long long stamp)
{
    Entry entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), path.c_str());
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    archive_entry_set_mtime(entry.get(), static_cast<time_t>(stamp), 0);
    return entry;
}

// What the payload's files have given so far, for the maker's progress.
struct Packed
{
    // Runs on across all files instead of starting again with each, and leaves out the manifest.
    unsigned long long bytes = 0;
    // Only a reference: the caller's callback has to outlive the packing. It may be empty, which
    // turns reporting off.
    const PackingProgress& progress;
};

void Fail(archive* writer, const std::string& what)
{
    // Read before the exception unwinds and frees the writer that owns the text. It can be null
    // when libarchive has recorded no reason.
    const char* reason = archive_error_string(writer);
    throw std::runtime_error("cannot write the package (" + what +
                             "): " + (reason ? reason : "unknown error"));
}

void WriteHeader(archive* writer, archive_entry* entry, const std::string& path)
{
    // Anything but ARCHIVE_OK fails, so a mere warning about an entry stops the package too.
    if (archive_write_header(writer, entry) != ARCHIVE_OK)
        Fail(writer, path);
}

void WriteBytes(archive* writer, const char* data, size_t size, const std::string& path)
{
    // A short count, such as 900 of 1000 bytes, is an error just as a negative result is.
    if (size > 0 && archive_write_data(writer, data, size) != static_cast<la_ssize_t>(size))
        Fail(writer, path);
}

// Packed from the one descriptor that was checked, and checked again
// afterwards: a file written meanwhile fails the release rather than
// reaching the package half old and half new.
void WriteFileData(archive* writer, const Payload& payload, const PayloadEntry& item,
                   Packed& packed)
{
    const Descriptor file = OpenPayloadFile(payload, item);
    std::vector<char> buffer(1 << 20);
    unsigned long long left = item.size;
    while (left > 0)
    {
        // Never asks for more than the header promised. With full reads, a file of 2,500,000 bytes
        // comes as 1,048,576 twice and then 402,848.
        const ssize_t got =
            read(file.Get(), buffer.data(), std::min<unsigned long long>(buffer.size(), left));
        if (got < 0 && errno == EINTR)
            continue;
        // At the end of the file or on an error, left stays above zero, and the test after the
        // loop fails the package.
        if (got <= 0)
            break;
        WriteBytes(writer, buffer.data(), static_cast<size_t>(got), item.path);
        left -= static_cast<unsigned long long>(got);
        packed.bytes += static_cast<unsigned long long>(got);
        if (packed.progress)
            packed.progress(packed.bytes);
    }
    CheckPayloadFileUnchanged(file.Get(), item);
    if (left != 0)
        throw std::runtime_error("cannot read payload file " + item.path + ": " +
                                 std::strerror(errno));
}

void WritePayloadEntry(archive* writer, const Payload& payload, const PayloadEntry& item,
                       long long stamp, Packed& packed)
{
    Entry entry = NewEntry(item.path, stamp);
    switch (item.kind)
    {
        case PayloadEntry::Kind::Folder:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_perm(entry.get(), item.permissions);
            WriteHeader(writer, entry.get(), item.path);
            return;
        case PayloadEntry::Kind::Link:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            // A fixed mode, as Linux does not use a link's own permissions.
            archive_entry_set_perm(entry.get(), 0777);
            archive_entry_set_symlink(entry.get(), item.linkTarget.c_str());
            WriteHeader(writer, entry.get(), item.path);
            return;
        case PayloadEntry::Kind::File:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), item.permissions);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.size));
            WriteHeader(writer, entry.get(), item.path);
            WriteFileData(writer, payload, item, packed);
            return;
    }
}
}  // namespace

void WritePackage(int file, const std::string& manifestName, const std::string& manifest,
                  const Payload& payload, long long stamp, const PackingProgress& progress)
{
    Packed packed{0, progress};
    std::unique_ptr<archive, WriterFree> writer(archive_write_new());
    // Restricted pax keeps to plain ustar headers and adds extended ones only for entries that
    // need them.
    archive_write_set_format_pax_restricted(writer.get());
    // Names are UTF-8 by the payload's check; stored as their bytes, they
    // reach the installer unchanged whatever locale either side runs in.
    archive_write_set_format_option(writer.get(), "pax", "hdrcharset", "BINARY");
    // The descriptor stays open and the caller's: PublishRelease maps the finished package through
    // it.
    if (archive_write_open_fd(writer.get(), file) != ARCHIVE_OK)
        Fail(writer.get(), "opening");
    Entry entry = NewEntry(manifestName, stamp);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(manifest.size()));
    WriteHeader(writer.get(), entry.get(), manifestName);
    WriteBytes(writer.get(), manifest.data(), manifest.size(), manifestName);
    for (const auto& item : payload.entries)
        WritePayloadEntry(writer.get(), payload, item, stamp, packed);
    // Closing writes the end of the archive and what is still buffered, so a failure here means an
    // incomplete package.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        Fail(writer.get(), "closing");
}

}  // namespace Korvane::Release
