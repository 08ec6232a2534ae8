/*
 * Opens packages as libarchive streams and translates what libarchive says about an entry into the
 * program's own terms. Both OpenPackageReader overloads configure a handle through
 * NewPackageReader and then attach a source, either memory or a descriptor; on failure they return
 * a null reader with error set. Whoever walks the headers can put each entry through PayloadTypeOf
 * and LinkTextOf.
 */
#include "packages/PackageArchive.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Korvane::Packages
{

std::string ArchiveError(archive* handle, const char* fallback)
{
    const char* text = handle ? archive_error_string(handle) : nullptr;
    return text ? text : fallback;
}

// Hard links are tested first, because the file type alone could pass one off as a plain file.
PayloadEntryType PayloadTypeOf(archive_entry* entry)
{
    if (archive_entry_hardlink(entry))
        return PayloadEntryType::HardLink;
    switch (archive_entry_filetype(entry))
    {
        case AE_IFREG:
            return PayloadEntryType::File;
        case AE_IFDIR:
            return PayloadEntryType::Folder;
        case AE_IFLNK:
            return PayloadEntryType::Link;
        case AE_IFCHR:
        case AE_IFBLK:
            return PayloadEntryType::Device;
        case AE_IFIFO:
            return PayloadEntryType::Fifo;
        case AE_IFSOCK:
            return PayloadEntryType::Socket;
        default:
            return PayloadEntryType::Unknown;
    }
}

std::string LinkTextOf(archive_entry* entry)
{
    const char* text = archive_entry_symlink(entry);
    return text ? text : "";
}

namespace
{
// Large enough that a read costs little beside decompression and hashing.
constexpr size_t kReadBlockBytes = 64 * 1024;

PackageReader NewPackageReader(std::string& error)
{
    PackageReader reader(archive_read_new(), archive_read_free);
    if (!reader)
    {
        error = "out of memory";
        return reader;
    }
    archive_read_support_format_tar(reader.get());
    archive_read_support_filter_none(reader.get());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_filter_bzip2(reader.get());
    archive_read_support_filter_xz(reader.get());
    archive_read_support_filter_zstd(reader.get());
    return reader;
}
}  // namespace

// libarchive reads straight from the given bytes, so they must outlive the reader.
PackageReader OpenPackageReader(const unsigned char* bytes, size_t size, std::string& error)
{
    PackageReader reader = NewPackageReader(error);
    if (!reader)
        return reader;
    // An empty package still gets a pointer to a real byte, with size 0.
    static const unsigned char kNothing = 0;
    if (archive_read_open_memory(reader.get(), size > 0 ? bytes : &kNothing, size) != ARCHIVE_OK)
    {
        // The message belongs to the handle, so it is copied before reset frees it.
        error = "not a package: " + ArchiveError(reader.get(), "cannot open");
        reader.reset();
    }
    return reader;
}

PackageReader OpenPackageReader(int file, std::string& error)
{
    // Reading moves the descriptor's position, so rewinding lets one descriptor be opened for
    // several passes. A pipe cannot seek and fails here.
    if (lseek(file, 0, SEEK_SET) != 0)
    {
        error = "cannot read the package: " + std::string(std::strerror(errno));
        return PackageReader(nullptr, archive_read_free);
    }
    PackageReader reader = NewPackageReader(error);
    if (!reader)
        return reader;
    if (archive_read_open_fd(reader.get(), file, kReadBlockBytes) != ARCHIVE_OK)
    {
        error = "not a package: " + ArchiveError(reader.get(), "cannot open");
        reader.reset();
    }
    return reader;
}

}  // namespace Korvane::Packages
