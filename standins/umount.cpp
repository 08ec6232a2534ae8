// Stand-in for "umount -f DIR": detaches a folder that the disk-image tool
// attached by removing it (made writable again first) and its record. Any
// folder it did not attach is refused and left alone.
#include <boost/filesystem.hpp>
#include <iostream>
#include <string>

#include "standins/AttachedVolumes.h"

int main(int argc, char** argv)
{
    if (argc != 3 || std::string(argv[1]) != "-f")
    {
        std::cerr << "usage: umount -f DIR" << std::endl;
        return 2;
    }
    const std::string folder = Korvane::Tools::CanonicalFolder(argv[2]);
    if (folder.empty() || !Korvane::Tools::IsRecordedAttached(folder))
    {
        std::cerr << "umount: " << argv[2] << ": not mounted" << std::endl;
        return 1;
    }
    Korvane::Tools::SetTreeWritable(folder, true);
    boost::system::error_code error;
    boost::filesystem::remove_all(folder, error);
    if (error)
    {
        std::cerr << "umount: " << folder << ": " << error.message() << std::endl;
        return 1;
    }
    Korvane::Tools::ForgetAttached(folder);
    return 0;
}
