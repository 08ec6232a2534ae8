/*
 * Writes a product's release notes as an HTML page in a "temp" folder under the resources folder
 * and returns a file URL for it. WriteReleaseNotesPage goes through folder, page and URL in that
 * order and gives an empty string as soon as one of the first two fails. File-system errors on the
 * way are logged together with the folder's path.
 */
#include "updatemanager/ReleaseNotes.h"

#include <Poco/URI.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "basictools/CLog.h"
#include "basictools/Resources.h"

namespace Korvane::UpdateManager
{

namespace fs = boost::filesystem;

namespace
{
const char kStyleBlock[] =
    "<style type=\"text/css\"> \n"
    "h1, h2, h3, ul, li,html,p{font-family:Arial, Helvetica, sans-serif; } \n"
    "li{font-size:18px;} \n"
    "h3{font-size:20px;}\n"
    "html{background-color:#f7f7f7;}\n"
    "p{font-size:18px;}\n"
    "</style>";
// sizeof counts the terminating zero, hence the minus 1; an edit that changes the block's length
// stops the build until the number is changed too.
static_assert(sizeof kStyleBlock - 1 == 196, "the style block is part of the page format");

void LogFileSystemError(const std::string& text, const std::string& destDir)
{
    CLog::GetInstance()->Log("description", CLog::Error, "AddResourceServerInfo", text);
    CLog::GetInstance()->Log("description", CLog::Error, "## dest_dir = ", destDir);
}

// False when the containing folder is missing or dest_dir cannot be made (a
// file-system error is logged); no page is written then.
bool PrepareFolder(const std::string& destDir)
{
    const fs::path parent = fs::path(destDir).parent_path();
    if (parent.empty())
        return false;
    boost::system::error_code error;
    const bool parentExists = fs::exists(parent, error);
    // create_directory returns false without an error when the folder is already there, so its
    // result is ignored and only the error counts.
    if (!error && parentExists)
        fs::create_directory(destDir, error);
    if (error)
        LogFileSystemError(error.message(), destDir);
    return parentExists && !error;
}

bool WritePage(const std::string& file, const std::string& notes, const std::string& destDir)
{
    std::ofstream page(file, std::ios::out | std::ios::trunc);
    if (!page)
    {
        LogFileSystemError(std::strerror(errno), destDir);
        return false;
    }
    page << kStyleBlock << "\n\n" << notes;
    // close flushes what is still buffered, so a write that fails only then is caught by the check
    // after it.
    page.close();
    if (!page)
    {
        LogFileSystemError("write error", destDir);
        return false;
    }
    return true;
}

std::string FileUrl(const std::string& file)
{
    std::string url;
    // The path is made absolute first; a space in it comes out as %20.
    Poco::URI::encode("file://" + fs::absolute(file).string(), "", url);
    return url;
}
}  // namespace

std::string WriteReleaseNotesPage(const ProductIdentity& identity, const std::string& notes)
{
    // The resources folder is expected to end with a separator.
    const std::string destDir = Resources::GetInstance()->GetResourcesFolder() + "temp";
    if (!PrepareFolder(destDir))
        return {};
    const std::string file = destDir + "/" + identity.type + "_" + identity.key + ".html";
    if (!WritePage(file, notes, destDir))
        return {};
    return FileUrl(file);
}

}  // namespace Korvane::UpdateManager
