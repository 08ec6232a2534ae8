// Path macros of scanner definitions and rule paths: "<data>", "<pf86>",
// "<pf64>" and "<user>" stand for this machine's special folders. A pure
// function of the text and the environment; any thread.
#pragma once

#include <string>

namespace Korvane::UpdateManager
{

// Replaces every recognised macro by its folder (which ends with a separator).
// Inserted text is never expanded again; an unknown "<token>" stays as it is,
// and a "<" without a later ">" ends the expansion.
std::string ExpandPathMacros(const std::string& text);

}  // namespace Korvane::UpdateManager
