// Finds the version of an application bundle on disk from its
// Contents/Info.plist. Owned by a VersionFinderSet.
#pragma once

#include <string>

#include "scanner/VersionFinder.h"

namespace Korvane::UpdateManager
{

class FileVersionFinder : public VersionFinder
{
public:
    // The path macros of path are expanded once, here.
    explicit FileVersionFinder(const std::string& path);

    bool FindVersion(std::string& version, bool& found) override;

    const std::string& Path() const { return path_; }

protected:
    // Whether the path exists as anything; a file-system error counts as no.
    bool PathExists() const;

private:
    std::string path_;
};

}  // namespace Korvane::UpdateManager
