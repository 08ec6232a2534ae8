// Writes a release's disk image: an ISO 9660 image holding the package and
// its signature, with Rock Ridge names and files of any size (several
// extents past 4 GiB). The layout is known from the files' sizes before the
// first byte is written, so the image is written in one pass, the files'
// bytes streamed, with every time stamp the one given: the same inputs give
// the same bytes, whatever the clock does. Caller's thread.
#pragma once

#include <string>
#include <vector>

namespace Korvane::Release
{

struct ImageFile
{
    std::string name;  // its name on the image
    int source = -1;   // a descriptor of the file, read from its start
};

// Writes the image to the descriptor file (a fresh file that the caller
// renames into place), then reads it back to check that it holds exactly the
// files given. stamp is in seconds since 1970. Throws std::runtime_error
// with the reason.
void WriteDiskImage(int file, const std::string& volumeName, const std::vector<ImageFile>& files,
                    long long stamp);

}  // namespace Korvane::Release
