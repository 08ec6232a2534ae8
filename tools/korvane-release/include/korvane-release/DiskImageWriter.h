// Writes a release's disk image: an ISO 9660 image (Rock Ridge names, files
// of any size) made with libarchive's writer, holding the package and its
// signature. libarchive stamps the image with the time of writing and offers
// no option to fix it, so every such stamp is set to the release time
// afterwards: the same inputs give the same bytes. Caller's thread.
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
// files given. Throws std::runtime_error with the reason.
void WriteDiskImage(int file, const std::string& volumeName, const std::vector<ImageFile>& files);

}  // namespace Korvane::Release
