// Writes the delta that turns what an old release's package installs into
// what the new package installs (packages/DeltaManifest.h): a patch for each
// changed file small enough for the patch window, where the patch is smaller
// than the file; the file whole otherwise, and for new files; a link change
// for each new or changed link; a removal for each file or link the new
// release drops; a folder entry for each folder the old release lacks. The
// delta is then read back as root reads it and applied, in memory, to the
// old release's files: it must give the new release's files byte for byte,
// or nothing is kept. Owners, groups and times are the same for every entry,
// so the same two packages and stamp give the same bytes.
// Caller's thread; the caller owns the descriptors and the mapped packages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "korvane-release/PackageContents.h"
#include "packages/DeltaManifest.h"

namespace Korvane::Release
{

struct DeltaSource
{
    const unsigned char* bytes = nullptr;  // a package that passed its checks
    size_t size = 0;
    std::string shown;              // for messages: "files/P_1.0.pkg"
    Packages::PackageManifest manifest;
    const PackageContents* contents = nullptr;
};

struct DeltaCounts
{
    size_t patches = 0;
    size_t whole = 0;
    size_t links = 0;
    size_t removals = 0;
    size_t folders = 0;
};

struct DeltaResult
{
    // Empty when the delta was written; otherwise why there is none (its
    // size past limit, a path that is a folder in one release and not in the
    // other), as the rest of a sentence "no delta from V: ...".
    std::string refused;
    Packages::DeltaManifest manifest;
    DeltaCounts counts;
    uint64_t size = 0;  // of the delta written
};

// Writes the delta from old to fresh into out (a fresh, empty file) when it
// is at most limit bytes; temporary copies and patches go to unnamed files
// in the folder scratch (a descriptor). Throws std::runtime_error when a
// package cannot be read, a write fails, or the delta does not read back and
// apply as it must; returns a refusal when the delta would be larger than
// limit or a path changes between folder and file or link.
DeltaResult WriteDelta(const DeltaSource& old, const DeltaSource& fresh, int out, int scratch,
                       uint64_t limit, long long stamp, int level);

}  // namespace Korvane::Release
