// Readers over a package's bytes: a tar archive, uncompressed or compressed
// with gzip, bzip2, xz or zstd, and nothing else (no other archive format may
// pass for a package). Any thread; each reader belongs to one.
#pragma once

#include <archive.h>

#include <cstddef>
#include <memory>
#include <string>

namespace Korvane::Packages
{

using PackageReader = std::unique_ptr<archive, decltype(&archive_read_free)>;

// A reader opened on the bytes, or null with the reason.
PackageReader OpenPackageReader(const unsigned char* bytes, size_t size, std::string& error);

// The reader's last error text, or fallback.
std::string ArchiveError(archive* handle, const char* fallback);

}  // namespace Korvane::Packages
