// Stand-in for "hdiutil attach IMAGE -mountpoint DIR": an image is an ISO 9660
// image (or any archive libarchive reads) that keeps its ".dmg" name. Attaching
// creates DIR, extracts the image into it, makes it read-only and records it
// as attached. A refused entry (one that would land outside DIR) fails the
// whole attach and leaves no DIR behind.
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <iostream>
#include <string>

#include "platform/SystemPaths.h"
#include "standins/ArchiveExtraction.h"
#include "standins/AttachedVolumes.h"

namespace
{
int Fail(const std::string& reason)
{
    std::cerr << "hdiutil: attach failed - " << reason << std::endl;
    return 1;
}

void Discard(const std::string& folder)
{
    Korvane::Tools::SetTreeWritable(folder, true);
    boost::system::error_code error;
    boost::filesystem::remove_all(folder, error);
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5 || std::string(argv[1]) != "attach" || std::string(argv[3]) != "-mountpoint")
    {
        std::cerr << "usage: hdiutil attach IMAGE -mountpoint DIR" << std::endl;
        return 2;
    }
    const std::string image = argv[2];
    const std::string mountPoint = argv[4];
    boost::system::error_code error;
    if (!boost::filesystem::is_regular_file(image, error))
        return Fail("no such image " + image);
    if (Korvane::Platform::VolumesFolder().empty())
        return Fail(
            "no private volumes folder: neither XDG_RUNTIME_DIR nor HOME names a folder "
            "owned by this user that nobody else may write");
    if (mkdir(mountPoint.c_str(), 0700) != 0)
        return Fail("cannot create the mount point " + mountPoint);
    const std::string folder = Korvane::Tools::CanonicalFolder(mountPoint);
    std::string reason;
    if (folder.empty() || !Korvane::Tools::ExtractArchiveSecurely(image, folder, reason))
    {
        Discard(mountPoint);
        return Fail(reason.empty() ? "cannot use the mount point" : reason);
    }
    if (!Korvane::Tools::SetTreeWritable(folder, false) || !Korvane::Tools::RecordAttached(folder))
    {
        Discard(folder);
        return Fail("cannot record the mount point");
    }
    std::cout << "/dev/disk-image\t" << folder << std::endl;
    return 0;
}
