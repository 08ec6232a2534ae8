// The address of a description request to the resources server. Pure
// function; any thread.
#pragma once

#include <string>
#include <vector>

namespace Korvane::UpdateManager
{

// server + "/api/resources/" + type + "/" + keys joined by ";" +
// ("/" + platform when there is one) + "/" + version. Nothing is encoded.
std::string BuildResourcesUrl(const std::string& server, const std::string& type,
                              const std::vector<std::string>& keys, const std::string& platform,
                              const std::string& version);

}  // namespace Korvane::UpdateManager
