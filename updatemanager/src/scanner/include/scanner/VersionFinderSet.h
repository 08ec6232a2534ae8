// An ordered list of finders tried one after another for one product; the
// first that reads a version wins. Owns its finders. Built by the scanner on
// load and run on the thread that owns the scanner.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "scanner/VersionFinder.h"

namespace Korvane::UpdateManager
{

class VersionFinderSet : public VersionFinder
{
public:
    VersionFinderSet() = default;
    ~VersionFinderSet() override;

    void Add(std::unique_ptr<VersionFinder> finder);
    size_t Size() const { return finders_.size(); }

    // version ends as a version, "not_installed" (nothing exists), "unknown"
    // (something exists but no finder read it) or empty (a finder found its
    // target with an unusable version and no later one did better).
    bool FindVersion(std::string& version, bool& found) override;

private:
    std::vector<std::unique_ptr<VersionFinder>> finders_;
};

}  // namespace Korvane::UpdateManager
