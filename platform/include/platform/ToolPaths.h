// Absolute paths of the stand-in command-line tools. Every tool is run by the
// path given here, never looked up through PATH. Pure look-ups, any thread.
#pragma once

#include <string>

namespace Korvane::Platform
{

// "hdiutil attach IMAGE -mountpoint DIR": extracts an image into DIR.
std::string DiskImageToolPath();
// "umount -f DIR": detaches a folder that the disk-image tool attached.
std::string UnmountToolPath();
// "open -W PATH": opens a file with the user's default application.
std::string OpenToolPath();

// The package installer the privileged helper runs: the copy that blessing
// puts into the helper's root-owned folder, or the Debian package's own, so
// that no user-writable file is ever run as root. The updater names this
// path in its "run " commands.
std::string InstallerPath();
// The updater's own carried copy, which blessing installs.
std::string CarriedInstallerPath();

}  // namespace Korvane::Platform
