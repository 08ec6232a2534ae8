// The manifest that binds a package's signature to what it releases: the
// package's first tar entry, a regular file named "+MANIFEST" holding a small
// JSON object {"sku": ..., "version": ..., "uninstallers": [...]}. The
// signature covers the whole package, so it covers the manifest too. The
// manifest is never extracted to the target. The updater reads it before it
// asks root, the package installer again over the copy it staged, and
// sign-package refuses a package without a valid one. Pure functions over
// bytes or over a package's descriptor, which they read from its start in
// fixed blocks whatever the package's size; any thread (one at a time per
// descriptor).
#pragma once

#include <climits>
#include <cstddef>
#include <string>
#include <vector>

namespace Korvane::Packages
{

// The name of the package's first entry.
extern const char* const kManifestEntryName;  // "+MANIFEST"

// Real manifests are a few hundred bytes; a larger first entry is refused
// before it is read.
inline constexpr size_t kMaxManifestBytes = 64 * 1024;
inline constexpr size_t kMaxSkuLength = 64;
inline constexpr size_t kMaxUninstallers = 64;
inline constexpr size_t kMaxPayloadPathLength = 4096;

struct PackageManifest
{
    std::string sku;
    std::string version;  // valid under VersionToNumber
    // Paths relative to the target, as the payload's entries name them; each
    // is a regular file of the same package.
    std::vector<std::string> uninstallers;

    bool operator==(const PackageManifest& other) const
    {
        return sku == other.sku && version == other.version && uninstallers == other.uninstallers;
    }
};

// A SKU is 1 to 64 letters, digits, ".", "_" or "-", not starting with ".":
// it names the product's receipt file, so it must be a plain file name.
bool IsValidSku(const std::string& sku);

// A payload path in its one normal form: relative, components separated by
// single "/", none of them empty, "." or "..", no NUL, at most
// kMaxPayloadPathLength bytes.
bool IsNormalPayloadPath(const std::string& path);

// The normal form of an archive entry's name ("./a//b/" gives "a/b"); the
// empty text when the name is absolute, climbs with "..", or names the
// archive's root.
std::string NormalEntryName(const std::string& name);

// What every system the installer writes to can hold, and what a receipt
// reads back: a component fits in a directory entry, and the whole name fits
// in a path the kernel accepts relative to the target's folder.
inline constexpr size_t kMaxEntryNameComponentBytes = NAME_MAX;
inline constexpr size_t kMaxEntryNameBytes = PATH_MAX - 1;

// Why an entry name in normal form cannot be installed, or the empty text:
// "its name is not UTF-8" (overlong forms, surrogates and code points past
// U+10FFFF included), "its name holds a control character" (C0, DEL, C1),
// "its name has a component longer than 255 bytes", "its name is longer than
// 4095 bytes".
std::string EntryNameFault(const std::string& name);

// The name as one line of a message may show it: control bytes, backslashes
// and bytes that are not UTF-8 as \xNN, and a name of more than 120 bytes cut
// in the middle with "...".
std::string ShownEntryName(const std::string& name);

// The refusal of an entry by its name, or the empty text:
// "entry \"SHOWN\" cannot be installed: FAULT".
std::string EntryNameRefusal(const std::string& name);

// The member that only a delta's manifest has (DeltaManifest.h): the version
// the delta applies to.
extern const char* const kAppliesToMember;  // "applies_to"

// Parses the manifest's JSON text (at most kMaxManifestBytes, read with the
// bounded JSON reader). False with the reason when the text is not a JSON
// object, a member is missing, repeated or of the wrong kind, the SKU or the
// version is not valid, or an uninstaller is not a normal payload path or is
// listed twice, and when it is a delta's manifest (it has kAppliesToMember):
// no reader of full packages takes a delta for one. Members other than the
// three are ignored.
bool ParsePackageManifest(const std::string& json, PackageManifest& manifest, std::string& error);

// The manifest as JSON, the same bytes for the same manifest: four-blank
// indentation, members in the order sku, version, uninstallers, a final line
// break.
std::string FormatPackageManifest(const PackageManifest& manifest);

// Reads the manifest from a package's bytes (a tar archive, compressed or
// not): the first entry must be a regular file named kManifestEntryName of
// at most kMaxManifestBytes, and its text must parse. Only the first entry is
// read.
bool ReadPackageManifest(const unsigned char* bytes, size_t size, PackageManifest& manifest,
                         std::string& error);
bool ReadPackageManifest(int package, PackageManifest& manifest, std::string& error);

// Walks every entry of the package: every entry after the first must pass
// PayloadEntryRefusal (PayloadRules.h: its name, a name the installer keeps,
// its type), every link must stay inside the target "/" through the
// package's other links, and every uninstaller that the manifest lists must
// be a regular-file entry of the package. The reason is the first refusal.
bool CheckManifestAgainstEntries(const unsigned char* bytes, size_t size,
                                 const PackageManifest& manifest, std::string& error);
bool CheckManifestAgainstEntries(int package, const PackageManifest& manifest, std::string& error);

}  // namespace Korvane::Packages
