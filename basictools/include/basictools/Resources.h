// Places on disk: the special-folder table, the running program's own path,
// the folder part of a path, and the resources object (machine-wide data
// folder and program name). The free functions keep no state; the resources
// object is created once and its accessors return copies.
#pragma once

#include <mutex>
#include <string>

#include "basictools/CSingleton.h"

namespace Korvane
{

// Entry of the special-folder table; a leading "~" becomes HOME when it is set.
// False (and the text unchanged) for an index above 7.
bool GetSpecialFolder(unsigned index, std::string& folder);

// Full path of the file that holds the running code; empty when unknown.
std::string GetModuleFullPath();

// "/a/b/c.txt" -> "/a/b"; "/a/b/" -> "/a"; "/a" and "a" -> "".
std::string GetParentFolder(const std::string& path);

class Resources : public CSingleton<Resources>
{
public:
    virtual ~Resources() = default;

    std::string GetProgramDataPath() const;
    std::string GetProductName() const;
    // Logs "Resources Folder not yet defined" when it is empty.
    std::string GetResourcesFolder() const;
    // Nothing in the updater sets it; embedders and tests may.
    void SetResourcesFolder(const std::string& folder);

private:
    friend class CSingleton<Resources>;
    Resources();

    std::string programDataPath_;
    std::string productName_;
    std::string resourcesFolder_;
    mutable std::mutex lock_;
};

}  // namespace Korvane
