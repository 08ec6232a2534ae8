/*
 * Describes each entry below a folder as text, so that two snapshots show whether anything changed
 * between them.
 */
#include "support/TreeSnapshots.h"

#include <sys/stat.h>

#include <boost/filesystem.hpp>

#include "support/TestSupport.h"

namespace Korvane::Test
{

std::map<std::string, std::string> TreeSnapshot(const std::string& folder)
{
    namespace fs = boost::filesystem;
    std::map<std::string, std::string> entries;
    // A missing folder and an empty one both give an empty map.
    if (!fs::exists(folder))
        return entries;
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it)
    {
        struct stat status
        {
        };
        lstat(it->path().c_str(), &status);
        // The mode holds type and permissions: a 0644 file containing hi becomes "33188 hi".
        std::string description = std::to_string(status.st_mode) + " ";
        if (S_ISLNK(status.st_mode))
            description += fs::read_symlink(it->path()).string();
        else if (S_ISREG(status.st_mode))
            description += ReadFile(it->path().string());
        entries[it->path().string()] = description;
    }
    return entries;
}

}  // namespace Korvane::Test
