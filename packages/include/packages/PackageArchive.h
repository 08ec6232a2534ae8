// Readers over a package's bytes: a tar archive, uncompressed or compressed
// with gzip, bzip2, xz or zstd, and nothing else (no other archive format may
// pass for a package). Any thread; each reader belongs to one.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <memory>
#include <string>

#include "packages/PayloadRules.h"

namespace Korvane::Packages
{

using PackageReader = std::unique_ptr<archive, decltype(&archive_read_free)>;

// A reader opened on the bytes, or null with the reason.
PackageReader OpenPackageReader(const unsigned char* bytes, size_t size, std::string& error);

// The reader's last error text, or fallback.
std::string ArchiveError(archive* handle, const char* fallback);

// The entry's type as the payload rules judge it.
PayloadEntryType PayloadTypeOf(archive_entry* entry);

// The entry's link text, or the empty text.
std::string LinkTextOf(archive_entry* entry);

}  // namespace Korvane::Packages
