// The payload folder of a release, laid out as it lands below the install
// target: what goes into the package, in the package's order (sorted by
// path, every folder before what it holds). Only regular files, folders and
// symbolic links that stay inside the payload are taken; anything else is
// refused before anything is written. Whoever can write the payload folder
// may swap a checked file for a link (to the maker's key) while a release
// is made, so the folder is walked by descriptor without following links,
// and each file is opened once, checked on that descriptor to be the file the
// walk saw, and packed from it. Caller's thread.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "basictools/Descriptor.h"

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
    std::string path;  // relative, "/"-separated, as the package names it
    Kind kind = Kind::File;
    // As the installer gives them: without set-id and sticky bits and
    // without write for group and others.
    unsigned permissions = 0;
    unsigned foundPermissions = 0;  // the payload file's own 0777 bits
    unsigned long long size = 0;
    std::string linkTarget;
    // What the walk saw of a file, which it must still be when it is packed.
    struct stat seen
    {
    };
};

struct Payload
{
    Descriptor root;   // held from the walk until the package is written
    std::string path;  // the folder, resolved
    std::vector<PayloadEntry> entries;
};

// Throws std::runtime_error with the installer's own refusal of the first
// entry it refuses (packages/PayloadRules.h: its name, a name the installer
// keeps, a device node, FIFO, socket or hard link, a link that leads out
// through the payload's links) and what the maker can do; an absolute link,
// or an empty payload, is refused as well.
Payload ScanPayload(const std::string& folder);

// Opens a file of the payload for packing: one component at a time from the
// payload's root, never through a link, and only when the descriptor is the
// regular file that the walk saw, as it saw it. Throws std::runtime_error
// naming the file otherwise.
Descriptor OpenPayloadFile(const Payload& payload, const PayloadEntry& entry);

// Throws std::runtime_error naming the file when the file behind the
// descriptor is no longer as the walk saw it: its size, modification or
// change time differ (it was written while it was packed).
void CheckPayloadFileUnchanged(int file, const PayloadEntry& entry);

}  // namespace Korvane::Release
