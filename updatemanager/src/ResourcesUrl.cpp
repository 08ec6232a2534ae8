/*
 * Builds the address of a resource request, where an empty platform leaves out its segment: type
 * "t", keys a and b and version "latest" give "/api/resources/t/a;b/latest" after the server.
 */
#include "updatemanager/ResourcesUrl.h"

#include "basictools/StringUtils.h"

namespace Korvane::UpdateManager
{

std::string BuildResourcesUrl(const std::string& server, const std::string& type,
                              const std::vector<std::string>& keys, const std::string& platform,
                              const std::string& version)
{
    std::string url = server + "/api/resources/" + type + "/";
    url += stlutils::join(keys.begin(), keys.end(), ";");
    if (!platform.empty())
        url += "/" + platform;
    return url + "/" + version;
}

}  // namespace Korvane::UpdateManager
