/*
 * Owns the finders of one product and asks them in the order they were added until one reads a
 * version. If none does, a product that no finder saw is reported as not installed.
 */
#include "scanner/VersionFinderSet.h"

#include "basictools/CLog.h"

namespace Korvane::UpdateManager
{

VersionFinderSet::~VersionFinderSet()
{
    // Removes from the back, so the finders are destroyed in the reverse of the order they were
    // added.
    while (!finders_.empty())
        finders_.pop_back();
}

void VersionFinderSet::Add(std::unique_ptr<VersionFinder> finder)
{
    if (finder)
        finders_.push_back(std::move(finder));
}

bool VersionFinderSet::FindVersion(std::string& version, bool& found)
{
    found = false;
    version = kVersionUnknown;
    for (const auto& finder : finders_)
    {
        bool finderFound = false;
        const bool read = finder->FindVersion(version, finderFound);
        // Keeps an earlier sighting: if the first finder sees the product but reads no version and
        // the second sees nothing, found stays true.
        found = found || finderFound;
        if (read)
            return true;
    }
    if (!found)
        version = kVersionNotInstalled;
    CLog::GetInstance()->Log("update_manager", CLog::Debug,
                             "VersionFinderSet: Didn't find any version number.");
    return false;
}

}  // namespace Korvane::UpdateManager
