#include "network/RedactedUrl.h"

namespace Korvane::UpdateManager
{

std::string RedactedUrl(const std::string& url)
{
    const auto schemeEnd = url.find("://");
    const auto authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const auto authorityEnd = url.find_first_of("/?#", authorityStart);
    const auto at = url.rfind('@', authorityEnd);
    if (at == std::string::npos || at < authorityStart)
        return url;
    const auto colon = url.find(':', authorityStart);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

}  // namespace Korvane::UpdateManager
