#include "platform/PrivateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "basictools/Descriptor.h"

namespace Korvane::Platform
{

namespace
{
// Empty when the folder opened at path (opened with O_DIRECTORY, so a
// folder) passes every rule.
std::string CheckOpened(int fd, const std::string& path)
{
    struct stat status
    {
    };
    if (fstat(fd, &status) != 0)
        return path + ": " + std::strerror(errno);
    if (status.st_uid != geteuid())
        return path + " belongs to another user";
    if ((status.st_mode & S_IWGRP) != 0)
        return path + " is writable by its group";
    if ((status.st_mode & S_IWOTH) != 0)
        return path + " is writable by everyone";
    return {};
}

std::string OpenFailure(const std::string& path)
{
    // O_NOFOLLOW refuses a link with ELOOP, O_DIRECTORY anything else with ENOTDIR.
    if (errno == ELOOP)
        return path + " is a link";
    if (errno == ENOTDIR)
        return path + " is not a folder";
    return path + ": " + std::strerror(errno);
}
}  // namespace

std::string PrivateFolderCandidate::Path() const
{
    std::string path = base;
    for (const auto& component : components)
        path += "/" + component;
    return path;
}

// Each folder is opened below the one before it, so that what is checked is
// what the next step works in, and no link on the way is followed.
std::string MakePrivateFolder(const PrivateFolderCandidate& candidate)
{
    if (candidate.base.empty())
        return candidate.variable + " is not set";
    if (candidate.base[0] != '/')
        return candidate.variable + " is not an absolute path";
    std::string path = candidate.base;
    Descriptor folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() < 0)
        return OpenFailure(path);
    std::string refusal = CheckOpened(folder.Get(), path);
    for (size_t i = 0; refusal.empty() && i < candidate.components.size(); ++i)
    {
        const char* name = candidate.components[i].c_str();
        path += "/" + candidate.components[i];
        if (mkdirat(folder.Get(), name, 0700) != 0 && errno != EEXIST)
            return path + ": " + std::strerror(errno);
        folder.Reset(openat(folder.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.Get() < 0)
            return OpenFailure(path);
        refusal = CheckOpened(folder.Get(), path);
    }
    if (refusal.empty() && fchmod(folder.Get(), 0700) != 0)
        refusal = path + ": " + std::strerror(errno);
    return refusal;
}

std::string CheckFolderOfThisUser(const std::string& path)
{
    Descriptor folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.Get() < 0)
        return OpenFailure(path);
    return CheckOpened(folder.Get(), path);
}

std::string FirstPrivateFolder(const std::vector<PrivateFolderCandidate>& candidates,
                               std::vector<std::string>& refusals)
{
    refusals.clear();
    for (const auto& candidate : candidates)
    {
        const std::string refusal = MakePrivateFolder(candidate);
        if (refusal.empty())
            return candidate.Path();
        refusals.push_back(refusal);
    }
    return {};
}

}  // namespace Korvane::Platform
