// The manifest of a delta release: a package of the same kind as a full one
// (a tar archive, signed as a whole, whose first entry is the regular file
// "+MANIFEST"), which turns the installed files of one version of a product
// into those of a newer one. Its manifest has a full manifest's members (the
// SKU, the version it makes, that version's uninstallers) and two more: the
// version it applies to, and one change per path that differs between the
// two releases:
//
//   {"sku": "P", "version": "1.1", "uninstallers": [...],
//    "applies_to": "1.0",
//    "changes": [
//      {"path": "opt/p/a", "op": "patch", "patch": "+PATCHES/1",
//       "from_sha256": OLD, "size": N, "sha256": NEW},
//      {"path": "opt/p/b", "op": "file", "size": N, "sha256": NEW},
//      {"path": "opt/p/c", "op": "link", "link": "b"},
//      {"path": "opt/p/d", "op": "remove"}]}
//
// patch: the file is the old file (whose SHA-256 is from_sha256) patched
//   with the entry named by "patch", a zstd frame (FilePatch.h) in the patch
//   folder kPatchFolderName, which is read, never extracted;
// file: the file is the payload entry of that path, whole, as in a full
//   package;
// link: the symbolic link is the payload entry of that path, whose text is
//   "link";
// remove: the version made has no file or link at that path.
// size and sha256 are those of the file the change makes. Every file the
// delta makes, whole or patched, gets the permissions of its entry (for a
// patch, of the patch's entry), as a full package gives them. Payload
// entries of folders make the folders that the old version did not have.
// Paths that no change names are unchanged: the new version has them as the
// old one did. A full package's manifest has no "applies_to", and no reader
// of full packages takes one that has (ParsePackageManifest).
//
// Readers here check the delta as far as the delta alone can tell; what it
// applies to (the installed files and their digests, links through the
// unchanged links, uninstallers left unchanged) is for whoever applies it
// to check against the receipt. Pure functions over bytes, a descriptor or a
// reader; any thread (one at a time per descriptor).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "packages/PackageArchive.h"
#include "packages/PackageManifest.h"

namespace Korvane::Packages
{

// A delta names every changed path and two digests for most: its manifest
// may be larger than a full package's.
inline constexpr size_t kMaxDeltaManifestBytes = 8 * 1024 * 1024;
inline constexpr size_t kMaxDeltaChanges = 16384;

struct DeltaChange
{
    enum class Kind
    {
        Patch,
        File,
        Link,
        Remove,
    };
    std::string path;  // a normal payload path
    Kind kind = Kind::File;
    uint64_t size = 0;       // Patch, File: the new file's bytes
    std::string sha256;      // Patch, File: the new file's digest
    std::string fromSha256;  // Patch: the digest of the old file it applies to
    std::string patch;       // Patch: the entry that holds it, kPatchFolderName + "/NAME"
    std::string link;        // Link: the new link's text

    bool operator==(const DeltaChange& other) const
    {
        return path == other.path && kind == other.kind && size == other.size &&
               sha256 == other.sha256 && fromSha256 == other.fromSha256 &&
               patch == other.patch && link == other.link;
    }
};

struct DeltaManifest
{
    PackageManifest release;  // the SKU, the version made and its uninstallers
    std::string appliesTo;    // the version it applies to, older than release.version
    std::vector<DeltaChange> changes;

    bool operator==(const DeltaManifest& other) const
    {
        return release == other.release && appliesTo == other.appliesTo &&
               changes == other.changes;
    }
};

// The text of a change's operation: "patch", "file", "link", "remove".
const char* DeltaOperationName(DeltaChange::Kind kind);

// The name of a patch entry for a plain name ("+PATCHES/NAME").
std::string PatchEntryName(const std::string& name);

// Parses the manifest's JSON text (at most kMaxDeltaManifestBytes). False
// with the reason naming the member, and the path of the change, when the
// shared members are not valid (as ParsePackageManifest says), "applies_to"
// is missing, not a version or not older than "version", "changes" is
// missing, not a list or longer than kMaxDeltaChanges, or a change is not
// an object, has no valid "path" (a normal payload path that a payload may
// name), an unknown "op", or lacks the members of its operation or has them
// in the wrong form ("size" a whole number, digests 64 lower-case
// hexadecimal digits, "patch" one name in the patch folder, "link" a text of
// 1 to 4095 bytes without NUL); and when two changes name one path or one
// patch, a change lies below a path that another change makes a file or a
// link or removes, or an uninstaller is removed or made a link. Members
// other than those are ignored.
bool ParseDeltaManifest(const std::string& json, DeltaManifest& manifest, std::string& error);

// The manifest as JSON, the same bytes for the same manifest: four-blank
// indentation, the members in the order above, one change per line, a final
// line break.
std::string FormatDeltaManifest(const DeltaManifest& manifest);

// Reads the manifest from the delta's first entry, which must be a regular
// file named kManifestEntryName of at most kMaxDeltaManifestBytes; only that
// entry is read. The reader is one freshly opened on the delta (a null
// reader fails with the error its opening gave); the delta's descriptor is
// read from its start in fixed blocks (OpenPackageReader).
bool ReadDeltaManifest(PackageReader reader, DeltaManifest& manifest, std::string& error);
bool ReadDeltaManifest(const unsigned char* bytes, size_t size, DeltaManifest& manifest,
                       std::string& error);
bool ReadDeltaManifest(int delta, DeltaManifest& manifest, std::string& error);

// Walks every entry after the manifest. An entry in the patch folder must be
// a regular file that one patch change names; any other entry must pass
// PayloadEntryRefusal as a full package's do, and be a regular file that a
// file change names with the entry's size, a link that a link change names
// with its text, or a folder that no change names. No entry may come twice,
// every file, link and patch change must have its entry, and the delta's
// links must stay inside the target through its own links. The reason is
// the first refusal.
bool CheckDeltaAgainstEntries(PackageReader reader, const DeltaManifest& manifest,
                              std::string& error);
bool CheckDeltaAgainstEntries(const unsigned char* bytes, size_t size,
                              const DeltaManifest& manifest, std::string& error);
bool CheckDeltaAgainstEntries(int delta, const DeltaManifest& manifest, std::string& error);

}  // namespace Korvane::Packages
