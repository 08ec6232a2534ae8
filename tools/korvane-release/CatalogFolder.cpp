/*
 * Opens a catalog folder once and hands its descriptor to the replacements it makes there, so they
 * need not look the path up again. Replacing a file takes three steps in order: create the
 * replacement, write all its bytes, commit it. Failures leave as exceptions that name the folder
 * or the file.
 */
#include "korvane-release/CatalogFolder.h"

#include <fcntl.h>

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "basictools/FileWrites.h"

namespace Korvane::Release
{

namespace fs = boost::filesystem;

CatalogFolder::CatalogFolder(const std::string& catalog, const std::string& name, bool create)
    : path_((fs::path(catalog) / name).string())
{
    boost::system::error_code error;
    // The error code keeps create_directories from throwing; a catalog that could not be made
    // fails at the open below and ends in Unwritable.
    if (create)
        fs::create_directories(catalog, error);
    const Descriptor top(open(catalog.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.Valid())
        folder_ = OpenFolderBeneath(top.Get(), name, create);
    if (!folder_.Valid())
        Unwritable();
}

void CatalogFolder::Create(FileReplacement& file) const
{
    std::string error;
    if (!file.Create(0644, error))
        Unwritable();
}

void CatalogFolder::Commit(FileReplacement& file) const
{
    std::string error;
    if (!file.Commit(error))
        throw std::runtime_error("cannot publish in " + path_ + ": " + error);
}

void CatalogFolder::Replace(const std::string& name, const std::string& bytes) const
{
    FileReplacement file(folder_.Get(), name);
    Create(file);
    // A failed write throws before Commit, so bytes that were cut short are not published.
    if (!WriteAll(file.Get(), bytes.data(), bytes.size()))
        throw std::runtime_error("cannot write " + PathOf(name) + ": " + std::strerror(errno));
    Commit(file);
}

void CatalogFolder::Unwritable() const
{
    throw std::runtime_error("the catalog folder " + path_ +
                             " is not writable; nothing was written");
}

}  // namespace Korvane::Release
