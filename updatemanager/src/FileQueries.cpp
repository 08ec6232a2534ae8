/*
 * The existence and size checks take file-system errors as error codes instead of exceptions and
 * turn them into false or 0.
 */
#include "FileQueries.h"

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

// 0 stands for an empty file, a folder, a missing file and a failed query alike.
uint64_t RegularFileSize(const std::string& path)
{
    boost::system::error_code error;
    if (!boost::filesystem::is_regular_file(path, error) || error)
        return 0;
    const uintmax_t size = boost::filesystem::file_size(path, error);
    return error ? 0 : size;
}

// The dot is kept: "a.tar.gz" gives ".gz".
std::string FileNameExtension(const std::string& path)
{
    return boost::filesystem::path(path).extension().string();
}

}  // namespace Korvane::UpdateManager
