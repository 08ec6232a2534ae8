/*
 * Drives the disk-image and unmount tools through RunTool and looks at the file system around each
 * run, since an exit status alone does not count as success. An installation gets a free path from
 * MakeUniquePath, mounts the image there, searches that folder for a package and unmounts it last;
 * the mount point string is all that links these steps. File-system errors and tools that cannot
 * be started end as log lines, and the caller sees at most false or an empty string.
 */
#include "updatemanager/install/DiskImage.h"

#include <Poco/Exception.h>
#include <Poco/Process.h>

#include <boost/filesystem.hpp>

#include "basictools/CLog.h"
#include "basictools/StringUtils.h"
#include "platform/ShellWords.h"
#include "platform/ToolPaths.h"
#include "updatemanager/install/ToolProcess.h"

namespace fs = boost::filesystem;

namespace Korvane::UpdateManager
{

namespace
{
const char* const kInstall = "install";
const char* const kUpdateManager = "update_manager";

// Anything at path, a dangling link included.
bool SomethingExists(const std::string& path)
{
    boost::system::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// The command as a shell would read it, for the log only: it is run directly.
std::string CommandText(const std::string& tool, const Poco::Process::Args& arguments)
{
    std::string text = Platform::QuoteShellWord(tool);
    for (const auto& argument : arguments)
        text += " " + Platform::QuoteShellWord(argument);
    return text;
}

// The text after the last dot of the whole path, dot excluded: "/a/Setup.pkg" gives "pkg". Without
// a dot the whole path comes back, and a dot in a folder name leaves a slash in the result, so
// neither matches a plain extension.
std::string ExtensionOf(const std::string& path)
{
    const auto dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(dot + 1);
}
}  // namespace

// With base and base-1 taken, the loop ends at base-2. Nothing is created to hold the name, so
// MountDiskImage looks again before it attaches.
std::string MakeUniquePath(const std::string& base)
{
    std::string candidate = base;
    for (unsigned n = 1; SomethingExists(candidate); ++n)
        candidate = base + "-" + std::to_string(n);
    return candidate;
}

bool MountDiskImage(const std::string& image, const std::string& mountPoint)
{
    CLog* log = CLog::GetInstance();
    log->Log(kInstall, CLog::Info, "Mounting installer.");
    try
    {
        if (!fs::is_regular_file(image))
        {
            log->Log(kInstall, CLog::Error, QuotedPath(image),
                     " is not a valid file and cannot be mounted");
            return false;
        }
        if (SomethingExists(mountPoint))
        {
            log->Log(kInstall, CLog::Error, "The target directory ", QuotedPath(mountPoint),
                     " already exists ");
            return false;
        }
        const std::string tool = Platform::DiskImageToolPath();
        const Poco::Process::Args arguments = {"attach", image, "-mountpoint", mountPoint};
        log->Log(kInstall, CLog::Debug, CommandText(tool, arguments));
        const int status = RunTool(tool, arguments);
        log->Log(kInstall, CLog::Debug, "Returned ", status);
        // The mount point was absent before the tool ran, so finding it now is a sign that the
        // attach worked. A tool that ended abnormally gives -1 and fails the first test.
        if (status == 0 && fs::exists(mountPoint))
        {
            log->Log(kInstall, CLog::Debug, QuotedPath(mountPoint),
                     " has been succesfully mounted.");
            return true;
        }
        log->Log(kInstall, CLog::Error, "Failed to mount ", QuotedPath(image), " (returned ",
                 status, ")");
        return false;
    }
    catch (const fs::filesystem_error& error)
    {
        log->Log(kInstall, CLog::Error, "Failed to mount volume for installer: ", error.what());
    }
    catch (const Poco::Exception& error)
    {
        log->Log(kInstall, CLog::Error,
                 "Failed to mount volume for installer: ", error.displayText());
    }
    return false;
}

std::string FindFileWithExtension(const std::string& folder, const std::string& extension)
{
    CLog* log = CLog::GetInstance();
    try
    {
        if (!fs::exists(folder))
            return {};
        // Subfolders are not searched, and entries come in no guaranteed order, so with several
        // matches the one listed first wins.
        for (const auto& entry : fs::directory_iterator(folder))
        {
            // A link is not a regular file: an image cannot point the
            // installer at a package outside itself.
            if (!fs::is_regular_file(entry.symlink_status()))
                continue;
            const std::string path = entry.path().string();
            const bool matches = ExtensionOf(path) == extension;
            log->Log(kInstall, CLog::Debug, path, matches ? " has " : " does not have ",
                     " the extension ", extension);
            if (matches)
                return path;
        }
    }
    catch (const fs::filesystem_error& error)
    {
        log->Log(kUpdateManager, CLog::Error, "Error when trying to find file with extension ",
                 extension, " in directory ", QuotedPath(folder), " : ", error.what());
    }
    // No match, a missing folder and a failed listing all look the same to the caller.
    return {};
}

// MountedImage calls this from its destructor, where an escaping exception would end the program,
// so failures of the tool or the file system stop at the handlers below.
void UnmountDiskImage(const std::string& mountPoint)
{
    CLog* log = CLog::GetInstance();
    try
    {
        if (!SomethingExists(mountPoint))
        {
            log->Log(kInstall, CLog::Error, "Cannot unmount ", QuotedPath(mountPoint),
                     " because the directory does not exist");
            return;
        }
        const int status = RunTool(Platform::UnmountToolPath(), {"-f", mountPoint});
        // A zero status counts only when the path is gone as well.
        if (status == 0 && !SomethingExists(mountPoint))
        {
            log->Log(kInstall, CLog::Debug, QuotedPath(mountPoint), " unmounted succesfully");
            return;
        }
        log->Log(kInstall, CLog::Error, "Could not unmount ", QuotedPath(mountPoint), " (returned ",
                 status, ")");
    }
    catch (const fs::filesystem_error& error)
    {
        log->Log(kInstall, CLog::Error, "Failed to unmount", QuotedPath(mountPoint), ": ",
                 error.what());
    }
    catch (const Poco::Exception& error)
    {
        log->Log(kInstall, CLog::Error, "Failed to unmount", QuotedPath(mountPoint), ": ",
                 error.displayText());
    }
}

}  // namespace Korvane::UpdateManager
