/*
 * Removes credentials from URLs held as text, either the whole user information or just the
 * password. Both functions share UserInfoBounds and return the URL unchanged when there is nothing
 * to hide.
 */
#include "network/RedactedUrl.h"

#include <utility>

namespace Korvane::UpdateManager
{

namespace
{
// Where the authority starts, and the '@' that ends its user information
// (npos when there is none).
std::pair<size_t, size_t> UserInfoBounds(const std::string& url)
{
    const auto schemeEnd = url.find("://");
    const auto authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const auto authorityEnd = url.find_first_of("/?#", authorityStart);
    // Searching backwards from the authority's end ignores an '@' in the path or query.
    const auto at = url.rfind('@', authorityEnd);
    if (at == std::string::npos || at < authorityStart)
        return {authorityStart, std::string::npos};
    return {authorityStart, at};
}
}  // namespace

std::string UrlWithoutUserInfo(const std::string& url)
{
    const auto [authorityStart, at] = UserInfoBounds(url);
    if (at == std::string::npos)
        return url;
    return url.substr(0, authorityStart) + url.substr(at + 1);
}

std::string RedactedUrl(const std::string& url)
{
    const auto [authorityStart, at] = UserInfoBounds(url);
    if (at == std::string::npos)
        return url;
    const auto colon = url.find(':', authorityStart);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

}  // namespace Korvane::UpdateManager
