#include "korvane-release/PackageWriter.h"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace Korvane::Release
{

namespace
{
struct WriterFree
{
    void operator()(archive* writer) const { archive_write_free(writer); }
};
struct EntryFree
{
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

using Entry = std::unique_ptr<archive_entry, EntryFree>;

Entry NewEntry(const std::string& path)
{
    Entry entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), path.c_str());
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    archive_entry_set_mtime(entry.get(), static_cast<time_t>(kReleaseTime), 0);
    return entry;
}

void Fail(archive* writer, const std::string& what)
{
    const char* reason = archive_error_string(writer);
    throw std::runtime_error("cannot write the package (" + what +
                             "): " + (reason ? reason : "unknown error"));
}

void WriteHeader(archive* writer, archive_entry* entry, const std::string& path)
{
    if (archive_write_header(writer, entry) != ARCHIVE_OK)
        Fail(writer, path);
}

void WriteBytes(archive* writer, const char* data, size_t size, const std::string& path)
{
    if (size > 0 && archive_write_data(writer, data, size) != static_cast<la_ssize_t>(size))
        Fail(writer, path);
}

void WriteFileData(archive* writer, const PayloadEntry& item)
{
    std::ifstream in(item.source, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    unsigned long long left = item.size;
    while (left > 0 && in)
    {
        in.read(buffer.data(),
                static_cast<std::streamsize>(std::min<unsigned long long>(buffer.size(), left)));
        const auto got = static_cast<size_t>(in.gcount());
        if (got == 0)
            break;
        WriteBytes(writer, buffer.data(), got, item.path);
        left -= got;
    }
    if (left != 0)
        throw std::runtime_error("payload file " + item.path + " changed while it was packed");
}

void WritePayloadEntry(archive* writer, const PayloadEntry& item)
{
    Entry entry = NewEntry(item.path);
    switch (item.kind)
    {
        case PayloadEntry::Kind::Folder:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_perm(entry.get(), item.permissions);
            WriteHeader(writer, entry.get(), item.path);
            return;
        case PayloadEntry::Kind::Link:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_perm(entry.get(), 0777);
            archive_entry_set_symlink(entry.get(), item.linkTarget.c_str());
            WriteHeader(writer, entry.get(), item.path);
            return;
        case PayloadEntry::Kind::File:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), item.permissions);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.size));
            WriteHeader(writer, entry.get(), item.path);
            WriteFileData(writer, item);
            return;
    }
}
}  // namespace

void WritePackage(const std::string& file, const std::string& manifestName,
                  const std::string& manifest, const std::vector<PayloadEntry>& payload)
{
    std::unique_ptr<archive, WriterFree> writer(archive_write_new());
    archive_write_set_format_pax_restricted(writer.get());
    // Names are UTF-8 by the payload's check; stored as their bytes, they
    // reach the installer unchanged whatever locale either side runs in.
    archive_write_set_format_option(writer.get(), "pax", "hdrcharset", "BINARY");
    if (archive_write_open_filename(writer.get(), file.c_str()) != ARCHIVE_OK)
        Fail(writer.get(), file);
    Entry entry = NewEntry(manifestName);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(manifest.size()));
    WriteHeader(writer.get(), entry.get(), manifestName);
    WriteBytes(writer.get(), manifest.data(), manifest.size(), manifestName);
    for (const auto& item : payload)
        WritePayloadEntry(writer.get(), item);
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        Fail(writer.get(), file);
}

}  // namespace Korvane::Release
