// What a package's payload may hold, judged without any file system: one
// entry by its name, its type and a link's text, and a link by where it
// leads through the package's other links once installed. The package
// installer applies these rules to what it stages; korvane-release to a
// payload folder before it writes anything; sign-package, and the updater
// before it asks root, to every entry of a package. Each refusal is one text
// naming the entry, the same in every tool. Pure functions; any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace Korvane::Packages
{

// The folder below the install target that holds the installer's staging
// trees: no payload may name it.
inline constexpr char kStagingFolderName[] = ".korvane-staging";

// The folder at a delta's root that holds its patches (DeltaManifest.h),
// which are read, never extracted to the target: no payload may name it, so
// that no package's payload and no delta's patch can stand for each other.
inline constexpr char kPatchFolderName[] = "+PATCHES";

// Whether a name in normal form lies in the patch folder, or is that folder.
bool IsPatchEntryName(const std::string& normal);

enum class PayloadEntryType
{
    File,
    Folder,
    Link,
    HardLink,
    Device,
    Fifo,
    Socket,
    Unknown,
};

// Why the entry cannot be installed, or the empty text. name is as the
// package or the walk names it; the first fault found, in this order:
//   entry "NAME" lies outside the target         (absolute, "..", or the root)
//   entry "NAME" cannot be installed: FAULT      (EntryNameFault)
//   entry "NAME" has a name the installer keeps for itself
//        (the manifest's name, the staging folder or the patch folder, or
//        below them, at the root)
//   entry "NAME" is a hard link / a device node / a FIFO / a socket /
//        of an unknown type / an empty link
// NAME is shown as ShownEntryName shows it.
std::string PayloadEntryRefusal(const std::string& name, PayloadEntryType type,
                                const std::string& linkText = {});

// Links of a payload: normal path to link text.
using PayloadLinks = std::map<std::string, std::string>;

// Whether the link at path (normal form) with text, followed as the kernel
// follows it once the payload is below target (an absolute, normal folder),
// but only through the payload's own links, stays below target: a ".." above
// the target, an absolute text outside it, or more expansions than the
// kernel allows is an escape. Under the target "/" every absolute text stays.
bool LinkStaysInside(const std::string& path, const std::string& text, const PayloadLinks& links,
                     const std::string& target);

// The non-empty components of a "/"-separated path.
std::vector<std::string> PathComponents(const std::string& path);

// entry "PATH" links outside the target
std::string LinkOutsideRefusal(const std::string& path);

}  // namespace Korvane::Packages
