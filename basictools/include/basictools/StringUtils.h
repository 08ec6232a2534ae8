// Text helpers shared by every layer: replace-all, join, the quoted form of a
// path used in log lines, and the escaped form of outside text in a line.
#pragma once

#include <iterator>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace Korvane
{

// Replaces every occurrence of from by to, never searching inside inserted
// text; an empty from replaces nothing. *replaced tells whether anything was.
std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to,
                       bool* replaced = nullptr);

// The path between double quotes, with every '"' and '&' inside preceded by '&'.
std::string QuotedPath(const std::string& path);

// What QuotedPath puts between the quotes.
std::string EscapedForQuotes(const std::string& path);

// text with every control character written out, so that it stays on the
// line it is put into and cannot move a terminal's cursor: line feed,
// carriage return and tab as \n, \r and \t, any other byte below 0x20 and
// DEL as \xNN, the C1 controls (U+0080 to U+009F) as \u00NN, and every
// byte that is not part of a well-formed UTF-8 character (a lone 0x9B, an
// overlong or cut sequence) as \xNN. Other characters, backslashes among
// them, stay as they are.
std::string EscapeControlCharacters(const std::string& text);

}  // namespace Korvane

namespace stlutils
{

template <typename Iterator>
std::string join(Iterator first, Iterator last, const std::string& separator)
{
    if (first == last)
        return {};
    using Category = typename std::iterator_traits<Iterator>::iterator_category;
    if constexpr (std::is_base_of_v<std::random_access_iterator_tag, Category>)
    {
        if (last < first)
            throw std::invalid_argument("stlutils::join : end must be reachable from begin");
    }
    size_t length = 0;
    size_t count = 0;
    for (Iterator it = first; it != last; ++it, ++count)
        length += it->size();
    std::string result;
    result.reserve(length + (count - 1) * separator.size());
    result += *first;
    for (Iterator it = std::next(first); it != last; ++it)
    {
        result += separator;
        result += *it;
    }
    return result;
}

}  // namespace stlutils
