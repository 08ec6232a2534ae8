// Readers over a package: a tar archive, uncompressed or compressed with
// gzip, bzip2, xz or zstd, and nothing else (no other archive format may pass
// for a package). A package of any size is read from its descriptor in fixed
// blocks, so no process holds more of it than one block and what the
// decompressor keeps. Any thread; each reader belongs to one.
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

// A reader of the file behind a descriptor that the caller keeps open for
// the reader's life, from its first byte: the descriptor is rewound, so one
// reader after another reads the same file, but two must not read it at
// once.
PackageReader OpenPackageReader(int file, std::string& error);

// The reader's last error text, or fallback.
std::string ArchiveError(archive* handle, const char* fallback);

// The entry's type as the payload rules judge it.
PayloadEntryType PayloadTypeOf(archive_entry* entry);

// The entry's link text, or the empty text.
std::string LinkTextOf(archive_entry* entry);

}  // namespace Korvane::Packages
