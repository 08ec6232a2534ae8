// A version held in a registry value. This platform has no registry, so the
// finder never finds anything; it keeps its key texts split as a definition
// gives them. Owned by a VersionFinderSet.
#pragma once

#include <string>

#include "scanner/VersionFinder.h"

namespace Korvane::UpdateManager
{

class RegKeyVersionFinder : public VersionFinder
{
public:
    // keyPath is split at its last '/' or '\' into location and leaf; without
    // a separator it goes whole into both. extra may be empty.
    RegKeyVersionFinder(const std::wstring& keyPath, const std::wstring& valueName,
                        const std::wstring& extra);

    bool FindVersion(std::string& version, bool& found) override;

    const std::wstring& KeyLocation() const { return keyLocation_; }
    const std::wstring& KeyLeaf() const { return keyLeaf_; }
    const std::wstring& ValueName() const { return valueName_; }
    const std::wstring& Extra() const { return extra_; }

private:
    std::wstring keyLocation_;
    std::wstring keyLeaf_;
    std::wstring valueName_;
    std::wstring extra_;
};

}  // namespace Korvane::UpdateManager
