/*
 * Splits a key path into location and last part, and answers each search with not found, leaving
 * version as the caller passed it.
 */
#include "scanner/RegKeyVersionFinder.h"

namespace Korvane::UpdateManager
{

RegKeyVersionFinder::RegKeyVersionFinder(const std::wstring& keyPath, const std::wstring& valueName,
                                         const std::wstring& extra)
    : keyLocation_(keyPath), keyLeaf_(keyPath), valueName_(valueName), extra_(extra)
{
    const size_t separator = keyPath.find_last_of(L"/\\");
    // Without a separator both parts keep the whole path from the initialiser list. Otherwise the
    // last one of either kind splits it: "A/B\C" gives "A/B" and "C".
    if (separator == std::wstring::npos)
        return;
    keyLocation_ = keyPath.substr(0, separator);
    keyLeaf_ = keyPath.substr(separator + 1);
}

bool RegKeyVersionFinder::FindVersion(std::string&, bool& found)
{
    found = false;
    return false;
}

}  // namespace Korvane::UpdateManager
