// Extraction of an image below a folder, with libarchive's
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

}  // namespace Korvane::Tools
