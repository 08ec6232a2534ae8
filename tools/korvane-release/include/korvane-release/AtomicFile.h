// Files written under a temporary name in their own folder and renamed into
// place, so that a reader (a mirror, nginx, the export) sees the old file or
// the new one, never a part. Any thread; the caller owns the paths.
#pragma once

#include <string>

namespace Korvane::Release
{

// ".<name>.korvane-new" beside file.
std::string TemporaryNameFor(const std::string& file);

// Renames temporary onto file; removes temporary and throws
// std::runtime_error when that fails.
void RenameIntoPlace(const std::string& temporary, const std::string& file);

// Writes bytes to the temporary name, flushes them to disk and renames.
void WriteFileAtomically(const std::string& file, const std::string& bytes);

}  // namespace Korvane::Release
