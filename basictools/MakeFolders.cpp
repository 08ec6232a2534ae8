#include "basictools/MakeFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Korvane
{

namespace
{
// The umask would take bits from mode; the folder is set through a
// descriptor, so a link put in its place meanwhile is not followed.
bool MakeOne(const std::string& folder, mode_t mode)
{
    if (mkdir(folder.c_str(), mode) != 0)
        return false;
    const int made = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool set = made >= 0 && fchmod(made, mode) == 0;
    const int saved = errno;
    if (made >= 0)
        close(made);
    errno = saved;
    return set;
}
}  // namespace

bool MakeFolders(const std::string& folder, mode_t mode)
{
    if (folder.compare(0, 1, "/") != 0)
    {
        errno = EINVAL;
        return false;
    }
    if (MakeOne(folder, mode) || errno == EEXIST)
        return true;
    const size_t slash = folder.find_last_of('/');
    if (slash == 0)
        return false;
    if (!MakeFolders(folder.substr(0, slash), mode))
        return false;
    return MakeOne(folder, mode) || errno == EEXIST;
}

}  // namespace Korvane
