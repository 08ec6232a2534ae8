// The package that a disk image holds, as the updater takes it once the
// image is attached: the one file named *.pkg at the image's top, with its
// ".sig" beside it. Read with libarchive's ISO 9660 reader (the images that
// korvane-release and other tools write) from a descriptor the caller holds;
// the package's bytes are read once, hashed on the way, into a file of its
// own that has no name on any disk, so that its manifest and entries can be
// checked as the installer checks them without the whole package in memory.
// Caller's thread.
#pragma once

#include <cstdint>
#include <string>

#include "basictools/Descriptor.h"

namespace Korvane::Release
{

struct ImagePackage
{
    std::string name;  // its name on the image
    int64_t size = 0;
    std::string sha256;
    std::string signature;  // the 64 bytes of "<name>.sig" beside it
    Descriptor copy;        // its bytes, in a file without a name
};

// Throws std::runtime_error beginning with shown when the image cannot be
// read as a disk image, holds no package or more than one at its top, or no
// signature beside it; the message says what it holds.
ImagePackage ReadImagePackage(int image, const std::string& shown);

}  // namespace Korvane::Release
