#include "scanner/JsonVersionFinder.h"

#include <limits>

#include <boost/property_tree/ptree.hpp>

#include "basictools/CLog.h"
#include "scanner/JsonFile.h"

namespace Korvane::UpdateManager
{

namespace
{
using boost::property_tree::ptree;

// The text of the top-level "version" member. An object or an array has no
// text, so it is reported like a missing member rather than read as empty.
bool VersionText(const ptree& document, std::string& text, std::string& error)
{
    const auto member = document.find("version");
    if (member == document.not_found())
    {
        error = "No such node (version)";
        return false;
    }
    if (!member->second.empty())
    {
        error = "version is not a string or a number";
        return false;
    }
    text = member->second.data();
    return true;
}
}  // namespace

bool JsonVersionFinder::FindVersion(std::string& version, bool& found)
{
    found = PathExists();
    if (!found)
        return false;
    ptree document;
    std::string text;
    std::string error;
    // A product's own file: its size is the product's, so only the reader's
    // other bounds apply.
    if (!ReadJsonFile(Path(), document, error, std::numeric_limits<size_t>::max()) ||
        !VersionText(document, text, error))
    {
        CLog::GetInstance()->Log("update_manager", CLog::Warning, "Bad json syntax in file '",
                                 Path(), "': ", error);
        return false;
    }
    version = text;
    if (version.empty())
        return false;
    CLog::GetInstance()->Log("update_manager", CLog::Debug, "JsonVersion: Found version ", version,
                             " for item ", Path());
    return true;
}

}  // namespace Korvane::UpdateManager
