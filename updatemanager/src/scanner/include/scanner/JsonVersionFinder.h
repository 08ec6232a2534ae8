// Finds a product's version in a JSON file whose top-level "version" member
// holds it. Owned by a VersionFinderSet.
#pragma once

#include <string>

#include "scanner/FileVersionFinder.h"

namespace Korvane::UpdateManager
{

class JsonVersionFinder : public FileVersionFinder
{
public:
    using FileVersionFinder::FileVersionFinder;

    bool FindVersion(std::string& version, bool& found) override;
};

}  // namespace Korvane::UpdateManager
