// Extraction of an image or a package below a folder, with libarchive's
// secure flags: no "..", no absolute paths, nothing written through a link.
// Changes the working directory while it runs, so it belongs to
// single-threaded tools only.
#pragma once

#include <cstddef>
#include <string>

namespace Korvane::Tools
{

// An image: any archive libarchive reads. False with the reason when the
// archive cannot be read or an entry is refused; entries written before the
// failure stay.
bool ExtractArchiveSecurely(const std::string& archive, const std::string& destination,
                            std::string& error);

// A package, which root extracts: a tar archive (compressed or not) of
// regular files, folders and symbolic links that stay below the destination.
// Every entry is checked before the first is written, so a refused package
// writes nothing. Set-id bits are dropped, and each file is written under a
// temporary name and renamed into place, so an interrupted extraction leaves
// no half-written file.
bool ExtractPackageSecurely(const unsigned char* bytes, size_t size, const std::string& destination,
                            std::string& error);

}  // namespace Korvane::Tools
