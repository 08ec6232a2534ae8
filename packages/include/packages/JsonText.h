// The one way manifests and receipts write a text as a JSON string, so that
// both stay deterministic byte for byte. Pure function; any thread.
#pragma once

#include <string>

namespace Korvane::Packages
{

// Appends text between double quotes, with quotes, backslashes and control
// characters escaped; every other byte as it is.
void AppendJsonText(std::string& out, const std::string& text);

}  // namespace Korvane::Packages
