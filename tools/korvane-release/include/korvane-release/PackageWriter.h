// Writes a release's package: a tar archive whose first entry is the signed
// manifest, followed by the payload in its order. Owners, groups and times
// are the same for every entry, so the same inputs and stamp give the same
// bytes. Caller's thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "korvane-release/ReleasePayload.h"

namespace Korvane::Release
{

// Called with the payload bytes packed so far, after each block.
using PackingProgress = std::function<void(unsigned long long)>;

// Writes the archive to the descriptor file (a fresh file that the caller
// renames into place), every entry stamped with stamp (seconds since 1970);
// throws std::runtime_error with libarchive's reason or naming a payload file
// that changed while the release was made.
void WritePackage(int file, const std::string& manifestName, const std::string& manifest,
                  const Payload& payload, long long stamp, const PackingProgress& progress = {});

}  // namespace Korvane::Release
