// Disk images for installers: choosing a free mount folder, mounting an image
// there, finding its package, and unmounting it again, through the platform's
// disk-image and unmount tools. Each path is passed to a tool as exactly one
// argument (no shell is involved), so no character of a downloaded file's name
// can change a command. Only the install thread calls these; they keep no
// state, report failures through results and "install" log lines, and never
// throw.
#pragma once

#include <string>

namespace Korvane::UpdateManager
{

// base, or base + "-1", "-2", ... : the first that did not exist when checked.
std::string MakeUniquePath(const std::string& base);

// True when image is mounted at mountPoint, which must not exist beforehand.
bool MountDiskImage(const std::string& image, const std::string& mountPoint);

// The first regular file directly in folder whose path ends in "." +
// extension (case-sensitive); empty when there is none.
std::string FindFileWithExtension(const std::string& folder, const std::string& extension);

// Forcibly unmounts mountPoint; failures are logged.
void UnmountDiskImage(const std::string& mountPoint);

}  // namespace Korvane::UpdateManager
