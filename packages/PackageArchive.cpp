#include "packages/PackageArchive.h"

namespace Korvane::Packages
{

std::string ArchiveError(archive* handle, const char* fallback)
{
    const char* text = handle ? archive_error_string(handle) : nullptr;
    return text ? text : fallback;
}

PackageReader OpenPackageReader(const unsigned char* bytes, size_t size, std::string& error)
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
    static const unsigned char kNothing = 0;
    if (archive_read_open_memory(reader.get(), size > 0 ? bytes : &kNothing, size) != ARCHIVE_OK)
    {
        error = "not a package: " + ArchiveError(reader.get(), "cannot open");
        reader.reset();
    }
    return reader;
}

}  // namespace Korvane::Packages
