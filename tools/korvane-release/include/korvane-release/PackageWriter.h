// Writes a release's package: a tar archive whose first entry is the signed
// manifest, followed by the payload in its order. Owners, groups and times
// are the same for every entry and every run, so the same inputs give the
// same bytes. Caller's thread.
#pragma once

#include <string>
#include <vector>

#include "korvane-release/ReleasePayload.h"

namespace Korvane::Release
{

// The time every entry of a package and of a disk image carries:
// 2000-01-01 00:00:00 UTC.
inline constexpr long long kReleaseTime = 946684800;

// Writes the archive to the descriptor file (a fresh file that the caller
// renames into place); throws std::runtime_error with libarchive's reason or
// naming a payload file that changed while the release was made.
void WritePackage(int file, const std::string& manifestName, const std::string& manifest,
                  const Payload& payload);

}  // namespace Korvane::Release
