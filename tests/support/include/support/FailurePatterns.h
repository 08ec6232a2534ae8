// Regular expressions for the lines of the failure table (basictools/
// FailureTexts.h), for tests that check a line whose parts they know only
// roughly: a port, a byte count, a library's words. Any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "basictools/FailureTexts.h"

namespace Korvane::Test
{

// text as a regular expression that matches exactly it.
std::string Escaped(const std::string& text);

// Patterns for placeholders, by name: {{"URL", Escaped(url)}, {"N", "[0-9]+"}}.
using FailurePatternValues = std::initializer_list<std::pair<std::string_view, std::string>>;

// A regular expression for the failure's text: its words exactly, each
// placeholder that patterns names matched by that pattern, and any other
// placeholder by its own name, as FailureText leaves it.
std::string FailurePattern(Failure failure, FailurePatternValues patterns = {});

}  // namespace Korvane::Test
