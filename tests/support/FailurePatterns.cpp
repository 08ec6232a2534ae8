/*
 * Builds a regular expression for a failure message from its template: text is escaped to match
 * literally, and placeholders with a supplied value take that value as a pattern.
 */
#include "support/FailurePatterns.h"

#include <regex>

namespace Korvane::Test
{

std::string Escaped(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

std::string FailurePattern(Failure failure, FailurePatternValues patterns)
{
    std::string pattern;
    for (const FailurePiece& piece : FailurePieces(FailureTemplate(failure)))
    {
        const std::string* named = nullptr;
        for (const auto& [name, value] : patterns)
            if (piece.placeholder && name == piece.text)
                named = &value;
        // The group keeps an alternation such as "a|b" from spilling into the text around it. A
        // placeholder without a value is matched as its own escaped text.
        pattern += named ? "(?:" + *named + ")" : Escaped(piece.text);
    }
    return pattern;
}

}  // namespace Korvane::Test
