// The forms of a URL that may be shown: for the log, a password in its user
// information is replaced by "***"; for the user's terminal, the user
// information goes altogether (a user name can be a token too). Pure
// functions; any thread.
#pragma once

#include <string>

namespace Korvane::UpdateManager
{

std::string RedactedUrl(const std::string& url);

std::string UrlWithoutUserInfo(const std::string& url);

}  // namespace Korvane::UpdateManager
