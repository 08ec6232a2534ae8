/*
 * Answers questions about a path's existence, size and extension with plain values, so a caller
 * cannot tell a failed query from a missing file.
 */
#include "updatemanager/install/FileQueries.h"

#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "basictools/CLog.h"

namespace Korvane::UpdateManager
{

bool FileExistsLogged(const std::string& path)
{
    boost::system::error_code error;
    const bool exists = boost::filesystem::exists(path, error);
    if (!error)
        return exists;
    CLog::GetInstance()->Log("update_manager", CLog::Warning, "Failed to check file existence. (",
                             error.message(), ")");
    return false;
}

uint64_t RegularFileSize(const std::string& path)
{
    // One stat answers both questions; the update pass asks on every tick.
    struct stat info
    {
    };
    // Folders have a size too, so the type test keeps one from passing as a file.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return 0;
    return static_cast<uint64_t>(info.st_size);
}

// "Setup.tar.gz" gives ".gz"; callers compare with the dot included.
std::string FileNameExtension(const std::string& path)
{
    return boost::filesystem::path(path).extension().string();
}

}  // namespace Korvane::UpdateManager
