// The payload folder of a release, laid out as it lands below the install
// target: what goes into the package, in the package's order (sorted by
// path, every folder before what it holds). Only regular files, folders and
// symbolic links that stay inside the payload are taken; anything else is
// refused before anything is written. Caller's thread.
#pragma once

#include <string>
#include <vector>

namespace Korvane::Release
{

struct PayloadEntry
{
    enum class Kind
    {
        File,
        Folder,
        Link,
    };
    std::string path;    // relative, "/"-separated, as the package names it
    std::string source;  // the file on disk
    Kind kind = Kind::File;
    // As the installer gives them: without set-id and sticky bits and
    // without write for group and others.
    unsigned permissions = 0;
    unsigned foundPermissions = 0;  // the payload file's own 0777 bits
    unsigned long long size = 0;
    std::string linkTarget;
};

// Throws std::runtime_error naming the file for a device file, FIFO or
// socket, a hard link, a link whose target leaves the payload (or is
// absolute), an entry named like the package's manifest, or an empty payload.
std::vector<PayloadEntry> ScanPayload(const std::string& folder);

}  // namespace Korvane::Release
