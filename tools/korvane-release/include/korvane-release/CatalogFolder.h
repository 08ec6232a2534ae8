// A folder of the catalog ("soft", "files"), reached from the catalog folder
// without following a link and held open, in which the maker's files are
// made under temporary names and renamed into place: whoever can write the
// catalog cannot make korvane-release write through a link. Caller's thread;
// the object owns the folder's descriptor.
#pragma once

#include <string>

#include "basictools/FileReplacement.h"

namespace Korvane::Release
{

class CatalogFolder
{
public:
    // Throws std::runtime_error ("the catalog folder X is not writable;
    // nothing was written") when the folder cannot be reached; with create,
    // the catalog folder and the folder are made when missing.
    CatalogFolder(const std::string& catalog, const std::string& name, bool create = true);

    int Get() const { return folder_.Get(); }
    const std::string& Path() const { return path_; }
    std::string PathOf(const std::string& name) const { return path_ + "/" + name; }

    // Makes the replacement's temporary file (0644), or throws as above.
    void Create(FileReplacement& file) const;
    // Renames it into place, or throws "cannot publish in X: ...".
    void Commit(FileReplacement& file) const;
    // Create, the bytes, Commit.
    void Replace(const std::string& name, const std::string& bytes) const;

private:
    [[noreturn]] void Unwritable() const;

    std::string path_;
    Descriptor folder_;
};

}  // namespace Korvane::Release
