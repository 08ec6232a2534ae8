// The form of a URL that may be logged: a password in its user information
// is replaced by "***". Pure function; any thread.
#pragma once

#include <string>

namespace Korvane::UpdateManager
{

std::string RedactedUrl(const std::string& url);

}  // namespace Korvane::UpdateManager
